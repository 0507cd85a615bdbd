// The output module without the appliance: what a document says for each
// kind of outcome, which flags it echoes, and the exit status in each mode.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "cmd/output.h"
#include "utils/interrupt.h"

namespace out = vopa::cmd::out;
using nlohmann::json;
using vopa::verror::Error;

namespace {

// `status` is what out::Finish returned, not the exit status of a real process; `stdoutText` holds
// what reached standard output between out::Begin and out::Finish.
struct Outcome {
  int status;
  std::string stdoutText;
};

// A leaf "thing make" with a secret, an integer, a text and a flag, parsed
// from `args`; `body` reports its outcome.
Outcome runLeaf(std::vector<std::string> args, const std::function<void()>& body) {
  // The output module keeps its state between calls, so each run starts from a reset; otherwise a
  // failure or a format chosen by an earlier case would leak into this one.
  out::ResetForTest();
  CLI::App root{"t", "vopa"};
  out::AddFormatFlag(&root);
  CLI::App* leaf = root.add_subcommand("thing")->add_subcommand("make");
  // The format flag sits on the root and on the leaf, so both "-o json thing make" and "thing make
  // -o json" parse.
  out::AddFormatFlag(leaf);
  // CLI11 writes parsed values through references to these locals, so they must outlive the parse;
  // the tests read the values back only through the echoed params.
  std::string name, pw;
  int64_t count = 0;
  bool fromStdin = false;
  leaf->add_option("-n,--name", name);
  out::MarkSecret(leaf->add_option("-p,--pass-word", pw));
  leaf->add_option("-c,--item-count", count);
  leaf->add_flag("--from-stdin", fromStdin);
  // CLI11 takes a vector of arguments last word first, so {"thing", "make"} has to be handed over
  // as {"make", "thing"}. Callers can then write `args` in command-line order.
  std::reverse(args.begin(), args.end());
  // A parse error throws here, before the capture begins, so a mistyped case cannot leave standard
  // output captured for later tests.
  root.parse(args);
  ::testing::internal::CaptureStdout();
  out::Begin(leaf, "thing make");
  body();
  // Finish has to come before the captured text is fetched, so that anything it prints still lands
  // in the outcome.
  const int status = out::Finish();
  return {status, ::testing::internal::GetCapturedStdout()};
}

}  // namespace

// Wrapping fills `detail` and leaves the code and message of the outer error: ErrCommandExec
// around "exit status 1" stays 1015. A plain error has no code, so it gives null and an empty
// detail. As changes the kind alone, which is why the last row is a conflict that still carries
// 1012.
TEST(Output, ErrorValuesKeepCodeMessageAndDetail) {
  const struct {
    Error e;
    json want;
  } cases[] = {
      {vopa::verror::ErrParam.WrapMsg("x"), {{"kind", "invalid"}, {"code", 1012}, {"message", "参数错误"}, {"detail", "x"}}},
      {vopa::verror::ErrCommandExec.Wrap(Error::Plain("exit status 1")),
       {{"kind", "tool"}, {"code", 1015}, {"message", "命令执行失败"}, {"detail", "exit status 1"}}},
      {Error::Plain("另一个命令"), {{"kind", "internal"}, {"code", nullptr}, {"message", "另一个命令"}, {"detail", ""}}},
      {vopa::verror::ErrParam.WrapMsg("加密卷 v 已被主机 h 映射").As(vopa::verror::Kind::Conflict),
       {{"kind", "conflict"}, {"code", 1012}, {"message", "参数错误"}, {"detail", "加密卷 v 已被主机 h 映射"}}},
  };
  // As plain json, objects compare whole but without regard to key order, so an extra or missing
  // key fails while a reordered one does not.
  for (const auto& c : cases) EXPECT_EQ(json(out::ErrorJson(c.e)), c.want) << c.e.text();
}

