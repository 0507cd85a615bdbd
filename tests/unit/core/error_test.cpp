/*
 * Pins down how an error value renders its text, carries a code and a kind, and yields new values
 * from the shared predefined ones. WrapMsg, Wrap and As return a changed copy, while setErr and
 * Unwrap act on the object they are called on. The tests share only the predefined constants, so a
 * derivation that wrote through to one of them would also upset its neighbours.
 */
#include <gtest/gtest.h>

#include "verror/error.h"

using namespace vopa::verror;

TEST(Error, TextForms) {
  EXPECT_EQ(ErrParam.text(), "参数错误");
  EXPECT_EQ(ErrParam.WrapMsg("x").text(), "参数错误,x");
  EXPECT_EQ(ErrCommandExec.Wrap(Error::Plain("exit status 1")).text(), "命令执行失败,exit status 1");
  // A nested error contributes its whole text, its own detail included, so three parts appear
  // joined by commas.
  EXPECT_EQ(ErrUnknown.Wrap(ErrParam.WrapMsg("inner")).text(), "出现未知错误,参数错误,inner");
  EXPECT_EQ(ErrFail.text(), "");
  EXPECT_EQ(NewError(7, "seven").text(), "seven");
  EXPECT_EQ(NewError(7, "seven").Code(), 7);
}

TEST(Error, DerivingLeavesPredefinedValuesAlone) {
  Error e = ErrParam.WrapMsg("detail");
  Error w = ErrParam.Wrap(Error::Plain("cause"));
  EXPECT_EQ(ErrParam.text(), "参数错误");
  EXPECT_EQ(e.Code(), 1012);
  EXPECT_EQ(w.Code(), 1012);
  // The cause is held apart from the detail message, so Wrap alone leaves the detail empty.
  EXPECT_EQ(w.WrapMessage(), "");
}

TEST(Error, WrappedCauseWinsOverDetailAndUnwrapClearsIt) {
  Error e = ErrUnknown.WrapMsg("detail");
  // The value now holds both a detail and a cause; the text shows only the cause, and the detail
  // comes back once Unwrap drops it.
  e.setErr(std::make_shared<const Error>(Error::Plain("cause")));
  EXPECT_EQ(e.text(), "出现未知错误,cause");
  e.Unwrap();
  EXPECT_EQ(e.text(), "出现未知错误,detail");
}

TEST(Error, KindOfEachMaker) {
  const struct {
    const char* what;
    Error e;
    Kind want;
  } cases[] = {
      {"parameter", ErrParam.WrapMsg("x"), Kind::Invalid},
      {"invalid parameter", ErrInvalidParam, Kind::Invalid},
      {"outside program", ErrCommandExec.WrapMsg("exit status 1"), Kind::Tool},
      {"unknown", ErrUnknown.WrapMsg("x"), Kind::Internal},
      {"database", ErrDatabaseConnect, Kind::Internal},
      {"plain text", Error::Plain("open /x: No such file or directory"), Kind::Internal},
      {"new code", NewError(7, "seven"), Kind::Internal},
      {"plain with a kind", Error::Plain("lock held", Kind::Busy), Kind::Busy},
      {"set by the maker", ErrParam.WrapMsg("加密卷 v 不存在").As(Kind::NotFound), Kind::NotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.kind(), c.want) << c.what;
  EXPECT_EQ(vopa::FailText("x", Kind::Tool).error().kind(), Kind::Tool);
  // Setting a kind on a derived value leaves the shared constant alone.
  (void)ErrParam.As(Kind::Exists);
  EXPECT_EQ(ErrParam.kind(), Kind::Invalid);
}

TEST(Error, KindNamesAreTheDocumentWords) {
  const std::pair<Kind, const char*> names[] = {
      {Kind::Exists, "exists"},   {Kind::Conflict, "conflict"}, {Kind::InUse, "in_use"}, {Kind::NotFound, "not_found"},
      {Kind::Invalid, "invalid"}, {Kind::Busy, "busy"},         {Kind::Tool, "tool"},    {Kind::Internal, "internal"},
  };
  for (const auto& [k, name] : names) EXPECT_EQ(KindName(k), name);
}

// The kind is the maker's, wherever the value travels: a detail or cause
// added to it keeps it, and a wrapper keeps its own, not its cause's.
TEST(Error, KindSurvivesWrapping) {
  const Error missing = ErrParam.WrapMsg("主机 h 不存在").As(Kind::NotFound);
  EXPECT_EQ(missing.Wrap(Error::Plain("cause")).kind(), Kind::NotFound);
  EXPECT_EQ(missing.WrapMsg("detail").kind(), Kind::NotFound);
  Error unwrapped = missing.Wrap(Error::Plain("cause"));
  // A plain cause is Internal by default, so NotFound shows that Unwrap hands back the outer error
  // and not the cause.
  EXPECT_EQ(unwrapped.Unwrap().kind(), Kind::NotFound);
  EXPECT_EQ(ErrCommandExec.Wrap(missing).kind(), Kind::Tool);
  // The cause's own kind is not lost: it can still be read through Err().
  EXPECT_EQ(ErrCommandExec.Wrap(missing).Err()->kind(), Kind::NotFound);
  // Choosing a kind changes nothing of the code or the text.
  const Error e = ErrCommandExec.Wrap(Error::Plain("exit status 1")).As(Kind::Busy);
  EXPECT_EQ(e.text(), "命令执行失败,exit status 1");
  EXPECT_EQ(e.Code(), 1015);
  EXPECT_EQ(e.kind(), Kind::Busy);
}
