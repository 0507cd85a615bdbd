// The Ansible plays shipped in docs (one `vopa apply`, and one vopa call per
// object), run the way their guide says, with ansible-playbook inside the
// sandbox: each reaches the desired state, changes nothing the second time,
// tears down twice, and stops on a refusal with vopa's own message and no
// CHAP password in sight.
#include <fstream>

#include "hostmap_helpers.h"

using namespace vopa::e2e;
using namespace vopa::e2e::hostmap;

namespace {

const std::string kChapPassword = "Db1ChapSecret42";

// Counts of the play recap's one host line.
struct Recap {
  int ok = -1, changed = -1, failed = -1;
};

int recapCount(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return -1;
  return std::stoi(line.substr(at + key.size() + 2));
}

Recap recap(const std::string& out) {
  const size_t head = out.find("PLAY RECAP");
  if (head == std::string::npos) return {};
  const size_t at = out.find("localhost", head);
  if (at == std::string::npos) return {};
  const std::string line = out.substr(at, out.find('\n', at) - at);
  return {recapCount(line, "ok"), recapCount(line, "changed"), recapCount(line, "failed")};
}

// The play with the sandbox's disks and vopa, the shipped hosts and
// mappings, and `overrides` on top; Ansible's own files stay in the sandbox.
Result play(Sandbox& sb, const std::string& file, const std::string& state, const json& overrides = json::object()) {
  json vars = {{"vopa_command", VOPA_BINARY},
               {"vopa_state", state},
               {"vopa_db1_chap_password", kChapPassword},
               {"vopa_volumes", json::array({{{"name", "vol1"}, {"device", "/dev/simdisk/sdb"}},
                                             {{"name", "vol2"}, {"device", "/dev/simdisk/sdc"}}})},
               {"ansible_python_interpreter", "/usr/bin/python3"}};
  vars.update(overrides);
  const std::string vars_file = sb.dir() + "/play-vars.json";
  std::ofstream(vars_file) << vars.dump();
  const std::string home = sb.dir() + "/ansible-home";
  return sb.sh(fmt::format(
      "export HOME={0} ANSIBLE_LOCAL_TEMP={0}/tmp ANSIBLE_REMOTE_TEMP={0}/tmp ANSIBLE_NOCOLOR=1 "
      "ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3; "
      "mkdir -p {0} && ansible-playbook -i localhost, -c local -e @{1} {2}/docs/{3}",
      home, vars_file, VOPA_SOURCE_DIR, file));
}

json listing(Sandbox& sb, const std::string& group, const char* key) {
  Result r = sb.run({"-o", "json", group, "get"});
  EXPECT_EQ(r.status, 0) << describe(r);
  return json::parse(r.out)["result"][key];
}

std::vector<std::string> names(const json& rows, const char* field) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row[field].get<std::string>());
  return out;
}

}  // namespace