TEST(Output, DocumentsAndExitStatusPerOutcome) {
  const auto notFound = vopa::verror::ErrParam.WrapMsg("主机 h 不存在").As(vopa::verror::Kind::NotFound);
  const auto busy = Error::Plain("另一个 vopa 命令正在修改设备配置", vopa::verror::Kind::Busy);
  const struct {
    const char* what;
    // Runs twice per row, once in each mode, so a body must not depend on having run before.
    std::function<void()> body;
    const char* kind;  // nullptr: success
  } cases[] = {
      {"success", [] { out::Ok("done\n", {{"n", 1}}); }, nullptr},
      {"refused", [] { out::Reject("名称格式不正确"); }, "invalid"},
      {"not found", [&] { out::ReportError("删除失败", notFound); }, "not_found"},
      {"lock", [&] { out::LockFailed(busy); }, "busy"},
      {"first failure wins", [] {
         // The two errors have different kinds, tool and internal, so the expected "tool" shows
         // that the second report does not replace the first.
         out::ReportError(vopa::verror::ErrCommandExec.WrapMsg("a"));
         out::ReportError(vopa::verror::ErrUnknown.WrapMsg("b"));
       }, "tool"},
      {"a failure told only in JSON", [] { out::MarkFailed(vopa::verror::ErrUnknown.WrapMsg("b")); }, "internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Text mode: the lines, and 0 whatever happened.
    Outcome text = runLeaf({"thing", "make"}, c.body);
    EXPECT_EQ(text.status, 0);
    EXPECT_FALSE(text.stdoutText.starts_with("{")) << text.stdoutText;

    Outcome j = runLeaf({"thing", "make", "-o", "json"}, c.body);
    json doc = json::parse(j.stdoutText);
    EXPECT_EQ(j.status, c.kind == nullptr ? 0 : 1);
    EXPECT_EQ(doc["ok"], c.kind == nullptr);
    if (c.kind != nullptr) {
      EXPECT_EQ(doc["error"]["kind"], c.kind) << doc.dump();
    } else {
      EXPECT_EQ(doc["result"], json({{"n", 1}}));
    }
  }
  // Reject carries the same code and message as ErrParam, with the given text as detail; text mode
  // shows just that detail behind the error prefix.
  Outcome refused = runLeaf({"thing", "make", "-o", "json"}, [] { out::Reject("名称格式不正确"); });
  EXPECT_EQ(json::parse(refused.stdoutText)["error"],
            json({{"kind", "invalid"}, {"code", 1012}, {"message", "参数错误"}, {"detail", "名称格式不正确"}}));
  Outcome text = runLeaf({"thing", "make"}, [] { out::Reject("名称格式不正确"); });
  EXPECT_EQ(text.stdoutText, "错误: 名称格式不正确\n");
}

// A missing record is told by the error's kind, never by its wording.
TEST(Output, NotFoundIsJudgedFromTheKind) {
  using vopa::verror::Kind;
  const struct {
    const char* what;
    Error e;
    const char* kind;
  } cases[] = {
      {"not found, other words", vopa::verror::ErrParam.WrapMsg("no such row").As(Kind::NotFound), "not_found"},
      {"not found inside a detail", vopa::verror::ErrParam.WrapMsg("x").As(Kind::NotFound).WrapMsg("y"), "not_found"},
      {"the word, another kind", vopa::verror::ErrCommandExec.WrapMsg("设备 /dev/sdz 不存在"), "tool"},
      {"the word in a cause", vopa::verror::ErrUnknown.Wrap(Error::Plain("目录 /x 不存在")), "internal"},
  };
  // The second row shows that wrapping again keeps the kind. The last two contain the Chinese
  // words for "does not exist" and still keep their own kinds, so matching on text would fail
  // here.
  for (const auto& c : cases) {
    Outcome j = runLeaf({"thing", "make", "-o", "json"}, [&] { out::ReportError("删除失败", c.e); });
    EXPECT_EQ(json::parse(j.stdoutText)["error"]["kind"], c.kind) << c.what;
  }
}

TEST(Output, ParamsEchoTheGivenFlagsButNoSecret) {
  // Params are keyed by the long flag name with dashes turned into underscores, and keep their
  // types: --item-count 7 becomes the number 7 under item_count. The quote in the name checks
  // escaping.
  Outcome r = runLeaf({"-o", "json", "thing", "make", "-n", "a\"b", "-p", "hunter2", "--item-count", "7", "--from-stdin"},
                  [] { out::Ok(""); });
  EXPECT_EQ(json::parse(r.stdoutText)["params"], json({{"name", "a\"b"}, {"item_count", 7}, {"from_stdin", true}}));
  // The comparison above covers params alone; this one makes sure the password appears nowhere
  // else in the output either.
  EXPECT_EQ(r.stdoutText.find("hunter2"), std::string::npos);
  // Bytes that are not UTF-8 are replaced, never a broken document.
  Outcome bad = runLeaf({"-o", "json", "thing", "make"}, [] { out::Ok("", {{"s", std::string("\xff")}}); });
  // nlohmann's dump throws on invalid UTF-8 by default, so the lone 0xff byte would give no
  // document unless the module asks for replacement.
  EXPECT_TRUE(json::accept(bad.stdoutText)) << bad.stdoutText;
}

TEST(Output, ProcessFailureHoldsInBothModes) {
  for (const char* format : {"text", "json"}) {
    // Text mode is the telling case: a marked failure alone exits 0 there, so the 1 comes from
    // FailProcess. The earlier Ok does not hold it back.
    Outcome r = runLeaf({"thing", "make", "-o", format}, [] {
      out::Ok("", {});
      out::MarkFailed(Error::Plain("1 项重建失败"));
      out::FailProcess();
    });
    EXPECT_EQ(r.status, 1) << format;
  }
}

// A signal decides the exit status in JSON mode whatever the document says:
// undone (a failure) or finished before it came (a success).
TEST(Output, AnInterruptedCommandExitsWithItsSignal) {
  const auto stopped = vopa::verror::ErrCommandExec.Wrap(Error::Plain("interrupted: Interrupt"));
  const struct {
    const char* what;
    int signal;
    std::function<void()> body;
    bool ok;
  } cases[] = {
      {"undone", 2, [&] { out::ReportError("删除失败", stopped); }, false},
      {"finished first", 15, [] { out::Ok("done\n", {{"n", 1}}); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Raised before runLeaf and still seen inside it, so the reset there does not clear the
    // signal; both modes run under the same one.
    vopa::utils::RaiseInterruptForTest(c.signal);
    Outcome j = runLeaf({"thing", "make", "-o", "json"}, c.body);
    Outcome text = runLeaf({"thing", "make"}, c.body);
    // Cleared before the document is parsed, because a parse that throws would otherwise leave the
    // signal set for later tests.
    vopa::utils::ClearInterruptForTest();
    json doc = json::parse(j.stdoutText);
    // Signal 2 gives 130 and signal 15 gives 143, the latter even though its document says ok.
    EXPECT_EQ(j.status, 128 + c.signal);
    EXPECT_EQ(doc["ok"], c.ok) << doc.dump();
    if (!c.ok) { EXPECT_EQ(doc["error"]["kind"], "tool") << doc.dump(); }
    EXPECT_EQ(text.status, 0);  // text mode: main adds the signal, as before
  }
}

// Whether the words ask for JSON, read before the command tree exists.
TEST(Output, JsonAskedReadsTheFormatFlagAnywhere) {
  const struct {
    std::vector<std::string> words;
    bool json;
  } cases[] = {
      {{"-o", "json", "volume", "get"}, true},
      {{"volume", "get", "--output", "json"}, true},
      {{"volume", "get", "--output=json"}, true},
      {{"-ojson", "host", "get"}, true},
      {{"-o", "json", "host", "get", "-o", "text"}, false},  // the last one counts
      {{"volume", "get"}, false},
      {{"volume", "get", "--", "-o", "json"}, false},
      {{"volume", "get", "-o"}, false},
  };
  // Takes the words in command-line order, unlike the reversed vector runLeaf passes to CLI11. A
  // trailing "-o" without a value counts as not asking, and words after "--" are not read as
  // flags.
  for (const auto& c : cases) EXPECT_EQ(out::JsonAsked(c.words), c.json) << testing::PrintToString(c.words);
}

// A failure before any command ran is a document in JSON mode only.
TEST(Output, FailCommandIsAnInvalidDocument) {
  // No leaf is begun in this test, which is why the expected document has empty params and takes
  // its command name from FailCommand.
  out::ResetForTest();
  ::testing::internal::CaptureStdout();
  out::FailCommand("volume", vopa::verror::ErrParam.WrapMsg("x"));
  EXPECT_EQ(out::Finish(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  out::SelectJson();
  ::testing::internal::CaptureStdout();
  // A plain error is internal by default, yet the document expected here says invalid. The failure
  // reported in text mode above does not carry over, although nothing is reset in between.
  out::FailCommand("volume", Error::Plain("加载配置失败").WrapMsg("toml: x"));
  EXPECT_EQ(out::Finish(), 1);
  EXPECT_EQ(json::parse(::testing::internal::GetCapturedStdout()),
            json::parse(R"({"command":"volume","params":{},"ok":false,"error":{"kind":"invalid","code":null,
                            "message":"加载配置失败","detail":"toml: x"}})"));
  out::ResetForTest();
}

// A result given both ways is made only the way asked for (a document may
// read a disk); what only one form shows or refuses stays in that form.
TEST(Output, EachFormMakesAndShowsOnlyItsOwn) {
  const struct {
    const char* what;
    // `made` records which of the two forms was actually built, so a row can fail for building the
    // wrong one even when the output is right.
    std::function<void(std::vector<std::string>&)> body;
    std::string text;  // standard output in text mode
    json result;       // "result" in JSON mode (null: none)
    json warnings;     // "warnings" in JSON mode (null: none)
    bool jsonOk;
  } cases[] = {
      {"rendered",
       [](std::vector<std::string>& made) {
         out::Ok({.text = [&] { made.push_back("text"); return std::string("made\n"); },
                  .json = [&] { made.push_back("json"); return out::Json{{"n", 1}}; }});
       },
       "made\n", {{"n", 1}}, nullptr, true},
      {"document before a change",
       [](std::vector<std::string>& made) {
         // The callback runs in JSON mode only, and before Ok reports; a real command can thus
         // describe a record while it still exists.
         out::Json gone = out::DocumentBefore([&] { made.push_back("json"); return out::Json{{"name", "v"}}; });
         out::Ok("gone\n", gone);
       },
       "gone\n", {{"name", "v"}}, nullptr, true},
      {"warning the text already carries",
       [](std::vector<std::string>&) {
         out::Ok("done\n警告: plain\n");
         // Adds to the document's warnings alone; the exact text comparison would catch the
         // warning being printed a second time.
         out::WarnInDocument("plain");
       },
       "done\n警告: plain\n", json::object(), json::array({"plain"}), true},
      {"refused in text only",
       [](std::vector<std::string>&) {
         // Returns false in JSON mode, so Ok goes on to supply the result; true means the refusal
         // was printed and the command should stop.
         if (!out::RejectText("not as a table")) out::Ok("", {{"n", 2}});
       },
       "错误: not as a table\n", {{"n", 2}}, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> made;
    Outcome text = runLeaf({"thing", "make"}, [&] { c.body(made); });
    EXPECT_EQ(text.stdoutText, c.text);
    EXPECT_EQ(std::count(made.begin(), made.end(), "json"), 0);
    // Both runs share `made`, so the text run's entry has to go before the JSON run is checked for
    // "text".
    made.clear();
    Outcome j = runLeaf({"thing", "make", "-o", "json"}, [&] { c.body(made); });
    EXPECT_EQ(std::count(made.begin(), made.end(), "text"), 0);
    json doc = json::parse(j.stdoutText);
    EXPECT_EQ(doc["ok"], c.jsonOk);
    EXPECT_EQ(doc["result"], c.result) << doc.dump();
    EXPECT_EQ(doc.contains("warnings") ? doc["warnings"] : json(nullptr), c.warnings);
  }
}
