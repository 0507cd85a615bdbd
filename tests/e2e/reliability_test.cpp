// Reliability on the simulated appliance: operators that overlap, commands
// killed at any outside call, Ctrl-C, and a rebuild on a healthy appliance.
// Every scenario ends with the database and the target/device-mapper state
// in agreement, reached with the tool alone.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "appliance.h"
#include "sandbox.h"

namespace vopa::e2e {
namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

// The CHAP setting decides the target: a host row with an empty chap_username belongs on kT, one
// with a user name on kC. The consistency check and the expected scripts below both rest on this
// split.
const std::string kT = Sandbox::kTarget;
const std::string kC = Sandbox::kChapTarget;
constexpr const char* kChapPass = "Secret123456";
constexpr const char* kUserPass = "Quiet9Harbor@";

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
std::string describe(const Args& args, const Result& r) {
  return fmt::format("vopa {}\nstatus {}\nstdout:\n{}stderr:\n{}", fmt::join(args, " "), r.status, r.out, r.err);
}
std::string iqn(const std::string& host) { return "iqn.2024-01.com.example:" + host; }

// A command that must succeed.
void ok(Sandbox& sb, const Args& args) {
  Result r = sb.run(args);
  // Status alone proves little, because the handlers exit 0 after a failure, so the output is
  // searched for the error word as well. A failed ASSERT here leaves just this helper; a caller
  // that must stop has to wrap the call in ASSERT_NO_FATAL_FAILURE or look at HasFailure itself.
  ASSERT_EQ(r.status, 0) << describe(args, r);
  ASSERT_FALSE(contains(r.out, "错误")) << describe(args, r);
}

std::set<std::string> keys(const json& obj) {
  std::set<std::string> out;
  // Anything that is not an object, such as a null, counts as having no keys, so a state with
  // nothing in it compares equal to an empty set.
  if (obj.is_object())
    for (const auto& [k, v] : obj.items()) out.insert(k);
  return out;
}
// The simulated state holds some LUNs as numbers while the database query returns text. The number
// 3 becomes "3" here, and a string is taken out plain, since dump() would keep its quotes.
std::string text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }
std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, which a signed char above 127
  // would give, hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
bool tableExists(const Sandbox& sb, const std::string& table) {
  // Before the first command has made the database there is nothing to query. A missing file and a
  // missing table both read as "no rows", so the consistency checks also work on a fresh
  // appliance.
  if (!std::filesystem::exists(sb.dir() + "/fs/mdata/db/vopa.db")) return false;
  return sb.query("SELECT count(*) FROM sqlite_master WHERE name = '" + table + "'")[0][0] == "1";
}

// The database and the target/device mapper say the same about vopa's own
// objects: a device and a backstore per volume row, an ACL per host row on
// the target its CHAP setting picks, a TPG LUN per mapped volume on that
// target and a mapped LUN per mapping in the host's ACL.
void expectBlockConsistent(const Sandbox& sb) {
  std::map<std::string, std::string> lunOf;  // volume -> lun
  if (tableExists(sb, "tbl_volume"))
    for (const auto& r : sb.query("SELECT volume_name, lun FROM tbl_volume")) lunOf[r[0]] = r[1];
  std::set<std::string> wantDevs;
  // Devices and backstores are named after the LUN, not the volume: a row with lun 2 expects
  // ulvo_vol_2.
  for (const auto& [v, lun] : lunOf) wantDevs.insert("ulvo_vol_" + lun);

  std::set<std::string> dm;
  for (const auto& name : keys(sb.dmState()))
    if (name.starts_with("ulvo_vol_")) dm.insert(name);
  // Comparing whole sets catches both directions: a row whose device is missing and a device left
  // behind without a row. Devices without the ulvo_vol_ prefix were filtered out above and do not
  // count.
  EXPECT_EQ(dm, wantDevs) << "device-mapper devices";

  const json target = sb.targetState();
  std::set<std::string> backstores;
  for (const auto& [name, b] : target["backstores"].items()) {
    if (!name.starts_with("ulvo_vol_")) continue;
    backstores.insert(name);
    // The backstore has to export the encrypted mapper device of the same name; one pointing at
    // the raw disk would pass the name check but fail here.
    EXPECT_EQ(text(b["dev"]), "/dev/mapper/" + name);
  }
  EXPECT_EQ(backstores, wantDevs) << "backstores";

  struct Host {
    std::string iqn, target;
  };
  // Keyed by host name. coalesce turns a NULL user name into an empty string, so both forms of "no
  // CHAP" select kT, and the IQN is put in lower case because the ACL keys are compared in that
  // form.
  std::map<std::string, Host> hosts;
  if (tableExists(sb, "tbl_host"))
    for (const auto& r : sb.query("SELECT hostname, iqn, coalesce(chap_username, '') FROM tbl_host"))
      hosts[r[0]] = {lower(r[1]), r[2].empty() ? kT : kC};
  std::set<std::string> iqns;
  // insert().second is false for an IQN seen before. Without this check two rows with one IQN on
  // the same target would merge into a single expected ACL and go unnoticed.
  for (const auto& [h, host] : hosts) EXPECT_TRUE(iqns.insert(host.iqn).second) << "IQN held by two rows: " << host.iqn;
  std::map<std::string, std::set<std::string>> mappedTo;  // hostname -> luns
  if (tableExists(sb, "tbl_mapping"))
    for (const auto& r : sb.query("SELECT volume_name, hostname FROM tbl_mapping")) {
      // These must be fatal: with a missing volume or host the operator[] lookups below would
      // quietly insert an empty entry and spoil the expected sets.
      ASSERT_TRUE(lunOf.contains(r[0])) << "mapping of a missing volume " << r[0];
      ASSERT_TRUE(hosts.contains(r[1])) << "mapping to a missing host " << r[1];
      mappedTo[r[1]].insert(lunOf[r[0]]);
    }

  for (const std::string& t : {kT, kC}) {
    SCOPED_TRACE(t);
    // A target that does not exist is treated as an empty one. That passes as long as no host row
    // belongs on it, and otherwise shows up as missing ACLs.
    const json tpg = target["targets"].contains(t) ? target["targets"][t]["tpg1"] : json::object();
    std::set<std::string> wantAcls, wantLuns;
    for (const auto& [h, host] : hosts)
      if (host.target == t) {
        wantAcls.insert(host.iqn);
        // The LUNs of all hosts on this target are merged, so a volume is expected on the target
        // of the host it is mapped to and not on the other one. A host without mappings gets an
        // empty set from operator[] and adds nothing.
        for (const auto& lun : mappedTo[h]) wantLuns.insert(lun);
      }
    const json acls = tpg.value("acls", json::object()), luns = tpg.value("luns", json::object());
    EXPECT_EQ(keys(acls), wantAcls) << "ACLs";
    EXPECT_EQ(keys(luns), wantLuns) << "TPG LUNs";
    // A TPG LUN carries the number of its backstore: LUN 2 has to lead to ulvo_vol_2.
    for (const auto& [k, b] : luns.items()) EXPECT_EQ(text(b), "ulvo_vol_" + k);
    for (const auto& [h, host] : hosts) {
      // A missing ACL has already been reported by the set comparison above. Skipping it also
      // keeps the lookup below legal, since operator[] on a const json object requires the key to
      // exist.
      if (host.target != t || !acls.contains(host.iqn)) continue;
      const json mapped = acls[host.iqn].value("mapped_luns", json::object());
      std::map<std::string, std::string> want, got;
      // The number a host sees equals the TPG LUN number, so a mapping of LUN 2 expects the pair
      // "2" -> "2". A mapped LUN 7 that leads to TPG LUN 2 would differ in its key.
      for (const auto& lun : mappedTo[h]) want[lun] = lun;
      for (const auto& [m, k] : mapped.items()) got[m] = text(k);
      EXPECT_EQ(got, want) << "mapped LUNs of " << h;
    }
  }
}

