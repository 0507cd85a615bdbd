// `-o json` on the simulated appliance, as a script drives vopa: one JSON
// document on standard output, progress on standard error, exit status 1 for
// every kind of failure, and no secret anywhere in the document.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <fmt/ranges.h>

#include "hostmap_helpers.h"

using namespace vopa::e2e;
using namespace vopa::e2e::hostmap;

namespace {

// The 64-bit type keeps products such as 2 * kGiB (2147483648) out of int range trouble, since
// that value no longer fits a signed 32-bit int.
constexpr std::uint64_t kGiB = 1ull << 30;

// Runs vopa with the flag, alternately before and after the command words,
// and parses standard output as exactly one JSON document on one line.
json runJson(Sandbox& sb, std::vector<std::string> args, Result* raw = nullptr, const std::string& input = "") {
  // The counter is shared by all tests in the process, so which spelling a given call gets depends
  // on how many calls ran before it. Call 0 runs `-o json volume get`, call 1 runs `volume get
  // --output json`. A test about the flag's own position must call Sandbox::run itself, as several
  // below do.
  static int n = 0;
  if (n++ % 2 == 0)
    args.insert(args.begin(), {"-o", "json"});
  else
    args.insert(args.end(), {"--output", "json"});
  Result r = sb.run(args, input);
  if (raw != nullptr) *raw = r;
  // Both halves are needed. For "{}\n" the first newline is at 2 and size() - 1 is 2. For empty
  // output, find gives npos and size() - 1 wraps to that same value, so only ends_with rejects it.
  EXPECT_TRUE(r.out.ends_with("\n") && r.out.find('\n') == r.out.size() - 1) << describe(r);
  json doc;
  try {
    doc = json::parse(r.out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not JSON: " << e.what() << "\n" << describe(r);
    // The failure is already recorded, so the caller gets an empty object and can go on. Members
    // read from it with [] come out null, and a get<std::string>() on one of those throws.
    return json::object();
  }
  // Ties the exit status to the document on each call, so callers need not check it again. A
  // document without "ok" counts as a failure and must come with status 1.
  EXPECT_EQ(r.status, doc.value("ok", false) ? 0 : 1) << describe(r);
  return doc;
}

// The expected shape of one outcome.
struct Case {
  // Goes into SCOPED_TRACE, so a failed expectation inside check names the row it belongs to.
  std::string what;
  std::vector<std::string> args;
  // Runs just before the command, usually to plant a tool failure. What it plants through the
  // failure rules is cleared again after that one command.
  std::function<void(Sandbox&)> arrange;  // may be empty
  const char* kind;                       // nullptr: success
  // Left empty on a failure row, it demands that "code" is JSON null, not that the code goes
  // unchecked. On a success row it is not looked at.
  std::optional<int> code;
  std::string detailPart;
  json params;                            // the "params" member exactly
  // The default lets failure rows end at params. On success rows it names a subset: members of
  // "result" that are not listed here go unchecked.
  json resultPart = json::object();       // members "result" must have
};

// Runs one row against the sandbox as the earlier rows left it, so a table is a sequence and not a
// set of independent cases. The row needs at least two words in args, because the first two are
// joined into the expected command name: "volume" and "create" give "volume create".
void check(Sandbox& sb, const Case& c) {
  SCOPED_TRACE(c.what);
  if (c.arrange) c.arrange(sb);
  Result r;
  json doc = runJson(sb, c.args, &r);
  // Done right after the run and ahead of the expectations, because the success branch returns
  // early and a planted failure must not reach the next row.
  sb.clearFailures();
  const std::string command = c.args[0] + " " + c.args[1];
  EXPECT_EQ(doc["command"], command);
  // Compared whole, not member by member, so an unexpected extra member fails too. That is how the
  // rows with `-p` show that the password is not echoed among the parameters.
  EXPECT_EQ(doc["params"], c.params);
  if (c.kind == nullptr) {
    EXPECT_EQ(doc["ok"], true) << doc.dump();
    EXPECT_FALSE(doc.contains("error")) << doc.dump();
    // Only the listed members are compared. A deleted volume's record, for one, also carries
    // key_file, which the row does not have to mention.
    for (const auto& [k, v] : c.resultPart.items()) EXPECT_EQ(doc["result"][k], v) << k << " in " << doc.dump();
    return;
  }
  EXPECT_EQ(doc["ok"], false) << doc.dump();
  EXPECT_EQ(doc["error"]["kind"], c.kind) << doc.dump();
  // An absent code has to show up as an explicit null in the expected value, hence the two json
  // constructors: 1012 compares with the number, an empty optional with null.
  EXPECT_EQ(doc["error"]["code"], c.code ? json(*c.code) : json(nullptr)) << doc.dump();
  // The two texts are joined so that a row need not say which of them holds the expected part.
  // Both must be strings, since get throws on a null.
  EXPECT_TRUE(contains(doc["error"]["detail"].get<std::string>() + doc["error"]["message"].get<std::string>(),
                       c.detailPart))
      << doc.dump();
}

// The appliance lock held from outside, as a running vopa command would.
class ApplianceLockHold {
 public:
  explicit ApplianceLockHold(const std::string& path) {
    // O_CREAT covers a lock file that does not exist yet. O_CLOEXEC keeps the descriptor out of
    // the programs started while the lock is held; an inherited copy would refer to the same open
    // file and keep the lock alive after the destructor closed this one.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    // Without LOCK_NB this waits for any other holder, so once the constructor is done the lock
    // belongs to the test.
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  // Closing the last descriptor of the open file drops the flock, so no explicit unlock is needed.
  ~ApplianceLockHold() { ::close(fd_); }

 private:
  int fd_ = -1;
};

}  // namespace

// Every state-changing command, succeeding and failing each way it can, in
// one appliance's life.
TEST(Json, StateChangesReportOutcomeAndErrorValues) {
  Sandbox sb;
  makeTargets(sb);
  // Two GiB, so that the first row can expect size_gb 2 beside size_bytes 2147483648. The second
  // disk serves the two creations that must fail and therefore stays unused.
  const std::string disk = sb.addDisk("sdb", 2 * kGiB);
  const std::string disk2 = sb.addDisk("sdc", kGiB);
  // The rows build on each other and cannot be reordered freely. vol1 and hst1 are created, then
  // mapped, which makes deleting vol1 fail as in_use; once the mapping is gone, CHAP, host and
  // volume can go in turn. vol2 and hst2 never come into being, so unmapping vol2 reports
  // not_found. The host's target also follows its CHAP state: kC while a CHAP user is set, kT once
  // it is removed.
  const std::vector<Case> cases = {
      {"volume created", {"volume", "create", "-n", "vol1", "-v", disk}, {}, nullptr, {}, "",
       {{"volume", "vol1"}, {"device", disk}},
       {{"name", "vol1"}, {"lun", 1}, {"device", disk}, {"algorithm", "zorp-bexa"}, {"cipher", "zorp-yumo-plain64"},
        {"size_gb", 2}, {"size_bytes", 2 * kGiB}}},
      {"volume name refused", {"volume", "create", "-n", "1x", "-v", disk2, "-a", "sm4"}, {}, "invalid", 1012,
       "加密卷名格式不正确", {{"volume", "1x"}, {"device", disk2}, {"algorithm", "sm4"}}},
      {"dmsetup fails", {"volume", "create", "-n", "vol2", "-v", disk2},
       [](Sandbox& s) { s.failNth("dmsetup", "create", 1, 1, "device-mapper: reload ioctl failed"); }, "tool", 1015,
       "reload ioctl failed", {{"volume", "vol2"}, {"device", disk2}}},
      {"CHAP host created", {"host", "create", "-n", "hst1", "-i", iqn("hst1"), "-u", "chapuser1", "-p", kPass}, {},
       nullptr, {}, "", {{"host", "hst1"}, {"iqn", iqn("hst1")}, {"chap_username", "chapuser1"}},
       {{"name", "hst1"}, {"iqn", iqn("hst1")}, {"chap", true}, {"chap_username", "chapuser1"}, {"target", kC}}},
      {"CHAP user without password", {"host", "create", "-n", "hst2", "-i", iqn("hst2"), "-u", "chapuser2"}, {},
       "invalid", 1012, "则必须提供CHAP认证密码",
       {{"host", "hst2"}, {"iqn", iqn("hst2")}, {"chap_username", "chapuser2"}}},
      {"ACL refused", {"host", "create", "-n", "hst2", "-i", iqn("hst2")},
       [](Sandbox& s) {
         // Both ways of creating the ACL are made to fail, with different texts. The batch program
         // answers just "no", while the expected detail is the targetcli rule's text, so the row
         // also pins which of the two messages reaches the user.
         s.addFailRule({{"prog", "vopa-lio-batch"}, {"line", true}, {"match", "acls create"}, {"output", "no"}});
         s.failNth("targetcli", "acls create", 1, 1, "Could not create NodeACL");
       },
       "tool", 1015,
       "Could not create NodeACL", {{"host", "hst2"}, {"iqn", iqn("hst2")}}},
      {"mapping created", {"map", "create", "-H", "hst1", "-v", "vol1"}, {}, nullptr, {}, "",
       {{"host", "hst1"}, {"volume", "vol1"}}, {{"host", "hst1"}, {"volume", "vol1"}, {"lun", 1}, {"target", kC}}},
      {"mapped volume kept", {"volume", "delete", "-n", "vol1"}, {}, "in_use", 1012, "删除加密卷前需要先删除映射关系",
       {{"volume", "vol1"}}},
      {"no such host", {"host", "delete", "-n", "ghost"}, {}, "not_found", 1012, "主机 ghost 不存在",
       {{"host", "ghost"}}},
      {"no such volume", {"volume", "delete", "-n", "novol"}, {}, "not_found", 1012, "加密卷 novol 不存在",
       {{"volume", "novol"}}},
      {"volume not mapped", {"map", "delete", "-v", "vol2"}, {}, "not_found", 1012, "未被映射", {{"volume", "vol2"}}},
      {"mapping removed", {"map", "delete", "-v", "vol1"}, {}, nullptr, {}, "", {{"volume", "vol1"}},
       {{"volume", "vol1"}, {"host", "hst1"}, {"lun", 1}, {"target", kC}}},
      {"CHAP removed", {"host", "deletechap", "-n", "hst1"}, {}, nullptr, {}, "", {{"host", "hst1"}},
       {{"name", "hst1"}, {"chap", false}, {"chap_username", nullptr}, {"target", kT}}},
      {"host removed", {"host", "delete", "-n", "hst1"}, {}, nullptr, {}, "", {{"host", "hst1"}},
       {{"name", "hst1"}, {"iqn", iqn("hst1")}, {"chap", false}}},
      {"volume removed", {"volume", "delete", "-n", "vol1"}, {}, nullptr, {}, "", {{"volume", "vol1"}},
       {{"name", "vol1"}, {"lun", 1}, {"device", disk}}},
  };
  for (const Case& c : cases) check(sb, c);
  // The password went nowhere near the documents or the audit rows' echo.
  Result r;
  // The second way to hand over a password. Here the parameters say only that it came on standard
  // input, as password_stdin true, and both output streams are searched for the value itself.
  runJson(sb, {"host", "create", "-n", "hst3", "-i", iqn("hst3"), "-u", "chapuser3", "--password-stdin"}, &r,
          kPass + "\n");
  EXPECT_FALSE(contains(r.out + r.err, kPass)) << describe(r);
  EXPECT_TRUE(contains(r.out, "\"password_stdin\":true")) << r.out;
}

// Each kind from a real situation: "already there", "in the way", "depended
// on", "not there" and "retry" are told apart by the kind alone, and every
// refusal comes before any change of the target.
TEST(Json, EachKindComesFromARealSituation) {
  Sandbox sb;
  makeTargets(sb);
  // The fixture leaves one object of each sort in use and one free: vol1 is mapped to hst1, which
  // has CHAP, while vol2 and hst2 are unmapped and hst2 has no CHAP. The in_use rows need the
  // first pair, the not_found rows for unmapping and CHAP the second. disk3 belongs to no volume.
  makeVolume(sb, "vol1");
  makeVolume(sb, "vol2");
  makeHost(sb, "hst1", true);
  makeHost(sb, "hst2");
  makeMapping(sb, "vol1", "hst1");
  const std::string disk3 = sb.addDisk("sdd", kGiB);
  // Smaller than Case, because each row here is a refusal with a code and nothing has to be
  // arranged. As no row may change anything, their order does not matter.
  struct KindCase {
    std::string what;
    std::vector<std::string> args;
    const char* kind;
    int code;
    std::string detailPart;
  };
  // A request that matches what is there in full is "exists"; one that clashes in part is
  // "conflict". vol1 on its own device gives exists, vol1 on disk3 gives conflict, and both carry
  // the same text, so a script can tell them apart by the kind but not by the message. Codes do
  // not separate them either: most rows share 1012, and only the host name with another IQN has
  // 1002.
  const std::vector<KindCase> cases = {
      {"the same volume again", {"volume", "create", "-n", "vol1", "-v", "/dev/simdisk/vol1"}, "exists", 1012,
       "加密卷名 vol1 已存在"},
      {"the same host again", {"host", "create", "-n", "hst2", "-i", iqn("hst2")}, "exists", 1012,
       "已被主机 hst2 使用"},
      {"the same mapping again", {"map", "create", "-H", "hst1", "-v", "vol1"}, "exists", 1012, "已被主机 hst1 映射"},
      {"a volume's name on another disk", {"volume", "create", "-n", "vol1", "-v", disk3}, "conflict", 1012,
       "加密卷名 vol1 已存在"},
      {"another volume's disk", {"volume", "create", "-n", "vol3", "-v", "/dev/simdisk/vol2"}, "conflict", 1012,
       "已被加密卷 vol2 使用"},
      {"another host's IQN", {"host", "create", "-n", "hst3", "-i", iqn("hst2")}, "conflict", 1012,
       "已被主机 hst2 使用"},
      {"a host's name with another IQN", {"host", "create", "-n", "hst2", "-i", iqn("other")}, "conflict", 1002,
       "主机 hst2 已存在"},
      {"a volume mapped to another host", {"map", "create", "-H", "hst2", "-v", "vol1"}, "conflict", 1012,
       "已被主机 hst1 映射"},
      {"a mapped volume", {"volume", "delete", "-n", "vol1"}, "in_use", 1012, "删除加密卷前需要先删除映射关系"},
      {"a mapped host", {"host", "delete", "-n", "hst1"}, "in_use", 1012, "删除主机前需要先删除映射关系"},
      {"CHAP of a mapped host", {"host", "deletechap", "-n", "hst1"}, "in_use", 1012, "先删除映射关系"},
      {"unmapping a volume not mapped", {"map", "delete", "-v", "vol2"}, "not_found", 1012, "加密卷 vol2 未被映射"},
      {"unmapping a missing volume", {"map", "delete", "-v", "ghost"}, "not_found", 1012, "加密卷 ghost 未被映射"},
      {"CHAP that is not set", {"host", "deletechap", "-n", "hst2"}, "not_found", 1012, "主机未配置CHAP认证"},
      {"mapping a missing volume", {"map", "create", "-H", "hst2", "-v", "ghost"}, "not_found", 1012,
       "加密卷 ghost 不存在"},
      {"a name refused", {"host", "create", "-n", "h", "-i", iqn("h")}, "invalid", 1012, "Hostname"},
  };
  // Folds the three tables into one row of three strings, so that a single comparison notices an
  // added, removed or altered volume, host or mapping in the columns named here.
  const auto rowsNow = [&sb] {
    return sb.query("SELECT (SELECT group_concat(volume_name || device) FROM tbl_volume), "
                    "(SELECT group_concat(hostname || iqn || chap_username) FROM tbl_host), "
                    "(SELECT group_concat(volume_name || hostname) FROM tbl_mapping)");
  };
  // Taken once before the loop and compared once after it. A change would show there without
  // naming the row that made it; the script and dmsetup checks inside the loop do that.
  const auto rows = rowsNow();
  const json target = sb.targetState();
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Forgets the tool calls of the fixture and of the previous row, which did create things, so
    // the checks below see this command's calls alone.
    sb.clearCalls();
    Result r;
    json doc = runJson(sb, c.args, &r);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(doc["error"]["kind"], c.kind) << doc.dump();
    EXPECT_EQ(doc["error"]["code"], c.code) << doc.dump();
    EXPECT_TRUE(contains(doc["error"]["detail"].get<std::string>(), c.detailPart)) << doc.dump();
    // UNIQUE is the word SQLite puts in its constraint errors. Finding it here would mean that the
    // duplicate was noticed by the database and its raw error passed on, instead of being
    // recognised beforehand.
    EXPECT_FALSE(contains(doc.dump(), "UNIQUE")) << doc.dump();
    // Refused before anything changed: no script that makes or removes.
    for (const std::string& script : scripts(sb))
      EXPECT_FALSE(contains(script, "create") || contains(script, "delete") || contains(script, "set auth")) << script;
    EXPECT_TRUE(sb.calls("dmsetup").empty());
  }
  EXPECT_EQ(rowsNow(), rows);
  EXPECT_EQ(sb.targetState(), target);

  // Retry: the target shell's lock held by someone else.
  {
    // Confined to a block so that the hold covers this one command. This kind of busy has code
    // 1015; the appliance lock, tested further down, reports busy with a null code.
    LockHold hold = sb.holdTargetLock();
    json doc = runJson(sb, {"host", "create", "-n", "hst4", "-i", iqn("hst4")});
    EXPECT_EQ(doc["error"]["kind"], "busy") << doc.dump();
    EXPECT_EQ(doc["error"]["code"], 1015) << doc.dump();
  }
  // The program's own failure: a database that is not one.
  {
    // Opening with "w" empties the real database, so this must stay the last step in this sandbox:
    // the rows are gone for any later command.
    std::FILE* f = std::fopen((sb.dir() + "/fs/mdata/db/vopa.db").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // SQLite knows its files by a fixed string at the start. This text lacks it, so the listing
    // fails on reading the database and not on anything the user typed, which is why the kind is
    // internal.
    std::fputs("not a database, just text long enough to be read as a header of one\n", f);
    std::fclose(f);
    json doc = runJson(sb, {"volume", "get"});
    EXPECT_EQ(doc["error"]["kind"], "internal") << doc.dump();
  }
}

// A failure before any command ran is a document too, exit status 1; text
// mode keeps its help and its error line.
TEST(Json, EveryFailureIsADocument) {
  Sandbox sb;
  // These rows go through Sandbox::run because the place of the flag is part of the case; runJson
  // would add a second one. The command is the group that was reached, since the word after it
  // names no subcommand.
  const struct {
    std::vector<std::string> args;
    const char* command;
    std::string detailPart;
  } cases[] = {
      {{"-o", "json", "volume", "creat", "-n", "vol1"}, "volume", "unknown command \"creat\" for \"vopa volume\""},
      {{"map", "--output", "json"}, "map", "\"map\" 缺少子命令"},
      {{"-o", "json", "host", "nope", "get"}, "host", "\"nope\""},
  };
  for (const auto& c : cases) {
    // Uses the third word as the label, so each row needs at least three words.
    SCOPED_TRACE(c.args[2]);
    Result r = sb.run(c.args);
    EXPECT_EQ(r.status, 1) << describe(r);
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["command"], c.command);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["error"]["kind"], "invalid") << doc.dump();
    EXPECT_EQ(doc["error"]["code"], 1012) << doc.dump();
    EXPECT_TRUE(contains(doc["error"]["detail"].get<std::string>(), c.detailPart)) << doc.dump();
    // Text mode: the group's help, exit status 0, as always.
    std::vector<std::string> text;
    // Derives the text-mode call from the same row by dropping the flag and its value: `map
    // --output json` becomes plain `map`. A row could therefore not use "json" as an ordinary
    // argument.
    for (const auto& w : c.args)
      if (w != "-o" && w != "--output" && w != "json") text.push_back(w);
    Result t = sb.run(text);
    EXPECT_EQ(t.status, 0) << describe(t);
    EXPECT_TRUE(contains(t.out, "Usage:")) << describe(t);
  }
  // Covers all the runs above, in both modes: a wrong word must be noticed before any outside tool
  // is started.
  EXPECT_TRUE(sb.calls().empty());