TEST(AnsiblePlay, ConvergesTearsDownAndReportsRefusals) {
  struct Play {
    const char* file;
    int changing;            // tasks that change something in a run that does
    std::string diskTaken;   // vopa's words for two volumes on one disk
    const char* notReached;  // a task after the refused step
  } plays[] = {
      {"vopa-play.yml", 1, "设备 /dev/simdisk/sdb 出现多次", nullptr},
      {"vopa-play-per-object.yml", 3, "设备 /dev/simdisk/sdb 已被加密卷 vol1 使用", "Mappings exist"},
  };
  for (const Play& pl : plays) {
    SCOPED_TRACE(pl.file);
    Sandbox sb;
    ASSERT_EQ(sb.run({"rebuild"}).status, 0);
    sb.addDisk("sdb", 1ull << 30);
    sb.addDisk("sdc", 1ull << 30);
    sb.addDisk("sdd", 1ull << 30);
    sb.setTimeout(std::chrono::minutes(5));

    struct Run {
      const char* what;
      const char* state;
      int changed;  // tasks that changed something
    } runs[] = {{"first run makes everything", "present", pl.changing},
                {"second run changes nothing", "present", 0},
                {"teardown removes everything", "absent", pl.changing},
                {"second teardown changes nothing", "absent", 0}};
    for (const Run& run : runs) {
      SCOPED_TRACE(run.what);
      Result r = play(sb, pl.file, run.state);
      EXPECT_EQ(r.status, 0) << describe(r);
      const Recap rc = recap(r.out);
      EXPECT_EQ(rc.changed, run.changed) << r.out;
      EXPECT_EQ(rc.failed, 0) << r.out;
      EXPECT_FALSE(contains(r.out + r.err, kChapPassword)) << r.out;

      const bool present = std::string(run.state) == "present";
      using V = std::vector<std::string>;
      EXPECT_EQ(names(listing(sb, "volume", "volumes"), "name"), (present ? V{"vol1", "vol2"} : V{}));
      const json hosts = listing(sb, "host", "hosts");
      EXPECT_EQ(names(hosts, "name"), (present ? V{"db1", "web1"} : V{}));
      if (present) {
        EXPECT_EQ(hosts[0]["chap"], true) << hosts.dump();
      }
      EXPECT_EQ(listing(sb, "map", "mappings").size(), present ? 2u : 0u);
      if (!present) {
        // Nothing left behind on the appliance either.
        json target = sb.targetState();
        EXPECT_EQ(target["backstores"].size(), 0u) << target.dump();
        for (const std::string& t : {kT, kC}) {
          EXPECT_EQ(target["targets"][t]["tpg1"]["acls"].size(), 0u) << target.dump();
          EXPECT_EQ(target["targets"][t]["tpg1"]["luns"].size(), 0u) << target.dump();
        }
        EXPECT_TRUE(sb.dmState().empty()) << sb.dmState().dump();
        continue;
      }
      // The CHAP password reached the target through standard input.
      const json acl = sb.targetState()["targets"][kC]["tpg1"]["acls"][iqn("db1")];
      EXPECT_EQ(acl["auth"], json({{"userid", "dbchap1"}, {"password", kChapPassword}})) << acl.dump();

      // A desired state vopa refuses: the play stops at that step with vopa's
      // message, also from the task that hides its results, and nothing after
      // it runs.
      struct Refusal {
        const char* what;
        json overrides;
        std::string message;
      } refusals[] = {
          {"a volume on a disk another volume holds",
           {{"vopa_volumes", json::array({{{"name", "vol1"}, {"device", "/dev/simdisk/sdb"}},
                                          {{"name", "vol3"}, {"device", "/dev/simdisk/sdb"}}})}},
           pl.diskTaken},
          {"a CHAP host whose IQN another host holds",
           {{"vopa_hosts", json::array({{{"name", "db2"}, {"iqn", iqn("web1")}, {"chap_username", "dbchap1"},
                                         {"chap_password", kChapPassword}}})},
            {"vopa_mappings", json::array()}},
           "IQN " + iqn("web1") + " 已被主机 web1 使用"},
      };
      if (run.changed == 0) {
        for (const auto& f : refusals) {
          SCOPED_TRACE(f.what);
          sb.clearCalls();
          Result bad = play(sb, pl.file, "present", f.overrides);
          EXPECT_EQ(bad.status, 2) << describe(bad);
          EXPECT_EQ(recap(bad.out).failed, 1) << bad.out;
          EXPECT_EQ(recap(bad.out).changed, 0) << bad.out;
          EXPECT_TRUE(contains(bad.out, f.message)) << bad.out;
          EXPECT_FALSE(contains(bad.out + bad.err, kChapPassword)) << bad.out;
          if (pl.notReached != nullptr) { EXPECT_FALSE(contains(bad.out, pl.notReached)) << bad.out; }
        }
      }
    }
  }
}