// A user row per enabled Samba account, box link and plain directory.
void expectUsersConsistent(Sandbox& sb) {
  std::set<std::string> rows;
  if (tableExists(sb, "tbl_user"))
    for (const auto& r : sb.query("SELECT suid FROM tbl_user")) rows.insert("user" + r[0]);
  std::set<std::string> enabled;
  // The state file may not exist yet when no Samba account was made; the fallback '{}' then parses
  // to an appliance without users.
  const json smb = json::parse(sb.sh("cat $VOPA_SIM_STATE/smb.json 2>/dev/null || echo '{}'").out);
  const json users = smb.value("users", json::object());
  for (const auto& [name, u] : users.items())
    if (u.value("enabled", false)) enabled.insert(name);
  EXPECT_EQ(enabled, rows) << "enabled Samba accounts";
  // A directory that does not exist gives an empty listing because the error output is dropped,
  // which matches an appliance without users. The -A option also lists dot files, so hidden
  // leftovers are noticed.
  auto listing = [&](const std::string& dir) {
    std::set<std::string> out;
    std::istringstream in(sb.sh("ls -A " + dir + " 2>/dev/null").out);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.insert(l);
    return out;
  };
  // All three directories have to hold exactly the entries derived from the rows: a suid of 7
  // means one entry named user7 in each.
  EXPECT_EQ(listing("/mdata/edata/cipher"), rows) << "box links";
  EXPECT_EQ(listing("/mdata/edata/plain"), rows) << "plain directories";
  EXPECT_EQ(listing(std::string(Sandbox::kEdataPath) + "/cipher"), rows) << "cipher directories";
}

void expectConsistent(Sandbox& sb, const std::string& when) {
  SCOPED_TRACE(when);
  expectBlockConsistent(sb);
  expectUsersConsistent(sb);
}

// Whole-GB quotas need a data file system larger than the harness's default.
void useLargeXfs(Sandbox& sb) {
  // The new image is built under a second name and moved over the old one once it is formatted, so
  // a failure part way leaves the default image in place. truncate makes a sparse file, which
  // takes little real space despite its 4G.
  const std::string img = sb.dir() + "/xfs.img";
  ASSERT_EQ(spawn({"truncate", "-s", "4G", img + ".large"}, "", std::chrono::seconds(30)).status, 0);
  ASSERT_EQ(spawn({"mkfs.xfs", "-q", "-f", img + ".large"}, "", std::chrono::seconds(120)).status, 0);
  ASSERT_EQ(std::rename((img + ".large").c_str(), img.c_str()), 0);
}

// ---- The kill matrix -------------------------------------------------------

struct Scenario {
  // Becomes part of the test's name, where googletest accepts letters, digits and underscores but
  // no blanks or punctuation.
  const char* name;
  // Handed to the Sandbox constructor; the user scenarios set it and replace the image in their
  // setup.
  bool xfs;
  std::function<void(Sandbox&)> setup;  // with the tool, on a fresh appliance
  Args command;
  // Run in this order after the retry and the rebuild; empty where the command leaves nothing that
  // has to be deleted.
  std::vector<Args> undo;  // deletes what the command made, once retried
};