  // The added line makes loading the configuration fail, so from here on each command in this
  // sandbox stops there. The words are parsed by then, which is why the document can name the full
  // command, "volume get", and is still JSON.
  sb.setConfig(sb.defaultConfig() + "KeyLength = \"16\"\n");
  for (const auto& args : std::vector<std::vector<std::string>>{{"-o", "json", "volume", "get"},
                                                                {"volume", "get", "--output=json"}}) {
    Result r = sb.run(args);
    EXPECT_EQ(r.status, 1);
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["command"], "volume get");
    EXPECT_EQ(doc["error"]["kind"], "invalid") << doc.dump();
    EXPECT_EQ(doc["error"]["message"], "加载配置失败") << doc.dump();
    EXPECT_TRUE(contains(doc["error"]["detail"].get<std::string>(), "KeyLength")) << doc.dump();
  }
  // A configuration error exits 1 in text mode as well, unlike the group help above, which exits
  // 0. The error line goes to standard output, not standard error.
  Result t = sb.run({"volume", "get"});
  EXPECT_EQ(t.status, 1);
  EXPECT_TRUE(t.out.starts_with("错误: 加载配置失败: ")) << t.out;
}

// Words the parser refuses: in JSON mode a document of kind invalid for the
// command reached, exit 1; in text mode the usage on standard error as before.
TEST(Json, ParserRefusalsAreDocuments) {
  Sandbox sb;
  // The command is as much as the parser had settled when it gave up: "volume create" when the
  // required --volume is missing, but an empty string when the first word is unknown or a bad flag
  // stands before it. The last row has no words at all; in text mode that is a request for help
  // with status 0, in JSON mode a failure.
  const struct {
    std::vector<std::string> args;  // after "-o json"
    const char* command;
    std::string detailPart;
    int textStatus;
  } cases[] = {
      {{"volume", "create", "-n", "vol1"}, "volume create", "--volume", 1},
      {{"volume", "get", "--bogus"}, "volume get", "--bogus", 1},
      {{"log", "get", "--page", "x"}, "log get", "x", 1},
      {{"frobnicate"}, "", "unknown command \"frobnicate\" for \"vopa\"", 1},
      {{"--bogus", "host", "get"}, "", "--bogus", 1},
      {{}, "", "\"vopa\" 缺少子命令", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-o", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The label is built from the full argument list, because the last row has no words of its own
    // to be named by.
    std::string trace;
    for (const auto& w : args) trace += w + " ";
    SCOPED_TRACE(trace);
    Result r = sb.run(args);
    EXPECT_EQ(r.status, 1) << describe(r);
    // The non-throwing form of parse: bad output gives a discarded value, so the assertion can
    // print the whole run instead of the test ending in an exception.
    json doc = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << describe(r);
    EXPECT_EQ(doc["command"], c.command);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["error"]["kind"], "invalid") << doc.dump();
    EXPECT_TRUE(contains(doc["error"]["detail"].get<std::string>(), c.detailPart)) << doc.dump();
    EXPECT_FALSE(contains(r.out + r.err, "Usage:")) << describe(r);

    Result t = sb.run(c.args);
    EXPECT_EQ(t.status, c.textStatus) << describe(t);
    // The status decides where the usage belongs: a refusal (1) prints it on standard error, help
    // (0) on standard output.
    EXPECT_TRUE(contains(c.textStatus ? t.err : t.out, "Usage:")) << describe(t);
  }
  EXPECT_TRUE(sb.calls().empty());
}

