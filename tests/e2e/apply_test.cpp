// `vopa apply`: the whole desired state in one command. It builds exactly
// what the single commands build, changes nothing when the appliance is as
// written, refuses a conflict before any change, and leaves the appliance
// exactly as it was after a failure at any step, an interrupt included.
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "appliance.h"
#include "hostmap_helpers.h"

using namespace vopa::e2e;
using namespace vopa::e2e::hostmap;

namespace {

const std::string kDbPass = "Db1ChapSecret42";
const std::string kOldPass = "Old1ChapSecret7";

// The full appliance: three volumes on d1..d3, a plain host and a CHAP one,
// two mappings; the same as `full()` below makes with single commands.
const char* kFull = R"(volumes:
  - {name: vol1, device: /dev/simdisk/d1}
  - {name: vol2, device: /dev/simdisk/d2, algorithm: fenu-cbc}
  - {name: vol3, device: /dev/simdisk/d3}
hosts:
  - {name: web1, iqn: "iqn.2024-01.com.example:web1"}
  - {name: db1, iqn: "iqn.2024-01.com.example:db1", chap_username: dbchap1}
mappings:
  - {volume: vol1, host: web1}
  - {volume: vol2, host: db1}
  - {volume: vol3, host: web1}
)";

Appliance::Volume vol(const std::string& name, const std::string& algorithm = "") { return {name, 1ull << 30, algorithm}; }
Appliance::Host host(const std::string& name, const std::string& user = "", const std::string& password = "") {
  return {name, iqn(name), user, password, false};
}

Appliance full() {
  return {{vol("vol1"), vol("vol2", "fenu-cbc"), vol("vol3")},
          {host("web1"), host("db1", "dbchap1", kDbPass)},
          {{"web1", "vol1"}, {"db1", "vol2"}, {"web1", "vol3"}}};
}

void disks(Sandbox& sb, int n = 5) {
  for (int i = 1; i <= n; ++i) sb.addDisk(fmt::format("d{}", i), 1ull << 30);
}

// What the appliance holds: the target, each device's table (its key
// masked where asked: two applies never make the same key) and the rows.
struct Snapshot {
  json target;
  std::map<std::string, std::string> tables;
  Rows volumes, hosts, mappings;
  bool operator==(const Snapshot&) const = default;
};
std::string maskKey(const std::string& table) {
  std::istringstream in(table);
  std::vector<std::string> f{std::istream_iterator<std::string>(in), {}};
  if (f.size() > 4 && f[2] == "crypt") f[4] = "KEY";
  return fmt::format("{}", fmt::join(f, " "));
}
Snapshot snapshot(const Sandbox& sb, bool keys = true) {
  Snapshot s;
  s.target = sb.targetState();
  const json dm = sb.dmState();
  for (const auto& [name, dev] : dm.items())
    s.tables[name] = keys ? dev["table"].get<std::string>() : maskKey(dev["table"].get<std::string>());
  if (haveDatabase(sb)) {
    s.volumes = sb.query(std::string("SELECT volume_name, lun, device, ") + (keys ? "key" : "''") +
                         ", size, algorithm FROM tbl_volume ORDER BY volume_name");
    s.hosts = sb.query("SELECT hostname, iqn, chap_username, chap_password FROM tbl_host ORDER BY hostname");
    s.mappings = sb.query("SELECT volume_name, hostname, mapped_lun FROM tbl_mapping ORDER BY volume_name");
  }
  return s;
}

std::string write(const Sandbox& sb, const std::string& name, const std::string& text, mode_t mode = 0600) {
  const std::string path = sb.dir() + "/" + name;
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

// `vopa -o json apply -f FILE` with the CHAP password of db1 (and old1) in
// an owner-only secrets file.
Result applyFile(Sandbox& sb, const std::string& yaml, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"-o", "json", "apply", "-f", write(sb, "want.yml", yaml)};
  if (contains(yaml, "dbchap1")) args.insert(args.end(), {"--secrets", write(sb, "secrets", "db1: " + kDbPass + "\n")});
  args.insert(args.end(), extra.begin(), extra.end());
  return sb.run(args);
}
json doc(const Result& r) {
  json d = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(d.is_discarded()) << describe(r);
  return d;
}