void volumes(Sandbox& sb, int n) {
  for (int i = 1; i <= n; ++i) {
    // Disk dN belongs to volume volN. On a fresh appliance vol1 gets LUN 1, which the fail rules
    // further down rely on when they match ulvo_vol_1.
    const std::string dev = sb.addDisk(fmt::format("d{}", i), 1ull << 30);
    ok(sb, {"volume", "create", "-n", fmt::format("vol{}", i), "-v", dev});
  }
}
// On an empty database a rebuild does nothing but create the two targets, which makes it a short
// way to prepare an appliance.
void targets(Sandbox& sb) { ok(sb, {"rebuild"}); }

const Args kChapHost{"host", "create", "-n", "hst2", "-i", iqn("hst2"), "-u", "chapuser1", "-p", kChapPass};

// Both targets, two volumes, a host on each target, each with a volume.
void mappedAppliance(Sandbox& sb) {
  // vol2 goes to the host with CHAP, so its TPG LUN and mapped LUN 2 are on kC. The delete cases
  // below count on that number.
  Build(sb, {.volumes = {{"vol1"}, {"vol2"}},
             .hosts = {{"hst1", iqn("hst1")}, {"hst2", iqn("hst2"), "chapuser1", kChapPass}},
             .mappings = {{"hst1", "vol1"}, {"hst2", "vol2"}}});
}

const std::vector<Scenario>& scenarios() {
  // Built once at the first call and shared afterwards. The entries copy kChapHost, which
  // therefore has to be defined above this function.
  static const std::vector<Scenario> all = {
      {"VolumeCreate", false,
       [](Sandbox& sb) {
         targets(sb);
         // The command is a fixed argument list that names /dev/simdisk/d1, so the disk has to be
         // added under exactly this name.
         sb.addDisk("d1", 1ull << 30);
       },
       {"volume", "create", "-n", "vol1", "-v", "/dev/simdisk/d1"},
       {{"volume", "delete", "-n", "vol1"}}},
      {"HostCreate", false, targets, {"host", "create", "-n", "hst1", "-i", iqn("hst1")}, {{"host", "delete", "-n", "hst1"}}},
      {"HostCreateChap", false, targets, kChapHost, {{"host", "delete", "-n", "hst2"}}},
      {"MapCreate", false,
       [](Sandbox& sb) {
         targets(sb);
         volumes(sb, 1);
         ok(sb, kChapHost);
       },
       {"map", "create", "-H", "hst2", "-v", "vol1"},
       {{"map", "delete", "-v", "vol1"}}},
      {"UserCreate", true, [](Sandbox& sb) { useLargeXfs(sb); },
       {"user", "create", "-n", "alice", "-p", kUserPass, "-q", "1"},
       {{"user", "delete", "-n", "alice"}}},
      // Deletes: the retry finishes what the killed run left, so nothing is
      // left to undo.
      {"VolumeDelete", false, [](Sandbox& sb) {
         targets(sb);
         volumes(sb, 1);
       },
       {"volume", "delete", "-n", "vol1"}, {}},
      {"HostDelete", false,
       [](Sandbox& sb) {
         targets(sb);
         ok(sb, kChapHost);
       },
       {"host", "delete", "-n", "hst2"}, {}},
      {"HostDeleteChap", false,
       [](Sandbox& sb) {
         // Removing CHAP keeps the host row but changes the target it belongs on, so a kill can
         // land between the two targets. The host is still there afterwards, which is why this
         // delete has an undo step.
         targets(sb);
         ok(sb, kChapHost);
       },
       {"host", "deletechap", "-n", "hst2"}, {{"host", "delete", "-n", "hst2"}}},
      {"MapDelete", false, mappedAppliance, {"map", "delete", "-v", "vol2"}, {}},
      {"UserDelete", true,
       [](Sandbox& sb) {
         // The image has to be swapped before the first user command, because the quota of 1 is
         // set on the file system it provides.
         useLargeXfs(sb);
         ok(sb, {"user", "create", "-n", "alice", "-p", kUserPass, "-q", "1"});
       },
       {"user", "delete", "-n", "alice"}, {}},
      {"Rebuild", false,
       [](Sandbox& sb) {
         // Both wipes leave the database rows untouched, so the rebuild has to make every device,
         // backstore, ACL and LUN again. That gives the kill loop many more calls to interrupt
         // than an intact appliance would.
         mappedAppliance(sb);
         ASSERT_EQ(sb.exec({"simctl", "wipe-target"}).status, 0);
         ASSERT_EQ(sb.exec({"simctl", "wipe-dm"}).status, 0);
       },
       {"rebuild"},
       {}},
  };
  return all;
}

// googletest finds this overload by argument lookup. Without it a failing case would print the raw
// bytes of the struct instead of the scenario's name.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class KillMatrix : public ::testing::TestWithParam<Scenario> {};