// The format flag after a word that names no command of its group still
// asks for a document: the words after the stray one are dropped, the flag
// is not. Text mode keeps the group's help.
TEST(Json, TheFormatAfterAnUnknownWordStillGivesADocument) {
  Sandbox sb;
  // Each row puts the flag after the stray word in another spelling: `--output json`, `-o json`,
  // `--output=json` and `-ojson`. The last row gives the format twice, and the later json
  // overrides the earlier text. In the first row `-n a -q 5` stand between the stray word and the
  // flag and must not hide it.
  const struct {
    std::vector<std::string> args;
    const char* command;
    std::string detail;
  } cases[] = {
      {{"user", "quota", "-n", "a", "-q", "5", "--output", "json"}, "user",
       "unknown command \"quota\" for \"vopa user\""},
      {{"volume", "creat", "-n", "vol1", "-o", "json"}, "volume", "unknown command \"creat\" for \"vopa volume\""},
      {{"host", "nope", "--output=json"}, "host", "unknown command \"nope\" for \"vopa host\""},
      {{"map", "list", "-ojson"}, "map", "unknown command \"list\" for \"vopa map\""},
      {{"log", "tail", "-o", "text", "--output", "json"}, "log", "unknown command \"tail\" for \"vopa log\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    Result r = sb.run(c.args);
    EXPECT_EQ(r.status, 1) << describe(r);
    const json doc = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << describe(r);
    EXPECT_EQ(doc["command"], c.command);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["error"]["kind"], "invalid") << doc.dump();
    EXPECT_EQ(doc["error"]["code"], 1012) << doc.dump();
    // Compared whole, so none of the dropped words may leak into the message.
    EXPECT_EQ(doc["error"]["detail"], c.detail) << doc.dump();
    EXPECT_FALSE(contains(r.out + r.err, "Usage:")) << describe(r);
  }
  // The last format given counts; text and words after "--" are no request.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"user", "quota", "--output", "json", "-o", "text"}, {"user", "quota", "--", "-o", "json"}}) {
    // Both calls must end in plain help: in the first the later text overrides json, and in the
    // second `--` ends the options, so `-o json` behind it are mere words.
    Result t = sb.run(args);
    EXPECT_EQ(t.status, 0) << describe(t);
    EXPECT_TRUE(contains(t.out, "Usage:")) << describe(t);
  }
  EXPECT_TRUE(sb.calls().empty());
}