// Calls that change something: a target-shell run, a device made or removed.
std::vector<std::string> writes(const Sandbox& sb) {
  std::vector<std::string> out;
  for (const auto& c : sb.calls()) {
    const std::string first = c.argv.empty() ? "" : c.argv[0];
    if (c.prog == "targetcli" || c.prog == "vopa-lio-batch" || (c.prog == "dmsetup" && (first == "create" || first == "remove")))
      out.push_back(c.prog + " " + first + " " + c.input);
  }
  return out;
}

// The audit rows, none before the first is written.
Rows audit(const Sandbox& sb) {
  if (!haveDatabase(sb) || sb.query("SELECT count(*) FROM sqlite_master WHERE name = 'tbl_audit_log'")[0][0] == "0")
    return {};
  return auditRows(sb);
}

// The password appears nowhere but in the target's ACL and the row.
void expectPasswordHidden(const Sandbox& sb, const Result& r, const std::string& password) {
  EXPECT_FALSE(contains(r.out + r.err, password)) << describe(r);
  EXPECT_FALSE(contains(sb.log(), password));
  for (const auto& c : sb.calls())
    for (const auto& a : c.argv) EXPECT_FALSE(contains(a, password)) << c.prog << " " << a;
  for (const auto& row : audit(sb))
    for (const auto& v : row) EXPECT_FALSE(contains(v, password)) << v;
}

}  // namespace

// From nothing, from some objects made one at a time, and from all volumes
// made: one apply ends where the single commands end, writes one audit row
// per object it made, and a second apply (and an exported file) changes
// nothing at all.
TEST(Apply, BuildsWhatTheSingleCommandsBuildAndThenNothing) {
  Sandbox reference;
  disks(reference);
  ASSERT_NO_FATAL_FAILURE(Build(reference, full()));
  const Snapshot want = snapshot(reference, false);

  struct Start {
    const char* what;
    Appliance made;       // by single commands first
    size_t created;       // objects the apply makes
  } starts[] = {
      {"empty", {}, 8},
      {"one mapping made", {{vol("vol1")}, {host("web1")}, {{"web1", "vol1"}}}, 5},
      {"every volume made", {{vol("vol1"), vol("vol2", "fenu-cbc"), vol("vol3")}, {}, {}}, 5},
  };
  for (const Start& s : starts) {
    SCOPED_TRACE(s.what);
    Sandbox sb;
    disks(sb);
    ASSERT_NO_FATAL_FAILURE(Build(sb, s.made));
    const size_t auditBefore = audit(sb).size();

    Result dry = sb.run({"apply", "-f", write(sb, "want.yml", kFull), "--dry-run"});
    EXPECT_EQ(dry.status, 2) << describe(dry);
    EXPECT_TRUE(contains(dry.out, "配置与文件不一致，应用将做以上更改")) << dry.out;

    sb.clearCalls();
    Result r = applyFile(sb, kFull);
    ASSERT_EQ(r.status, 0) << describe(r);
    json d = doc(r);
    EXPECT_EQ(d["result"]["changed"], true);
    EXPECT_EQ(d["result"]["summary"]["create"], s.created) << d.dump();
    EXPECT_EQ(snapshot(sb, false), want);
    // Three target runs (ACLs; backstores and LUNs; mapped LUNs once their
    // LUN is seen right), never one per object.
    EXPECT_EQ(shellRuns(sb), 3u);

    const Rows rows = audit(sb);
    ASSERT_EQ(rows.size(), auditBefore + s.created);
    for (size_t i = auditBefore; i < rows.size(); ++i) EXPECT_EQ(rows[i][5], "成功") << fmt::format("{}", fmt::join(rows[i], "|"));
    EXPECT_NE(std::find(rows.begin(), rows.end(),
                        std::vector<std::string>{"磁盘加密", "CHAP认证", "主机CHAP创建", "db1",
                                                 "创建主机[iqn=" + iqn("db1") + ",chap-username=dbchap1]成功！", "成功"}),
              rows.end());
    EXPECT_NE(std::find(rows.begin(), rows.end(),
                        std::vector<std::string>{"磁盘加密", "映射", "映射创建", "vol3",
                                                 "创建映射[hostname=web1;volume=vol3]成功！", "成功"}),
              rows.end());
    expectPasswordHidden(sb, r, kDbPass);

    // In step: the same file, and the file `export` writes, change nothing.
    Result exported = sb.run({"export"});
    ASSERT_EQ(exported.status, 0) << describe(exported);
    EXPECT_FALSE(contains(exported.out, kDbPass));
    const Snapshot after = snapshot(sb);
    for (const std::string& file : {std::string(kFull), exported.out}) {
      sb.clearCalls();
      Result again = applyFile(sb, file);
      EXPECT_EQ(again.status, 0) << describe(again);
      EXPECT_EQ(doc(again)["result"]["changed"], false) << again.out;
      EXPECT_TRUE(writes(sb).empty()) << fmt::format("{}", fmt::join(writes(sb), "\n"));
      Result check = sb.run({"apply", "-f", write(sb, "want.yml", file), "--dry-run"});
      EXPECT_EQ(check.status, 0) << describe(check);
      EXPECT_TRUE(contains(check.out, "配置与文件一致，应用不会做任何更改")) << check.out;
    }
    EXPECT_EQ(snapshot(sb), after);
    EXPECT_EQ(audit(sb).size(), rows.size());
    EXPECT_EQ(sb.run({"rebuild", "--dry-run"}).status, 0);
  }
}