// Kills vopa before and after each outside call the command makes, then
// recovers with the tool alone: the same command again, a rebuild, and the
// delete of what the command made; state and database agree after each.
TEST_P(KillMatrix, EveryOutsideCallBeforeAndAfter) {
  const Scenario& s = GetParam();
  // Taken from an uninterrupted run and used as the loop bound: a command with 5 outside calls is
  // killed in 10 fresh sandboxes, before and after calls 1 to 5.
  size_t callsOfCommand = 0;
  {
    Sandbox sb(s.xfs);
    ASSERT_NO_FATAL_FAILURE(s.setup(sb));
    // The setup makes outside calls of its own; dropping them leaves a count that covers the
    // command alone.
    sb.clearCalls();
    ASSERT_NO_FATAL_FAILURE(ok(sb, s.command));
    callsOfCommand = sb.calls().size();
    // With a count of zero the loop below would not run at all and the test would pass without
    // having killed anything.
    ASSERT_GT(callsOfCommand, 0u);
    expectConsistent(sb, "uninterrupted");
  }
  for (size_t nth = 1; nth <= callsOfCommand; ++nth)
    for (const char* when : {"before", "after"}) {
      const std::string where = fmt::format("killed {} outside call {} of {}", when, nth, callsOfCommand);
      SCOPED_TRACE(where);
      // A fresh appliance for each kill point keeps the leftovers of one kill from hiding or
      // causing a failure at the next.
      Sandbox sb(s.xfs);
      ASSERT_NO_FATAL_FAILURE(s.setup(sb));
      sb.clearCalls();
      // Added after the setup, which would otherwise be the run that gets killed.
      sb.addFailRule({{"kill", when}, {"nth", nth}});
      Result killed = sb.run(s.command);
      // 128 + 9 = 137 shows that the kill really happened. If this run made fewer outside calls
      // than the counted one, the rule would not fire and the test would stop here rather than
      // pass for the wrong reason.
      ASSERT_EQ(killed.status, 128 + SIGKILL) << describe(s.command, killed);
      sb.clearFailures();
      // The operator retries once the programs the killed vopa started are done.
      sb.waitForOutsidePrograms();

      // The very same command has to succeed wherever the kill fell. Even a create killed after
      // its last outside call may not be turned away because of what the first attempt left
      // behind.
      Result retry = sb.run(s.command);
      EXPECT_EQ(retry.status, 0) << describe(s.command, retry);
      EXPECT_FALSE(contains(retry.out, "错误")) << describe(s.command, retry);
      // The rebuild must find nothing it cannot settle: a failed item would make it exit with 1.
      Result rebuild = sb.run({"rebuild"});
      EXPECT_EQ(rebuild.status, 0) << describe({"rebuild"}, rebuild);
      expectConsistent(sb, "after the retry and a rebuild");
      // Deleting through the tool shows that the recovered object is complete enough to be taken
      // apart again, and the check after it that nothing of it stays.
      for (const Args& undo : s.undo) {
        Result r = sb.run(undo);
        EXPECT_EQ(r.status, 0) << describe(undo, r);
        EXPECT_FALSE(contains(r.out, "错误")) << describe(undo, r);
      }
      expectConsistent(sb, "after the delete");
      if (::testing::Test::HasFailure()) return;  // one broken step is enough to read
    }
}

