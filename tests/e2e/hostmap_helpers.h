// Shared pieces of the host and mapping black-box tests: the two targets, the
// scripts targetcli received, the target's ACLs and LUNs, audit rows, and a
// way to make one database statement fail.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "../script_lines.h"
#include "sandbox.h"

namespace vopa::e2e::hostmap {

namespace lines = ::vopa::testing::lines;

using nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

inline const std::string kT = Sandbox::kTarget;
inline const std::string kC = Sandbox::kChapTarget;
inline const std::string kPass = "Secret123456";
// MD5 of kPass, as `host get` shows it.
inline const std::string kPassMD5 = "96e84e364e0a776ff95780125882a8c4";

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

inline std::string describe(const Result& r) {
  return fmt::format("status {}\nstdout:\n{}stderr:\n{}", r.status, r.out, r.err);
}

// Runs vopa and insists that the process itself ended normally.
inline Result vopa(Sandbox& sb, const std::vector<std::string>& args) {
  Result r = sb.run(args);
  EXPECT_EQ(r.status, 0) << describe(r);
  return r;
}

inline std::string iqn(const std::string& name) { return "iqn.2024-01.com.example:" + name; }

// The two targets, as a fresh appliance has them after its first rebuild.
inline void makeTargets(Sandbox& sb) {
  Result r = sb.exec({"targetcli"}, "cd /iscsi\ncreate " + kT + "\ncreate " + kC + "\n");
  ASSERT_EQ(r.status, 0) << describe(r);
  sb.clearCalls();
}

inline void makeVolume(Sandbox& sb, const std::string& name) {
  const std::string dev = sb.addDisk(name, 1ull << 30);
  Result r = vopa(sb, {"volume", "create", "-n", name, "-v", dev});
  ASSERT_TRUE(contains(r.out, "加密卷创建成功!")) << describe(r);
}

inline void makeHost(Sandbox& sb, const std::string& name, bool chap = false) {
  std::vector<std::string> args{"host", "create", "-n", name, "-i", iqn(name)};
  if (chap) args.insert(args.end(), {"-u", "chapuser1", "-p", kPass});
  Result r = vopa(sb, args);
  ASSERT_TRUE(contains(r.out, "主机创建成功!")) << describe(r);
}

inline void makeMapping(Sandbox& sb, const std::string& volume, const std::string& host) {
  Result r = vopa(sb, {"map", "create", "-H", host, "-v", volume});
  ASSERT_TRUE(contains(r.out, "映射创建成功!")) << describe(r);
}

// Every script the target shell or the batch applier received since the
// last clearCalls, in order: one entry per run.
inline std::vector<std::string> scripts(const Sandbox& sb) {
  std::vector<std::string> out;
  for (const auto& c : sb.calls())
    if (c.prog == "targetcli" || c.prog == "vopa-lio-batch") out.push_back(c.input);
  return out;
}

// Runs of either since the last clearCalls.
inline size_t shellRuns(const Sandbox& sb) { return scripts(sb).size(); }

// The batch applier fails every line matching `match` (as the stock shell
// fails a line: logged, the rest applied): the line then goes again alone
// through targetcli, whose own failure or success is what the command says.
inline void applierFailsLine(Sandbox& sb, const std::string& match) {
  sb.addFailRule({{"prog", "vopa-lio-batch"}, {"line", true}, {"match", match}, {"output", "applier: cannot " + match}});
}

// The batch applier refuses a whole run whose input holds `match` (status
// 1, as when it cannot take the lock: nothing done); each line then goes
// again alone through targetcli.
inline void applierRefuses(Sandbox& sb, const std::string& match) {
  sb.failNth("vopa-lio-batch", match, 0, 1, "applier: refused");
}

// Script lines as targetcli reads them: each ended by a line feed.
inline std::string createAcl(const std::string& t, const std::string& i) { return lines::createAcl(t, i) + "\n"; }
inline std::string deleteAcl(const std::string& t, const std::string& i) { return lines::deleteAcl(t, i) + "\n"; }
inline std::string listAcl(const std::string& t, const std::string& i) { return lines::listAcl(t, i) + "\n"; }
inline std::string setChap(const std::string& t, const std::string& i) {
  return lines::setChap(t, i, "chapuser1", kPass) + "\n";
}
inline std::string deleteMapped(const std::string& t, const std::string& i, int lun) {
  return lines::deleteMapped(t, i, lun) + "\n";
}
inline std::string createMapped(const std::string& t, const std::string& i, int lun) {
  return lines::createMapped(t, i, lun) + "\n";
}
inline std::string createMapped(const std::string& t, const std::string& i, int m, int lun) {
  return lines::createMapped(t, i, m, lun) + "\n";
}
inline std::string createLun(const std::string& t, int lun) { return lines::createLun(t, lun) + "\n"; }
inline std::string deleteLun(const std::string& t, int lun) { return lines::deleteLun(t, lun) + "\n"; }

inline json tpg(const Sandbox& sb, const std::string& target) {
  return sb.targetState()["targets"][target]["tpg1"];
}
inline json acls(const Sandbox& sb, const std::string& target) { return tpg(sb, target)["acls"]; }
inline json luns(const Sandbox& sb, const std::string& target) { return tpg(sb, target)["luns"]; }
inline json mappedLuns(const Sandbox& sb, const std::string& target, const std::string& host) {
  return acls(sb, target)[iqn(host)]["mapped_luns"];
}

// module, category, action, target, detail, result of every audit row.
inline Rows auditRows(const Sandbox& sb) {
  return sb.query("SELECT module, category, action, target, detail, result FROM tbl_audit_log ORDER BY id");
}
inline bool haveDatabase(const Sandbox& sb) { return ::access((sb.dir() + "/fs/mdata/db/vopa.db").c_str(), F_OK) == 0; }

// A statement on the appliance's database from outside, e.g. a trigger that
// makes the next write of a table fail.
inline void execSql(const Sandbox& sb, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((sb.dir() + "/fs/mdata/db/vopa.db").c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}
inline void failNextWrite(const Sandbox& sb, const std::string& when, const std::string& table) {
  execSql(sb, fmt::format("CREATE TRIGGER injected_{0} BEFORE {0} ON {1} BEGIN SELECT RAISE(ABORT, 'injected'); END",
                          when, table));
}

}  // namespace vopa::e2e::hostmap