// Same name, another ask: refused as a whole before any change, in the
// preview as in the apply.
TEST(Apply, ConflictsChangeNothing) {
  struct Case {
    const char* what;
    std::string from, to;  // the full file with `from` replaced by `to`
    const char* kind;      // of the conflicting object
    const char* name;
  } cases[] = {
      {"volume on another disk", "{name: vol1, device: /dev/simdisk/d1}", "{name: vol1, device: /dev/simdisk/d4}", "volume", "vol1"},
      {"volume with another algorithm", "{name: vol1, device: /dev/simdisk/d1}",
       "{name: vol1, device: /dev/simdisk/d1, algorithm: fenu-ecb}", "volume", "vol1"},
      {"new volume on a disk another holds (by a link)", "{name: vol3, device: /dev/simdisk/d3}",
       "{name: vol3, device: /dev/simdisk/d3}\n  - {name: vol4, device: /dev/simdisk/d1link}", "volume", "vol4"},
      {"host with another IQN", "iqn.2024-01.com.example:web1\"}", "iqn.2024-01.com.example:web9\"}", "host", "web1"},
      {"host asked with CHAP, made without", "iqn.2024-01.com.example:web1\"}",
       "iqn.2024-01.com.example:web1\", chap_username: webchap1}", "host", "web1"},
      {"host asked without CHAP, made with", "iqn.2024-01.com.example:db1\", chap_username: dbchap1}",
       "iqn.2024-01.com.example:db1\"}", "host", "db1"},
      {"IQN held by another host", "{name: web1, iqn: \"iqn.2024-01.com.example:web1\"}",
       "{name: web1, iqn: \"iqn.2024-01.com.example:web1\"}\n  - {name: web2, iqn: \"iqn.2024-01.com.example:db1\"}", "host", "web2"},
      {"volume mapped to another host", "{volume: vol2, host: db1}", "{volume: vol2, host: web1}", "mapping", "vol2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    disks(sb);
    ASSERT_NO_FATAL_FAILURE(Build(sb, full()));
    ASSERT_EQ(::symlink("d1", (sb.dir() + "/fs/dev-simdisk/d1link").c_str()), 0);
    std::string file = kFull;
    ASSERT_NE(file.find(c.from), std::string::npos);
    file.replace(file.find(c.from), c.from.size(), c.to);
    // Something that would be made if the file were taken.
    file.replace(file.find("hosts:\n"), 7, "  - {name: vol5, device: /dev/simdisk/d5}\nhosts:\n");
    const Snapshot before = snapshot(sb);
    sb.clearCalls();

    Result dry = sb.run({"-o", "json", "apply", "-f", write(sb, "want.yml", file), "--dry-run"});
    EXPECT_EQ(dry.status, 2) << describe(dry);
    bool named = false;
    const json preview = doc(dry);
    for (const auto& ch : preview["result"]["changes"])
      named = named || (ch["kind"] == c.kind && ch["name"] == c.name && ch["action"] == "conflict");
    EXPECT_TRUE(named) << dry.out;

    Result r = applyFile(sb, file);
    EXPECT_EQ(r.status, 1) << describe(r);
    json d = doc(r);
    EXPECT_EQ(d["ok"], false);
    EXPECT_EQ(d["error"]["kind"], "conflict") << r.out;
    EXPECT_TRUE(writes(sb).empty()) << fmt::format("{}", fmt::join(writes(sb), "\n"));
    EXPECT_EQ(snapshot(sb), before);
    const Rows rows = audit(sb);
    EXPECT_EQ(rows.back()[2], "应用配置");
    EXPECT_EQ(rows.back()[5], "失败");
  }
}

// A failure at each kind of step, and an interrupt: every change of the
// apply is taken back, and the appliance (target, devices, rows) is exactly
// as before, the objects it already had included.
TEST(Apply, AFailureAnywhereLeavesTheApplianceAsItWas) {
  const auto lineFails = [](const std::string& match) {
    return [match](Sandbox& sb) {
      applierFailsLine(sb, match);
      sb.addFailRule({{"prog", "targetcli"}, {"match", match}, {"line", true}, {"output", "cannot " + match}});
    };
  };
  struct Case {
    const char* what;
    std::function<void(Sandbox&)> fail;
    const char* kind;  // of the error
    int status = 1;
  } cases[] = {
      {"device", [](Sandbox& sb) { sb.failNth("dmsetup", "create ulvo_vol_3", 0, 1, "device-mapper: create ioctl failed"); },
       "tool"},
      {"backstore", lineFails("create name=ulvo_vol_2"), "tool"},
      {"LUN", lineFails("lun=3 add_mapped_luns"), "tool"},
      {"ACL", lineFails("create " + iqn("db1")), "tool"},
      {"CHAP", lineFails("set auth"), "tool"},
      {"mapped LUN", lineFails("create mapped_lun=3"), "tool"},
      {"row", [](Sandbox& sb) { failNextWrite(sb, "INSERT", "tbl_mapping"); }, "internal"},
      {"interrupt",
       [](Sandbox& sb) {
         sb.addFailRule({{"prog", "vopa-lio-batch"}, {"match", "mapped_lun"}, {"kill", "after"}, {"signal", "INT"}});
       },
       "tool", 128 + SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    disks(sb);
    ASSERT_NO_FATAL_FAILURE(Build(sb, {{vol("vol1")}, {host("web1")}, {{"web1", "vol1"}}}));
    const Snapshot before = snapshot(sb);
    const size_t auditBefore = audit(sb).size();
    c.fail(sb);
    sb.clearCalls();

    Result r = applyFile(sb, kFull);
    EXPECT_EQ(r.status, c.status) << describe(r);
    json d = doc(r);
    EXPECT_EQ(d["ok"], false);
    EXPECT_EQ(d["error"]["kind"], c.kind) << r.out;
    EXPECT_FALSE(contains(r.out + r.err, "撤销未完成")) << describe(r);
    EXPECT_TRUE(contains(r.err, "已撤销本次应用的全部更改")) << describe(r);
    sb.clearFailures();
    if (std::string(c.what) == "row") execSql(sb, "DROP TRIGGER injected_INSERT");
    sb.waitForOutsidePrograms();
    EXPECT_EQ(snapshot(sb), before);
    const Rows rows = audit(sb);
    ASSERT_EQ(rows.size(), auditBefore + 1);
    EXPECT_EQ(rows.back()[2], "应用配置");
    EXPECT_EQ(rows.back()[5], "失败");
    expectPasswordHidden(sb, r, kDbPass);
    // Nothing is half there for the next run: the same file now applies.
    Result again = applyFile(sb, kFull);
    EXPECT_EQ(again.status, 0) << describe(again);
  }
}

// Objects the file does not name are listed and kept; --prune removes
// mappings and hosts, --prune-volumes volumes too, each key kept in a
// root-only file first; and a pruning apply that fails puts every removed
// object back as it was (the device with its very table, the ACL with its
// CHAP).
TEST(Apply, PruneRemovesOnlyWhatItIsAskedTo) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    bool fails;
    std::set<std::string> removed;  // kinds
  } cases[] = {
      {"kept", {}, false, {}},
      {"--prune", {"--prune"}, false, {"mapping", "host"}},
      {"--prune-volumes", {"--prune-volumes"}, false, {"mapping", "host", "volume"}},
      {"--prune-volumes, row fails", {"--prune-volumes"}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    disks(sb);
    Appliance a = full();
    a.volumes.push_back(vol("vol4"));
    a.hosts.push_back(host("old1", "oldchap1", kOldPass));
    a.mappings.push_back({"old1", "vol4"});
    ASSERT_NO_FATAL_FAILURE(Build(sb, a));
    const Snapshot before = snapshot(sb);
    const std::string oldKey = sb.query("SELECT key FROM tbl_volume WHERE volume_name = 'vol4'")[0][0];
    if (c.fails) failNextWrite(sb, "INSERT", "tbl_volume");
    // A new volume, so that the apply also makes something.
    std::string file = kFull;
    file.replace(file.find("hosts:\n"), 7, "  - {name: vol5, device: /dev/simdisk/d5}\nhosts:\n");

    Result r = applyFile(sb, file, c.flags);
    ASSERT_EQ(r.status, c.fails ? 1 : 0) << describe(r);
    if (c.fails) {
      EXPECT_FALSE(contains(r.out + r.err, "撤销未完成")) << describe(r);
      EXPECT_EQ(snapshot(sb), before);
      expectPasswordHidden(sb, r, kOldPass);
      continue;
    }
    std::set<std::string> removed, unlisted;
    const json result = doc(r)["result"];
    for (const auto& o : result["objects"]) {
      if (o["action"] == "remove") removed.insert(o["kind"].get<std::string>());
      if (o["action"] == "unlisted") unlisted.insert(o["kind"].get<std::string>());
    }
    EXPECT_EQ(removed, c.removed) << r.out;
    EXPECT_EQ(removed.size() + unlisted.size(), 3u) << r.out;
    const json target = sb.targetState();
    EXPECT_EQ(acls(sb, kC).contains(iqn("old1")), !c.removed.count("host"));
    EXPECT_EQ(luns(sb, kC).contains("4"), !c.removed.count("mapping"));
    EXPECT_EQ(sb.dmState().contains("ulvo_vol_4"), !c.removed.count("volume"));
    EXPECT_EQ(target["backstores"].contains("ulvo_vol_4"), !c.removed.count("volume"));
    EXPECT_EQ(sb.query("SELECT count(*) FROM tbl_volume WHERE volume_name = 'vol4'")[0][0],
              c.removed.count("volume") ? "0" : "1");
    if (c.removed.count("volume")) {
      // The key is in a root-only file, named in the document and the audit row.
      std::string keyFile;
      for (const auto& o : result["objects"])
        if (o["kind"] == "volume" && o["name"] == "vol4") keyFile = o.value("key_file", "");
      ASSERT_FALSE(keyFile.empty()) << r.out;
      struct stat st {};
      const std::string host = sb.dir() + "/fs" + keyFile;
      ASSERT_EQ(::stat(host.c_str(), &st), 0) << host;
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      std::ifstream in(host);
      std::string kept((std::istreambuf_iterator<char>(in)), {});
      EXPECT_TRUE(contains(kept, oldKey)) << kept;
      bool audited = false;
      for (const auto& row : audit(sb)) audited = audited || (row[2] == "加密卷删除" && contains(row[4], keyFile));
      EXPECT_TRUE(audited);
      EXPECT_FALSE(contains(sb.log(), oldKey));
    }
  }
}

// The secrets file: owner-only and no link, or standard input; a CHAP host
// without its password is refused before any change.
TEST(Apply, SecretsComeOnlyFromAnOwnerOnlyFileOrStandardInput) {
  Sandbox sb;
  disks(sb);
  ASSERT_NO_FATAL_FAILURE(MustRun(sb, {"rebuild"}));
  const std::string file = write(sb, "want.yml", kFull);
  struct Case {
    const char* what;
    std::function<std::string()> secrets;  // the --secrets value
    bool ok;
  } cases[] = {
      {"open to others", [&] { return write(sb, "s-open", "db1: " + kDbPass + "\n", 0644); }, false},
      {"a link to an owner-only file",
       [&] {
         const std::string target = write(sb, "s-real", "db1: " + kDbPass + "\n");
         const std::string link = sb.dir() + "/s-link";
         ::unlink(link.c_str());
         EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0);
         return link;
       },
       false},
      {"no password for db1", [&] { return write(sb, "s-none", "# none\n"); }, false},
      {"standard input", [&] { return std::string("-"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Snapshot before = snapshot(sb);
    sb.clearCalls();
    Result r = sb.run({"-o", "json", "apply", "-f", file, "--secrets", c.secrets()}, "db1: \"" + kDbPass + "\"\n");
    expectPasswordHidden(sb, r, kDbPass);
    if (!c.ok) {
      EXPECT_EQ(r.status, 1) << describe(r);
      EXPECT_EQ(doc(r)["error"]["kind"], "invalid") << r.out;
      EXPECT_TRUE(writes(sb).empty());
      EXPECT_EQ(snapshot(sb), before);
      continue;
    }
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(acls(sb, kC)[iqn("db1")]["auth"], json({{"userid", "dbchap1"}, {"password", kDbPass}}));
    // It reached the target on standard input only.
    bool sent = false;
    for (const auto& call : sb.calls()) sent = sent || contains(call.input, kDbPass);
    EXPECT_TRUE(sent);
  }
}

// A file vopa cannot take is refused before anything is changed, in the
// words of the command that makes each object alone.
TEST(Apply, RefusesAFileItCannotTake) {
  struct Case {
    const char* what;
    std::string yaml;
    std::string message;
  } cases[] = {
      {"not YAML", "volumes: [", "配置文件格式错误"},
      {"unknown key", "volume:\n  - {name: vol1, device: /dev/simdisk/d1}\n", "未知的键 volume"},
      {"unknown field", "volumes:\n  - {name: vol1, disk: /dev/simdisk/d1}\n", "volumes[0] 中未知的键 disk"},
      {"a volume name volume create refuses", "volumes:\n  - {name: 1vol, device: /dev/simdisk/d1}\n",
       "VolumeName: 加密卷名格式不正确"},
      {"an IQN host create refuses", "hosts:\n  - {name: web1, iqn: web1}\n", "InitiatorName: InitiatorName格式不正确"},
      {"a volume twice", "volumes:\n  - {name: vol1, device: /dev/simdisk/d1}\n  - {name: vol1, device: /dev/simdisk/d2}\n",
       "加密卷 vol1 出现多次"},
      {"a mapping of a host not in the file",
       "volumes:\n  - {name: vol1, device: /dev/simdisk/d1}\nmappings:\n  - {volume: vol1, host: web1}\n", "主机不在文件中"},
  };
  Sandbox sb;
  disks(sb);
  makeTargets(sb);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sb.clearCalls();
    Result r = sb.run({"-o", "json", "apply", "-f", write(sb, "bad.yml", c.yaml)});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(doc(r)["error"]["kind"], "invalid") << r.out;
    EXPECT_TRUE(contains(doc(r)["error"]["detail"].get<std::string>(), c.message)) << r.out;
    EXPECT_TRUE(writes(sb).empty()) << fmt::format("{}", fmt::join(writes(sb), "\n"));
  }
}