INSTANTIATE_TEST_SUITE_P(Reliability, KillMatrix, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Deletes finished by running them again ---------------------------------

// The batch applier fails the line as well: it goes again alone through
// targetcli, where the rule beside it fails it.
json applierLine(const std::string& match) {
  // With "line" set the rule fails the matching line alone and leaves the rest of the applier's
  // run to go through.
  return {{"prog", "vopa-lio-batch"}, {"line", true}, {"match", match}, {"output", "busy"}};
}

// A delete whose step fails after an earlier one took its part (a busy
// device after the backstore went, a TPG LUN after the mapped LUN) keeps
// its row, and running it again finishes it: the part already gone counts
// as removed, whatever the target would answer for it.
TEST(Reliability, AFailedDeleteIsFinishedByRunningItAgain) {
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> setup;
    std::vector<json> failures;
    Args command;
    // Has to return one row after the failed run and none after the retry, so it is narrowed where
    // other rows stay: the map cases ask for vol2 because the mapping of vol1 is never deleted.
    std::string rowQuery;  // still finds the row after the failed run
  };
  const std::vector<Case> cases = {
      {"volume: device busy after the backstore went", [](Sandbox& sb) {
         targets(sb);
         volumes(sb, 1);
       },
       {{{"prog", "dmsetup"}, {"match", "remove ulvo_vol_1"}, {"nth", 1}, {"status", 1},
         {"output", "device-mapper: remove ioctl on ulvo_vol_1  failed: Device or resource busy"}}},
       {"volume", "delete", "-n", "vol1"}, "SELECT volume_name FROM tbl_volume"},
      {"volume: backstore", [](Sandbox& sb) {
         // Here the first removal step is refused by both programs, so the failed run still has
         // its backstore and its device.
         targets(sb);
         volumes(sb, 1);
       },
       {applierLine("delete ulvo_vol_1"), {{"prog", "targetcli"}, {"match", "delete ulvo_vol_1"}, {"nth", 1}, {"status", 1}, {"output", "busy"}}},
       {"volume", "delete", "-n", "vol1"}, "SELECT volume_name FROM tbl_volume"},
      {"host: ACL", [](Sandbox& sb) {
         targets(sb);
         ok(sb, kChapHost);
       },
       {applierLine("acls delete"), {{"prog", "targetcli"}, {"match", "acls delete"}, {"nth", 1}, {"status", 1}, {"output", "busy"}}},
       {"host", "delete", "-n", "hst2"}, "SELECT hostname FROM tbl_host"},
      {"deletechap: CHAP ACL", [](Sandbox& sb) {
         // The host row outlives deletechap, so this case's query looks for a user name that is
         // still set: it finds the row after the failure and nothing once CHAP is gone.
         targets(sb);
         ok(sb, kChapHost);
       },
       {applierLine(kC + "/tpg1/acls delete"), {{"prog", "targetcli"}, {"match", kC + "/tpg1/acls delete"}, {"line", true}, {"output", "busy"}}},
       {"host", "deletechap", "-n", "hst2"}, "SELECT hostname FROM tbl_host WHERE chap_username <> ''"},
      {"map: TPG LUN after the mapped LUN went", mappedAppliance,
       {applierLine("luns delete 2"), {{"prog", "targetcli"}, {"match", "luns delete 2"}, {"line", true}, {"output", "busy"}}},
       {"map", "delete", "-v", "vol2"}, "SELECT volume_name FROM tbl_mapping WHERE volume_name = 'vol2'"},
      {"map: mapped LUN", mappedAppliance,
       // A whole run refused (a failed line alone would be finished by the
       // TPG LUN's delete, which takes its mapped LUNs along).
       {{{"prog", "vopa-lio-batch"}, {"match", "delete mapped_lun=2"}, {"nth", 0}, {"status", 1}, {"output", "busy"}},
        {{"prog", "targetcli"}, {"match", "delete mapped_lun=2"}, {"nth", 0}, {"status", 1}, {"output", "busy"}}},
       {"map", "delete", "-v", "vol2"}, "SELECT volume_name FROM tbl_mapping WHERE volume_name = 'vol2'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    ASSERT_NO_FATAL_FAILURE(c.setup(sb));
    // The rules come after the setup because some would match there as well, and they are all in
    // place before the delete starts.
    for (const auto& f : c.failures) sb.addFailRule(f);
    Result failed = sb.run(c.command);
    // The exit status is not checked, since a handler reports its failure in the output and still
    // exits 0.
    EXPECT_TRUE(contains(failed.out, "错误")) << describe(c.command, failed);
    EXPECT_EQ(sb.query(c.rowQuery).size(), 1u) << "the row stays for the retry";
    // Rules without a count keep matching, so the retry could not get past the failing step while
    // they stand.
    sb.clearFailures();
    ASSERT_NO_FATAL_FAILURE(ok(sb, c.command));
    EXPECT_TRUE(sb.query(c.rowQuery).empty());
    expectConsistent(sb, "after the retry");
  }
}

// ---- Races ------------------------------------------------------------------

constexpr int kRounds = 20;

// Runs the commands at the same moment; their results in the same order.
std::vector<Result> together(Sandbox& sb, const std::vector<Args>& commands) {
  // Sized before the threads start: each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<Result> out(commands.size());
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while threads are starting. The
  // references to out, commands and sb stay valid since all threads are joined before the function
  // returns.
  for (size_t i = 0; i < commands.size(); ++i) threads.emplace_back([&, i] { out[i] = sb.run(commands[i]); });
  for (auto& t : threads) t.join();
  return out;
}
int succeeded(const std::vector<Result>& rs, const std::string& line) {
  int n = 0;
  // Both conditions are needed: a command that lost the race can exit 0 too, and then differs just
  // by the missing success line.
  for (const auto& r : rs) n += (r.status == 0 && contains(r.out, line)) ? 1 : 0;
  return n;
}

TEST(Reliability, ThreeHostCreatesOnOneTargetAllLand) {
  Sandbox sb;
  targets(sb);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto rs = together(sb, {{"host", "create", "-n", "hsta", "-i", iqn("hsta")},
                            {"host", "create", "-n", "hstb", "-i", iqn("hstb")},
                            {"host", "create", "-n", "hstc", "-i", iqn("hstc")}});
    EXPECT_EQ(succeeded(rs, "主机创建成功!"), 3) << rs[0].out << rs[1].out << rs[2].out;
    expectBlockConsistent(sb);
    // The next round starts again without hosts, so the same names and IQNs can be used in all
    // rounds.
    for (const char* h : {"hsta", "hstb", "hstc"}) ok(sb, {"host", "delete", "-n", h});
    expectBlockConsistent(sb);
    // Later rounds would start from a broken state and bury the first failure under follow-up
    // errors.
    if (HasFailure()) return;
  }
}

TEST(Reliability, TwoMapCreatesOfOneVolumeMapItOnceAndKeepItsBackstore) {
  Sandbox sb;
  targets(sb);
  volumes(sb, 1);
  ok(sb, {"host", "create", "-n", "hsta", "-i", iqn("hsta")});
  ok(sb, {"host", "create", "-n", "hstb", "-i", iqn("hstb")});
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto rs = together(sb, {{"map", "create", "-H", "hsta", "-v", "vol1"}, {"map", "create", "-H", "hstb", "-v", "vol1"}});
    EXPECT_EQ(succeeded(rs, "映射创建成功!"), 1) << rs[0].out << rs[1].out;
    // The create that loses must not take the shared backstore with it while undoing its own part,
    // since the winner's LUN leads to the same one.
    EXPECT_TRUE(sb.targetState()["backstores"].contains("ulvo_vol_1"));
    expectBlockConsistent(sb);
    // The delete goes by volume, so it does not matter which of the two hosts won the round.
    ok(sb, {"map", "delete", "-v", "vol1"});
    expectBlockConsistent(sb);
    if (HasFailure()) return;
  }
}

TEST(Reliability, OneIqnCreatedTwiceAtOnceLandsOnOneTargetOnly) {
  Sandbox sb;
  targets(sb);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // One create has CHAP and the other has none, so they aim at different targets. An ACL name
    // clash inside one target could not stop the second; the commands have to see each other's
    // row.
    auto rs = together(sb, {{"host", "create", "-n", "hsta", "-i", iqn("same")},
                            {"host", "create", "-n", "hstb", "-i", iqn("same"), "-u", "chapuser1", "-p", kChapPass}});
    EXPECT_EQ(succeeded(rs, "主机创建成功!"), 1) << rs[0].out << rs[1].out;
    expectBlockConsistent(sb);
    // Which host name won differs from round to round, so the one to delete is read from the
    // database.
    for (const auto& r : sb.query("SELECT hostname FROM tbl_host")) ok(sb, {"host", "delete", "-n", r[0]});
    expectBlockConsistent(sb);
    if (HasFailure()) return;
  }
}