// Checks the split between the two streams, then that asking for text explicitly gives the same
// bytes as asking for nothing. runJson already requires standard output to be one line, so here
// only standard error is left to pin, and it must be exactly the progress line.
TEST(Json, ProgressGoesToStandardErrorAndTextModeIsUnchanged) {
  Sandbox sb;
  makeTargets(sb);
  const std::string disk = sb.addDisk("sdb", kGiB);
  Result j;
  json doc = runJson(sb, {"volume", "create", "-n", "vol1", "-v", disk}, &j);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(j.err, "正在创建加密卷...\n");

  // `-o text` is the default, byte for byte, failures exiting 0.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"volume", "get"}, {"host", "delete", "-n", "ghost"}, {"map", "get", "-H", "a", "-v", "b"}}) {
    // The same command runs twice on one sandbox, so it may only be one whose output does not
    // depend on the first run: two listings and a deletion that is refused.
    Result plain = sb.run(args);
    std::vector<std::string> withFlag = args;
    withFlag.insert(withFlag.end(), {"-o", "text"});
    Result text = sb.run(withFlag);
    EXPECT_EQ(plain.status, 0) << describe(plain);
    EXPECT_EQ(text.status, 0) << describe(text);
    EXPECT_EQ(text.out, plain.out);
    EXPECT_EQ(text.err, plain.err);
  }
  // The loop only shows that the two forms agree with each other; this literal fixes what the text
  // actually is.
  EXPECT_EQ(sb.run({"host", "delete", "-n", "ghost"}).out, "错误: 获取主机信息失败: 参数错误,主机 ghost 不存在\n");
}