TEST(Reliability, TwoVolumeCreatesAtOnceGetTheirOwnLuns) {
  Sandbox sb;
  targets(sb);
  // The disks are added once and used again in each round, which works because both volumes are
  // deleted at the end of the round.
  const std::string d1 = sb.addDisk("d1", 1ull << 30), d2 = sb.addDisk("d2", 1ull << 30);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto rs = together(sb, {{"volume", "create", "-n", "vola", "-v", d1}, {"volume", "create", "-n", "volb", "-v", d2}});
    EXPECT_EQ(succeeded(rs, "加密卷创建成功!"), 2) << rs[0].out << rs[1].out;
    expectBlockConsistent(sb);
    ok(sb, {"volume", "delete", "-n", "vola"});
    ok(sb, {"volume", "delete", "-n", "volb"});
    expectBlockConsistent(sb);
    if (HasFailure()) return;
  }
}

// ---- Interruption, the lock, a healthy rebuild -----------------------------

// Ctrl-C while dmsetup runs: dmsetup finishes, nothing after it starts, the
// device is removed again, the failure is reported and recorded.
TEST(Reliability, InterruptedVolumeCreateUndoesItsWork) {
  for (const char* sig : {"INT", "TERM", "HUP"}) {
    SCOPED_TRACE(sig);
    Sandbox sb;
    targets(sb);
    const std::string dev = sb.addDisk("d1", 1ull << 30);
    sb.clearCalls();
    // The signal is sent to vopa when dmsetup create is called, but dmsetup itself is not stopped.
    // That is the moment at which a device is about to exist that no row explains yet.
    sb.addFailRule({{"prog", "dmsetup"}, {"match", "create"}, {"kill", "before"}, {"signal", sig}});
    const Args cmd{"volume", "create", "-n", "vol1", "-v", dev};
    Result r = sb.run(cmd);
    const int signo = std::string(sig) == "INT" ? SIGINT : std::string(sig) == "TERM" ? SIGTERM : SIGHUP;
    // The signal still decides the exit status after the cleanup: 130 for INT, 143 for TERM and
    // 129 for HUP.
    EXPECT_EQ(r.status, 128 + signo) << describe(cmd, r);
    EXPECT_TRUE(contains(r.out, "错误: 创建加密卷失败: ")) << describe(cmd, r);
    EXPECT_FALSE(contains(r.out, "加密卷创建成功")) << describe(cmd, r);
    // dmsetup create ran to its end; the only calls after it are its undo
    // and the read-back of the devices that checks it.
    std::vector<std::string> calls;
    for (const auto& c : sb.calls()) calls.push_back(c.prog + " " + (c.argv.empty() ? "" : c.argv[0]));
    auto created = std::find(calls.begin(), calls.end(), "dmsetup create");
    ASSERT_NE(created, calls.end()) << fmt::format("{}", fmt::join(calls, "\n"));
    // Comparing everything from the create onwards to an exact list also proves that no backstore
    // was begun after the signal.
    EXPECT_EQ(std::vector<std::string>(created, calls.end()),
              (std::vector<std::string>{"dmsetup create", "dmsetup remove", "dmsetup info"}));
    EXPECT_FALSE(contains(r.out, "撤销")) << describe(cmd, r);
    EXPECT_EQ(sb.query("SELECT count(*) FROM tbl_volume")[0][0], "0");
    // One audit row is expected, marked as failed, even though the volume row itself must not
    // exist.
    EXPECT_EQ(sb.query("SELECT result FROM tbl_audit_log WHERE action = '加密卷创建'"),
              (std::vector<std::vector<std::string>>{{"失败"}}));
    expectBlockConsistent(sb);
  }
}

TEST(Reliability, SecondRebuildOnAnIntactApplianceDeletesNothing) {
  Sandbox sb;
  mappedAppliance(sb);
  // This run settles whatever the setup may have left different, so the second one has no reason
  // to change anything.
  ok(sb, {"rebuild"});
  const json target = sb.targetState(), dm = sb.dmState();
  sb.clearCalls();
  ok(sb, {"rebuild"});
  for (const auto& c : sb.calls()) {
    // The scripts for targetcli and the applier arrive on standard input, so deletions are looked
    // for there, whereas dmsetup names its action in the first argument.
    EXPECT_FALSE(contains(c.input, "delete")) << c.prog << "\n" << c.input;
    EXPECT_FALSE(c.prog == "dmsetup" && !c.argv.empty() && c.argv[0] == "remove");
  }
  EXPECT_EQ(sb.targetState(), target);
  EXPECT_EQ(sb.dmState(), dm);
  expectBlockConsistent(sb);
}

// Holds the appliance lock from outside with a holder line, as a running
// vopa command would.
class ApplianceLockHold {
 public:
  explicit ApplianceLockHold(const std::string& path, const std::string& holder) {
    // O_CLOEXEC matters: a flock belongs to the open file, and a vopa process started by the test
    // that inherited the descriptor could keep the lock alive after this object is gone.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    // Empties the file first, so that no tail of a longer, earlier holder line remains behind the
    // new one.
    EXPECT_EQ(::ftruncate(fd_, 0), 0);
    EXPECT_EQ(::pwrite(fd_, holder.data(), holder.size(), 0), static_cast<ssize_t>(holder.size()));
  }
  // Closing the one descriptor of this open file releases the lock.
  ~ApplianceLockHold() { ::close(fd_); }

 private:
  int fd_ = -1;
};

TEST(Reliability, StateChangesWaitForTheApplianceLockAndListingsDoNot) {
  Sandbox sb;
  sb.setConfig(sb.defaultConfig() + "\n[database]\nlockTimeout = 1\n");
  // Must come before the lock is held, since a rebuild needs the same lock and would time out.
  targets(sb);
  ApplianceLockHold hold(sb.dir() + "/fs/mdata/db/vopa.db.lock", "pid=4242 command=vopa map create since=x\n");
  // Most of these name objects that do not exist, yet each has to answer with the lock error. The
  // lock is therefore asked for before the arguments are checked against disks or rows.
  const std::vector<Args> changes = {
      {"volume", "create", "-n", "vol1", "-v", "/dev/simdisk/none"}, {"volume", "delete", "-n", "vol1"},
      {"host", "create", "-n", "hst1", "-i", iqn("hst1")},               {"host", "delete", "-n", "hst1"},
      {"host", "deletechap", "-n", "hst1"},                           {"map", "create", "-H", "hst1", "-v", "vol1"},
      {"map", "delete", "-v", "vol1"},                               {"user", "delete", "-n", "alice"},
      {"user", "create", "-n", "alice", "-p", kUserPass, "-q", "1"}, {"rebuild"}};
  sb.clearCalls();
  for (const Args& a : changes) {
    const auto t0 = std::chrono::steady_clock::now();
    Result r = sb.run(a);
    const auto waited = std::chrono::steady_clock::now() - t0;
    // Handlers exit 0 after a failure; a rebuild that did not run exits 1.
    EXPECT_EQ(r.status, a[0] == "rebuild" ? 1 : 0) << describe(a, r);
    EXPECT_TRUE(contains(r.out, "错误: 另一个 vopa 命令正在修改设备配置（pid=4242 command=vopa map create since=x），"
                                "已等待 1s，请稍后重试\n"))
        << describe(a, r);
    // The configured wait is one second; 900 ms leaves room for timer inaccuracy and still rules
    // out a command that gave up at once.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
  }
  // A command that did not get the lock must not have started a single outside program.
  EXPECT_TRUE(sb.calls().empty());
  // The table may not have been made yet. Where it exists it has to be empty: neither the
  // preparing rebuild nor a command turned away at the lock leaves an audit row.
  if (tableExists(sb, "tbl_audit_log")) {
    EXPECT_EQ(sb.query("SELECT count(*) FROM tbl_audit_log")[0][0], "0");
  }
  for (const Args& a : std::vector<Args>{{"volume", "get"}, {"host", "get"}, {"map", "get"}, {"log", "get"}}) {
    const auto t0 = std::chrono::steady_clock::now();
    Result r = sb.run(a);
    EXPECT_EQ(r.status, 0) << describe(a, r);
    EXPECT_FALSE(contains(r.out, "错误")) << describe(a, r);
    // Staying below the bound used above for waiting commands shows that a listing did not sit out
    // the lock timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900)) << describe(a, r);
  }
}