// Lists volumes, hosts, mappings and log rows from one small fixture. The two volumes, two hosts
// and two mappings set up at the start are also the six log rows that the paging part counts, so
// adding a change to the fixture shifts those numbers. The listings in between add no rows.
TEST(Json, ListingsAreDocumentsWithoutSecrets) {
  Sandbox sb;
  makeTargets(sb);
  for (const char* v : {"vol1", "vol2"}) makeVolume(sb, v);
  makeHost(sb, "hst1", true);
  makeHost(sb, "hst2");
  hostmap::vopa(sb, {"map", "create", "-H", "hst1", "-v", "vol1"});
  hostmap::vopa(sb, {"map", "create", "-H", "hst2", "-v", "vol2"});
  const auto keys = sb.query("SELECT key FROM tbl_volume");
  // Makes sure that there are keys to look for; with an empty result the search below would pass
  // without testing anything.
  ASSERT_EQ(keys.size(), 2u);

  Result r;
  json v = runJson(sb, {"volume", "get"}, &r);
  EXPECT_EQ(v["params"], json::object());
  ASSERT_EQ(v["result"]["volumes"].size(), 2u);
  // Compares the whole record, so a member added to the listing, such as the key, would fail here
  // even before the search for key values.
  EXPECT_EQ(v["result"]["volumes"][0],
            json({{"name", "vol1"}, {"lun", 1}, {"device", "/dev/simdisk/vol1"}, {"algorithm", "zorp-bexa"},
                  {"cipher", "zorp-yumo-plain64"}, {"size_gb", 1}, {"size_bytes", kGiB}}));
  for (const auto& k : keys) EXPECT_FALSE(contains(r.out, k[0]));

  json h = runJson(sb, {"host", "get"}, &r);
  // The two hosts show both forms. With CHAP the user name is given and the target is kC; without
  // it the name is null, not an empty string, and the target is kT.
  EXPECT_EQ(h["result"]["hosts"],
            json::parse(R"([{"name":"hst1","iqn":")" + iqn("hst1") + R"(","chap":true,"chap_username":"chapuser1",
                             "target":")" + kC + R"("},
                            {"name":"hst2","iqn":")" + iqn("hst2") + R"(","chap":false,"chap_username":null,
                             "target":")" + kT + R"("}])"));
  EXPECT_FALSE(contains(r.out, kPass));
  // The digest is searched for as well, because leaving out the plain password would not prove
  // that a stored form of it stays out.
  EXPECT_FALSE(contains(r.out, kPassMD5));

  // Filters are echoed as asked and as applied, also both together; each row
  // carries the LUN the host sees and the target that exports it.
  const std::string row1 = R"({"volume":"vol1","host":"hst1","lun":1,"target":")" + kC + R"("})";
  const std::string row2 = R"({"volume":"vol2","host":"hst2","lun":2,"target":")" + kT + R"("})";
  // A filter that matches nothing is a success with an empty list, even for vol3, which does not
  // exist. The two filters must hold together: hst2 and vol1 both have a mapping, but not with
  // each other, so the last row is empty.
  const std::vector<std::pair<std::vector<std::string>, std::string>> maps = {
      {{"map", "get"}, R"({"filter":{"host":null,"volume":null},"mappings":[)" + row1 + "," + row2 + "]}"},
      {{"map", "get", "-H", "hst2"}, R"({"filter":{"host":"hst2","volume":null},"mappings":[)" + row2 + "]}"},
      {{"map", "get", "--volume", "vol3"}, R"({"filter":{"host":null,"volume":"vol3"},"mappings":[]})"},
      {{"map", "get", "-H", "hst1", "-v", "vol1"}, R"({"filter":{"host":"hst1","volume":"vol1"},"mappings":[)" + row1 + "]}"},
      {{"map", "get", "-H", "hst2", "-v", "vol1"}, R"({"filter":{"host":"hst2","volume":"vol1"},"mappings":[]})"},
  };
  for (const auto& [args, result] : maps) {
    json m = runJson(sb, args);
    EXPECT_EQ(m["result"], json::parse(result)) << m.dump();
  }

  // Paging: six rows, three to a page.
  json l = runJson(sb, {"log", "get", "-s", "3", "-p", "2"});
  EXPECT_EQ(l["params"], json({{"page_size", 3}, {"page", 2}}));
  EXPECT_EQ(l["result"]["page"], 2);
  EXPECT_EQ(l["result"]["page_size"], 3);
  EXPECT_EQ(l["result"]["total"], 6);
  EXPECT_EQ(l["result"]["pages"], 2);
  ASSERT_EQ(l["result"]["logs"].size(), 3u);
  EXPECT_EQ(l["result"]["logs"][2]["action"], "加密卷创建");  // newest first: the first row is the oldest
  EXPECT_EQ(l["result"]["logs"][2]["detail"], "创建加密卷[vol1]成功！");
  // Only the presence of these members is checked, since values such as the id and the time are
  // not fixed by the test.
  for (const char* f : {"id", "operator", "module", "category", "target", "result", "created_at"})
    EXPECT_TRUE(l["result"]["logs"][0].contains(f)) << f;
  // `ok` beside the text, for a failed row too.
  hostmap::vopa(sb, {"volume", "delete", "-n", "vol1"});
  // The deletion just above is refused because vol1 is mapped, yet it is logged. So row 0 is that
  // failure and row 1 the last successful change, the mapping of vol2.
  json newest = runJson(sb, {"log", "get", "-s", "2"});
  EXPECT_EQ(newest["result"]["logs"][0]["result"], "失败") << newest.dump();
  EXPECT_EQ(newest["result"]["logs"][0]["ok"], false) << newest.dump();
  EXPECT_EQ(newest["result"]["logs"][1]["result"], "成功") << newest.dump();
  EXPECT_EQ(newest["result"]["logs"][1]["ok"], true) << newest.dump();
  json bad = runJson(sb, {"log", "get", "-p", "0"});
  EXPECT_EQ(bad["error"]["code"], 1012);
  EXPECT_EQ(bad["error"]["detail"], "页码不能小于1");
}