// Runs `first`, and `second` once an outside call `prog` of `first` has
// ended (so it holds the appliance lock): their results in that order.
std::vector<Result> whileHeld(Sandbox& sb, const Args& first, const std::string& prog, const Args& second) {
  std::vector<Result> out(2);
  std::thread t([&] { out[0] = sb.run(first); });
  // Bounds the polling: if the awaited program is never called, the second command runs after 30
  // seconds and the caller's expectations fail, instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Looks at the recorded calls, so the caller has to clear them first; an old call of the same
  // program would start the second command too early.
  while (sb.calls(prog).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  out[1] = sb.run(second);
  t.join();
  return out;
}

// A second operator's command waits for the first instead of interleaving,
// and one that gives up names the command that holds the lock.
TEST(Reliability, SecondOperatorWaitsOrNamesTheHolder) {
  Sandbox sb;
  sb.setConfig(sb.defaultConfig() + "\n[database]\nlockTimeout = 1\n");
  targets(sb);
  const std::string dev = sb.addDisk("d1", 1ull << 30);
  // The rule delays the real work by 3 seconds, longer than the 1 second lock timeout, so the
  // second command gives up while the first still finishes normally.
  sb.addFailRule({{"prog", "dmsetup"}, {"match", "create"}, {"pass", true}, {"sleep", 3}});
  sb.clearCalls();
  auto rs = whileHeld(sb, {"volume", "create", "-n", "vol1", "-v", dev}, "blockdev",
                      {"host", "create", "-n", "hst1", "-i", iqn("hst1")});
  EXPECT_TRUE(contains(rs[0].out, "加密卷创建成功!")) << rs[0].out;
  EXPECT_TRUE(contains(rs[1].out, "command=vopa volume create since=")) << rs[1].out;
  EXPECT_TRUE(contains(rs[1].out, "已等待 1s，请稍后重试")) << rs[1].out;
  sb.clearFailures();
  // Back to the default timeout, under which the waiting command is expected to outlast the 2
  // second delay set next.
  sb.setConfig(sb.defaultConfig());
  sb.addFailRule({{"prog", "dmsetup"}, {"match", "remove"}, {"pass", true}, {"sleep", 2}});
  sb.clearCalls();
  // The same host create as before succeeds this time, which also shows that the attempt that gave
  // up left no row behind.
  rs = whileHeld(sb, {"volume", "delete", "-n", "vol1"}, "targetcli", {"host", "create", "-n", "hst1", "-i", iqn("hst1")});
  EXPECT_TRUE(contains(rs[0].out, "加密卷删除成功!")) << rs[0].out;
  EXPECT_TRUE(contains(rs[1].out, "主机创建成功!")) << rs[1].out;
  expectBlockConsistent(sb);
}

// ---- Hostile input ---------------------------------------------------------

TEST(Reliability, BadConfigurationStopsStartUpNamingTheKey) {
  Sandbox sb;
  const struct {
    // A piece of text the error has to contain. For a wrong value that is the dotted key; for
    // input that does not parse it is the parser's own message.
    std::string toml, key;
  } cases[] = {
      {"[Algorithm]\nKeyLength = 2000000000\n", "Algorithm.KeyLength"},
      {"[iscsi]\ntargetName = \"iqn.2024-01.com.vopa:a\\ncreate evil\"\n", "iscsi.targetName"},
      {"[iscsi]\nchapTargetName = \"iqn.2024-01.com.vopa:server_chap\"\n", "iscsi.chapTargetName"},
      {"[database]\nlockTimeout = -1\n", "database.lockTimeout"},
      {"\xCC\x81", "non-ASCII character outside a string or comment"},
      {"[log]\nlevel = \"\xFF\"\n", "invalid UTF-8 sequence"},
  };
  for (const auto& c : cases) {
    sb.setConfig(c.toml);
    Result r = sb.run({"host", "get"});
    // Even a plain listing is refused, and with status 1: the configuration is checked before a
    // handler runs, so the rule that handlers exit 0 does not apply.
    EXPECT_EQ(r.status, 1) << c.toml;
    EXPECT_TRUE(contains(r.err, "无法加载配置文件") && contains(r.err, c.key)) << c.toml << "\n" << r.err;
  }
  EXPECT_TRUE(sb.calls().empty());
}

TEST(Reliability, HugeAuditPageIsRefused) {
  Sandbox sb;
  // This is 2^63 - 1, the largest signed 64-bit number. It parses as a page number, but (page - 1)
  // times a page size of two or more no longer fits, so it has to be refused before a row offset
  // is worked out.
  Result r = sb.run({"log", "get", "--page", "9223372036854775807"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "错误: 查询审计日志失败: 参数错误,页码过大\n");
}

// Passwords on standard input never stand in /proc/PID/cmdline.
TEST(Reliability, PasswordsFromStandardInput) {
  Sandbox sb(/*useXfs=*/true);
  ASSERT_NO_FATAL_FAILURE(useLargeXfs(sb));
  targets(sb);
  Result h = sb.run({"host", "create", "-n", "hst2", "-i", iqn("hst2"), "-u", "chapuser1", "--password-stdin"},
                    std::string(kChapPass) + "\n");
  EXPECT_TRUE(contains(h.out, "主机创建成功!")) << h.out;
  // The newline that ended the input line must not become part of the password, neither in the
  // target nor in the database.
  EXPECT_EQ(sb.targetState()["targets"][kC]["tpg1"]["acls"][iqn("hst2")]["auth"]["password"], kChapPass);
  EXPECT_EQ(sb.query("SELECT chap_password FROM tbl_host"), (std::vector<std::vector<std::string>>{{kChapPass}}));

  // A line ending of "\r\n" has to be stripped as a whole; a remaining "\r" would show up in what
  // smbpasswd receives below.
  Result u = sb.run({"user", "create", "-n", "alice", "--password-stdin", "-q", "1"}, std::string(kUserPass) + "\r\n");
  EXPECT_TRUE(contains(u.out, "用户创建成功!")) << u.out << u.err;
  bool fed = false;
  // Adding an account with -a asks for the password twice, so it is fed as two equal lines on
  // standard input and stays out of the argument list. The flag starts as false so that a missing
  // call fails the test.
  for (const auto& c : sb.calls("smbpasswd"))
    if (!c.argv.empty() && c.argv[0] == "-a")
      fed = c.input == std::string(kUserPass) + "\n" + kUserPass + "\n";
  EXPECT_TRUE(fed);

  // A password from standard input passes through the same rules as one given by option; the
  // refusal is printed by the handler on standard output.
  Result weak = sb.run({"user", "create", "-n", "bob", "--password-stdin", "-q", "1"}, "short\n");
  EXPECT_TRUE(contains(weak.out, "错误: Pwd: ")) << weak.out;
  // Leaving the password out is a usage error instead: status 1 and a message on standard error.
  Result none = sb.run({"user", "create", "-n", "bob", "-q", "1"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(contains(none.err, "--pwd is required")) << none.err;
  // Giving the password both ways is refused instead of letting one silently win, for users and
  // for hosts alike.
  Result both = sb.run({"user", "create", "-n", "bob", "-p", kUserPass, "--password-stdin", "-q", "1"}, "x\n");
  EXPECT_EQ(both.status, 1) << both.out;
  Result bothHost = sb.run({"host", "create", "-n", "hst3", "-i", iqn("hst3"), "-u", "chapuser1", "-p", kChapPass,
                            "--password-stdin"},
                           "x\n");
  EXPECT_EQ(bothHost.status, 1) << bothHost.out;
  // Only alice and hst2 from the accepted commands are left; none of the refused ones stored a
  // row.
  EXPECT_EQ(sb.query("SELECT count(*) FROM tbl_user")[0][0], "1");
  EXPECT_EQ(sb.query("SELECT count(*) FROM tbl_host")[0][0], "1");
}

}  // namespace
}  // namespace vopa::e2e