// One record per object: a create returns the object as its listing shows
// it, a delete what it removed, as the listing showed it before.
TEST(Json, CreatesAndDeletesReturnTheListedRecord) {
  Sandbox sb;
  makeTargets(sb);
  // One and a half GiB (1610612736 bytes), chosen so that the rounded size_gb and the exact
  // size_bytes disagree and cannot be mistaken for each other.
  const std::string disk = sb.addDisk("sdb", kGiB + kGiB / 2);
  // Ordered by dependency: the mapping comes last because it needs vol1 and hst1. The rows member
  // is the name of the array inside the listing's result.
  const struct {
    const char* what;
    std::vector<std::string> create, list;
    const char* rows;
    std::vector<std::string> remove;
  } objects[] = {
      {"volume", {"volume", "create", "-n", "vol1", "-v", disk, "-a", "fenu-cbc"}, {"volume", "get"}, "volumes",
       {"volume", "delete", "-n", "vol1"}},
      {"host with CHAP", {"host", "create", "-n", "hst1", "-i", iqn("hst1"), "-u", "chapuser1", "-p", kPass},
       {"host", "get"}, "hosts", {"host", "delete", "-n", "hst1"}},
      {"host", {"host", "create", "-n", "hst2", "-i", iqn("hst2")}, {"host", "get"}, "hosts",
       {"host", "delete", "-n", "hst2"}},
      {"mapping", {"map", "create", "-H", "hst1", "-v", "vol1"}, {"map", "get"}, "mappings",
       {"map", "delete", "-v", "vol1"}},
  };
  for (const auto& o : objects) {
    SCOPED_TRACE(o.what);
    json made = runJson(sb, o.create);
    ASSERT_EQ(made["ok"], true) << made.dump();
    json listed = runJson(sb, o.list)["result"][o.rows];
    // Must be an ASSERT, because calling back() on an empty array is undefined.
    ASSERT_FALSE(listed.empty());
    // The object just created is expected at the end of its listing: after hst2 is made, hosts
    // holds hst1 and then hst2.
    EXPECT_EQ(made["result"], listed.back());
  }
  // Torn down in the reverse order; each delete names what it removed.
  // Whole GiB floor 1.5 GiB to 1; the bytes are the disk's, null when it
  // cannot be read.
  EXPECT_EQ(runJson(sb, {"volume", "get"})["result"]["volumes"][0]["size_bytes"], kGiB + kGiB / 2);
  // With blockdev failing, size_bytes turns null but size_gb stays 1, so the rounded size does not
  // hang on reading the disk at listing time.
  sb.failNth("blockdev", disk, 0, 1, "blockdev: cannot open " + disk + ": No such device");
  json gone = runJson(sb, {"volume", "get"});
  EXPECT_EQ(gone["result"]["volumes"][0]["size_bytes"], nullptr) << gone.dump();
  EXPECT_EQ(gone["result"]["volumes"][0]["size_gb"], 1) << gone.dump();
  // Needed before the teardown, which expects the deletion to report the same size_bytes as the
  // listing taken just before it.
  sb.clearFailures();
  // Going backwards removes the mapping first, without which hst1 and vol1 would be refused as in
  // use. It also keeps back() right: hst2 is deleted while it is the last host, then hst1 when it
  // is the only one left.
  for (auto it = std::rbegin(objects); it != std::rend(objects); ++it) {
    SCOPED_TRACE(it->what);
    json before = runJson(sb, it->list)["result"][it->rows];
    json removed = runJson(sb, it->remove);
    ASSERT_EQ(removed["ok"], true) << removed.dump();
    // A deleted volume's record also says where its key table was kept.
    json result = removed["result"];
    EXPECT_EQ(result.contains("key_file"), std::string(it->what) == "volume") << result.dump();
    // The listing has no key_file, so it is taken out before the comparison. For the other objects
    // there is nothing to erase and the call does nothing.
    result.erase("key_file");
    EXPECT_EQ(result, before.back());
  }
}

// Both documents carry the name given at creation and the cipher, also where
// two names share one cipher. A row of an older release has only the cipher:
// it lists under the one name that has it, else as the cipher.
TEST(Json, VolumeCreateAndGetNameTheAlgorithmAlike) {
  Sandbox sb;
  // The two fenu names each have a cipher of their own, so the cipher alone leads back to the
  // name. hwac and zorp-bexa share one, so a row without its name cannot be told apart and lists
  // the cipher itself.
  const struct {
    const char* name;
    const char* cipher;
    const char* older;  // listed once the row has lost its name
  } cases[] = {
      {"fenu-cbc", "capi:fenu(cbc(sm4))-plain64", "fenu-cbc"},
      {"fenu-ecb", "capi:fenu(ecb(sm4))-plain64", "fenu-ecb"},
      {"hwac", "zorp-yumo-plain64", "zorp-yumo-plain64"},
      {"zorp-bexa", "zorp-yumo-plain64", "zorp-yumo-plain64"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter is raised first, so the volumes are vol1 to vol4 and n is also the LUN expected
    // for each.
    const std::string vol = "vol" + std::to_string(++n);
    const std::string disk = sb.addDisk(vol, kGiB);
    json made = runJson(sb, {"volume", "create", "-n", vol, "-v", disk, "-a", c.name});
    EXPECT_EQ(made["result"], json({{"name", vol}, {"lun", n}, {"device", disk}, {"algorithm", c.name},
                                    {"cipher", c.cipher}, {"size_gb", 1}, {"size_bytes", kGiB}}))
        << made.dump();
  }
  json listed = runJson(sb, {"volume", "get"});
  ASSERT_EQ(listed["result"]["volumes"].size(), std::size(cases));
  // Relies on the listing keeping the order of creation, so that index i is the volume made from
  // cases[i].
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(listed["result"]["volumes"][i]["algorithm"], cases[i].name) << cases[i].name;
    EXPECT_EQ(listed["result"]["volumes"][i]["cipher"], cases[i].cipher) << cases[i].name;
  }
  // The text listing shows the cipher as before.
  EXPECT_FALSE(contains(hostmap::vopa(sb, {"volume", "get"}).out, "hwac"));

  // Blanks the stored names directly in the database, as the program offers no command for it
  // here. The ciphers stay, and the listing has to work from them alone.
  hostmap::execSql(sb, "UPDATE tbl_volume SET algorithm_name = ''");
  listed = runJson(sb, {"volume", "get"});
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(listed["result"]["volumes"][i]["algorithm"], cases[i].older) << cases[i].name;
}

// Holds the appliance lock for the rest of the test and shows that a change is refused before any
// outside tool runs, while a listing still answers. The earlier `volume get` has to come first,
// because the lock file sits beside the database and opening it creates the file but not its
// directory.
TEST(Json, ApplianceLockHeldIsAFailureWithNothingDone) {
  Sandbox sb;
  // With a timeout of zero the command gives up at once, so the test does not have to sit out a
  // wait.
  sb.setConfig(sb.defaultConfig() + "\n[database]\nlockTimeout = 0\n");
  makeTargets(sb);
  ASSERT_EQ(sb.run({"volume", "get"}).status, 0);  // the database exists
  ApplianceLockHold hold(sb.dir() + "/fs/mdata/db/vopa.db.lock");
  json doc = runJson(sb, {"host", "create", "-n", "hst1", "-i", iqn("hst1")});
  EXPECT_EQ(doc["error"]["kind"], "busy");
  // Null and not 1015, the code given when the target shell's own lock is taken; both are of kind
  // busy.
  EXPECT_EQ(doc["error"]["code"], nullptr);
  EXPECT_TRUE(contains(doc["error"]["message"].get<std::string>(), "另一个 vopa 命令正在修改设备配置")) << doc.dump();
  EXPECT_TRUE(sb.calls().empty());
  // Listings never wait for it.
  EXPECT_EQ(runJson(sb, {"host", "get"})["result"]["hosts"], json::array());
}

// One object of the rebuild's document: kind, name, what happened.
json object(const std::string& kind, const std::string& name, const std::string& action, json extra = json::object()) {
  json j = {{"kind", kind}, {"name", name}};
  for (const auto& [k, v] : extra.items()) j[k] = v;
  j["action"] = action;
  return j;
}

// The rebuild's document tells what happened to every object: an intact
// appliance, a lost target configuration, a repair and a failed item each
// give their own, and the tallies count the rows only.
TEST(Json, RebuildTellsWhatHappenedToEachObject) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"rebuild"}).status, 0);
  for (const char* v : {"vol1", "vol2"}) makeVolume(sb, v);
  makeHost(sb, "hst1");
  makeHost(sb, "hst2", /*chap=*/true);
  makeMapping(sb, "vol1", "hst1");
  makeMapping(sb, "vol2", "hst2");
  // A fatal assertion inside a helper function leaves only that helper, so the test has to look
  // for it and stop itself before it works on a half-built appliance.
  if (HasFatalFailure()) return;

  // Every object in the rebuild's order, each with one action.
  auto objects = [](const char* targets, const char* vol1, const char* vol2, const char* hst1, const char* hst2,
                    const char* map1, const char* map2, json leftovers = json::array()) {
    json all = {object("target", kT, targets), object("target", kC, targets), object("volume", "vol1", vol1),
                object("volume", "vol2", vol2), object("host", "hst1", hst1), object("host", "hst2", hst2)};
    for (const auto& l : leftovers) all.push_back(l);
    all.push_back(object("mapping", "vol1", map1, {{"host", "hst1"}}));
    all.push_back(object("mapping", "vol2", map2, {{"host", "hst2"}}));
    return all;
  };
  // Used twice: as the error of the failed volume and as the error of the document, which must be
  // the same value.
  const json missingDisk = {{"kind", "not_found"}, {"code", 1012}, {"message", "参数错误"},
                            {"detail", "设备 /dev/simdisk/vol2 不存在"}};

  // The cases run in turn on one appliance, and each of the first three ends with it whole again,
  // which the next one starts from. The missing disk is never put back, so that case has to stay
  // last.
  struct Case {
    const char* what;
    std::function<void(Sandbox&)> arrange;
    bool changed;
    json objects;
    json volumes = {{"succeeded", 2}, {"failed", 0}};
  } cases[] = {
      {"intact", [](Sandbox&) {}, false, objects("kept", "kept", "kept", "kept", "kept", "kept", "kept")},
      {"target configuration lost", [](Sandbox& s) { s.wipeTarget(); }, true,
       objects("created", "created", "created", "created", "created", "created", "created")},
      {"one ACL lost, one ACL no row explains",
       [](Sandbox& s) {
         // Edits the target behind the program's back. Deleting the ACL of hst1 also takes away
         // its mapped LUN, so both the host and its mapping are expected as created; the ghost ACL
         // is expected as removed. hst1 has no CHAP, hence the path under kT.
         Result r = s.exec({"targetcli"}, "cd /iscsi/" + kT + "/tpg1/acls\ndelete " + iqn("hst1") + "\ncreate " +
                                              iqn("ghost") + " add_mapped_luns=false\n");
         ASSERT_EQ(r.status, 0) << describe(r);
       },
       true,
       objects("kept", "kept", "kept", "created", "kept", "created", "kept",
               {object("acl", iqn("ghost"), "removed", {{"target", kT}, {"iqn", iqn("ghost")}})})},
      {"a volume's disk gone",
       [](Sandbox& s) { ASSERT_TRUE(std::filesystem::remove(s.dir() + "/fs/dev-simdisk/vol2")); }, false,
       objects("kept", "kept", "failed", "kept", "kept", "kept", "kept"), {{"succeeded", 1}, {"failed", 1}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Some arrange functions contain ASSERTs, which only leave the function they stand in; the
    // wrapper turns that into a stop of the test.
    ASSERT_NO_FATAL_FAILURE(c.arrange(sb));
    Result r;
    json doc = runJson(sb, {"rebuild"}, &r);
    const json& res = doc["result"];
    // The table gives only the action words, so the error that a failed object must carry is added
    // here, ahead of the comparison.
    for (auto& o : c.objects)
      if (o["action"] == "failed") o["error"] = missingDisk;
    EXPECT_EQ(res["objects"], c.objects) << res.dump();
    // Separate from failure: with the disk gone nothing is altered, so changed is false although
    // the run fails. The mapping of vol2 still counts as kept and succeeded.
    EXPECT_EQ(res["changed"], c.changed);
    EXPECT_EQ(res["volumes"], c.volumes);
    EXPECT_EQ(res["hosts"], json({{"succeeded", 2}, {"failed", 0}}));
    EXPECT_EQ(res["mappings"], json({{"succeeded", 2}, {"failed", 0}}));
    // Some item failed: not ok, the whole report, and the first failed
    // object's error as the document's.
    const bool failed = c.volumes["failed"] != 0;
    EXPECT_EQ(doc["ok"], !failed) << doc.dump();
    EXPECT_EQ(r.status, failed ? 1 : 0);
    if (failed) {
      EXPECT_EQ(doc["error"], missingDisk) << doc.dump();
    }
    EXPECT_EQ(res["errors"].size(), failed ? 1u : 0u);
    EXPECT_TRUE(contains(r.err, "开始重建 targetcli 配置...\n")) << r.err;
  }
}

TEST(Json, RebuildReportsFailedItemsAndStops) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"rebuild"}).status, 0);
  for (const char* v : {"vol1", "vol2"}) makeVolume(sb, v);
  makeHost(sb, "hst1");
  // Only vol2 is mapped, so the mapped LUN number is 2, the number the failure rules further down
  // match on. vol1 shows that an unmapped volume is rebuilt as well.
  hostmap::vopa(sb, {"map", "create", "-H", "hst1", "-v", "vol2"});
  sb.wipeTarget();
  // The device-mapper state is wiped along with the target, so the first rebuild has to bring back
  // both.
  sb.wipeDm();

  Result r;
  json ok = runJson(sb, {"rebuild"}, &r);
  EXPECT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_EQ(ok["result"]["volumes"], json({{"succeeded", 2}, {"failed", 0}}));
  EXPECT_EQ(ok["result"]["hosts"], json({{"succeeded", 1}, {"failed", 0}}));
  EXPECT_EQ(ok["result"]["mappings"], json({{"succeeded", 1}, {"failed", 0}}));
  // The doubled braces are fmt's escape for single ones in the JSON; the two single pairs take the
  // target names.
  EXPECT_EQ(ok["result"]["objects"], json::parse(fmt::format(R"([
      {{"kind":"target","name":"{}","action":"created"}},
      {{"kind":"target","name":"{}","action":"created"}},
      {{"kind":"volume","name":"vol1","action":"created"}},
      {{"kind":"volume","name":"vol2","action":"created"}},
      {{"kind":"host","name":"hst1","action":"created"}},
      {{"kind":"mapping","name":"vol2","host":"hst1","action":"created"}}])", kT, kC)));
  EXPECT_EQ(ok["result"]["errors"], json::array());
  EXPECT_TRUE(contains(r.err, "  [成功] vol1 (LUN=1)\n")) << r.err;

  // One failed item: the document still comes, the process fails.
  sb.wipeTarget();
  // Both ways of creating the mapped LUN fail with the same text, so the expected detail holds
  // whichever one reports it.
  sb.failNth("targetcli", "create mapped_lun=2", 0, 1, "LUN 2 does not exist in this TPG");
  sb.addFailRule({{"prog", "vopa-lio-batch"}, {"line", true}, {"match", "create mapped_lun=2"},
                  {"output", "LUN 2 does not exist in this TPG"}});
  json failed = runJson(sb, {"rebuild"}, &r);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"]["kind"], "tool");
  EXPECT_EQ(failed["result"]["mappings"], json({{"succeeded", 0}, {"failed", 1}}));
  // Mappings come last in the report and there is one of them, so the last entry is the item made
  // to fail.
  const json& item = failed["result"]["objects"].back();
  EXPECT_EQ(item["action"], "failed");
  EXPECT_EQ(item["error"]["kind"], "tool") << item.dump();
  EXPECT_EQ(item["error"]["code"], 1015) << item.dump();
  EXPECT_TRUE(contains(item["error"]["detail"].get<std::string>(), "LUN 2 does not exist")) << item.dump();
  EXPECT_EQ(failed["error"], item["error"]) << failed.dump();
  EXPECT_EQ(failed["result"]["errors"].size(), 1u);

  // A rebuild that stops as a whole: no tally, the error value.
  sb.clearFailures();
  // The planted failures are cleared first, so the held lock is the only thing wrong. The wiped
  // target gives the rebuild work for which it needs that lock.
  sb.wipeTarget();
  LockHold hold = sb.holdTargetLock();
  json stopped = runJson(sb, {"rebuild"}, &r);
  hold.release();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(stopped["error"]["kind"], "busy");
  EXPECT_EQ(stopped["error"]["code"], 1015);
  EXPECT_TRUE(contains(stopped["error"]["detail"].get<std::string>(), "targetcli 正在被占用")) << stopped.dump();
  // Marks the difference from a rebuild with a failed item, which fails too but still carries its
  // full report.
  EXPECT_FALSE(stopped.contains("result")) << stopped.dump();
}

// Without a format that can be read there is no document to give; help
// asked for stays text, whatever the format.
TEST(Json, AnUnknownFormatAndHelpStayText) {
  Sandbox sb;
  // Called through Sandbox::run, as there is no JSON to parse. Standard output must stay empty, so
  // a script never takes the error line for a document.
  Result r = sb.run({"host", "get", "-o", "yaml"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.out, "") << describe(r);
  EXPECT_TRUE(contains(r.err, "Error: ")) << describe(r);
  Result help = sb.run({"-o", "json", "host", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.out, "Usage:")) << help.out;
}

// NAS users: the document carries numbers and names, never the password, its
// digest or the box key; a Samba step that fails is a warning of a success.
TEST(Json, UsersWithoutSecretsAndWithWarnings) {
  const std::string pwd = "Quiet9Harbor@";
  Sandbox sb(/*useXfs=*/true);
  // Whole-GB quotas need a data file system larger than the harness's image.
  const std::string img = sb.dir() + "/xfs.img";
  // Made beside the old image and renamed over it only after both steps succeeded, so a half-made
  // file system never takes its place. truncate makes a sparse file, so the 4 GiB take up little
  // real space.
  ASSERT_EQ(spawn({"truncate", "-s", "4G", img + ".large"}, "", std::chrono::seconds(30)).status, 0);
  ASSERT_EQ(spawn({"mkfs.xfs", "-q", "-f", img + ".large"}, "", std::chrono::seconds(120)).status, 0);
  ASSERT_EQ(std::rename((img + ".large").c_str(), img.c_str()), 0);
  // The refused bob must not use up a number: alice gets id 1 and suid 500, and carol, created
  // later, gets id 2 and suid 501.
  const std::vector<Case> cases = {
      {"created", {"user", "create", "-n", "alice", "-p", pwd, "-q", "1"}, {}, nullptr, {}, "",
       {{"user", "alice"}, {"quota_gb", 1}},
       {{"id", 1}, {"name", "alice"}, {"suid", 500}, {"quota_gb", 1}, {"enabled", true}}},
      {"password refused", {"user", "create", "-n", "bob", "-p", "short", "-q", "1"}, {}, "invalid", 1012,
       "密码格式不正确", {{"user", "bob"}, {"quota_gb", 1}}},
      {"no such user", {"user", "delete", "-n", "nobody"}, {}, "not_found", 1012, "用户 nobody 不存在",
       {{"user", "nobody"}}},
  };
  for (const Case& c : cases) check(sb, c);

  // The rule names user501 ahead of time, since that is the suid the next user will get. Only
  // enabling the Samba account fails; the user is still created, and the listing below shows her
  // as enabled.
  sb.failNth("smbpasswd", "-e user501", 0, 4, "Failed to find entry for user user501.");
  Result r;
  json warned = runJson(sb, {"user", "create", "-n", "carol", "--password-stdin", "-q", "1"}, &r, pwd + "\n");
  EXPECT_EQ(warned["ok"], true) << warned.dump();
  EXPECT_EQ(warned["result"]["suid"], 501);
  ASSERT_EQ(warned["warnings"].size(), 1u) << warned.dump();
  EXPECT_TRUE(contains(warned["warnings"][0].get<std::string>(), "Samba 账户 user501 启用失败")) << warned.dump();
  EXPECT_FALSE(contains(r.out + r.err, pwd));

  json list = runJson(sb, {"user", "get"}, &r);
  EXPECT_EQ(list["result"]["users"], json::parse(R"([
      {"id":1,"name":"alice","suid":500,"quota_gb":1,"enabled":true},
      {"id":2,"name":"carol","suid":501,"quota_gb":1,"enabled":true}])"));
  // Takes the stored values from the database and looks for each in the listing, so the check does
  // not depend on how they were made.
  for (const auto& row : sb.query("SELECT password, sig, sek FROM tbl_user"))
    for (const auto& secret : row) EXPECT_FALSE(contains(r.out, secret)) << secret;
  // A deleted user comes back as id and name only, unlike volumes, hosts and mappings, whose
  // deletion returns the listed record.
  EXPECT_EQ(runJson(sb, {"user", "delete", "-n", "alice"})["result"], json({{"id", 1}, {"name", "alice"}}));
}
