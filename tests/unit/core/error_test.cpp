#include <gtest/gtest.h>

#include "verror/error.h"

using namespace vopa::verror;

TEST(Error, TextForms) {
  EXPECT_EQ(ErrParam.text(), "参数错误");
  EXPECT_EQ(ErrParam.WarpMsg("x").text(), "参数错误,x");
  EXPECT_EQ(ErrCommandExec.Warp(Error::Plain("exit status 1")).text(), "命令执行失败,exit status 1");
  EXPECT_EQ(ErrUnknown.Warp(ErrParam.WarpMsg("inner")).text(), "出现未知错误,参数错误,inner");
  EXPECT_EQ(ErrFail.text(), "");
  EXPECT_EQ(NewError(7, "seven").text(), "seven");
  EXPECT_EQ(NewError(7, "seven").Code(), 7);
}

TEST(Error, DerivingLeavesPredefinedValuesAlone) {
  Error e = ErrParam.WarpMsg("detail");
  Error w = ErrParam.Warp(Error::Plain("cause"));
  EXPECT_EQ(ErrParam.text(), "参数错误");
  EXPECT_EQ(e.Code(), 1012);
  EXPECT_EQ(w.Code(), 1012);
  EXPECT_EQ(w.WapMessage(), "");
}

TEST(Error, WrappedCauseWinsOverDetailAndUnWarpClearsIt) {
  Error e = ErrUnknown.WarpMsg("detail");
  e.setErr(std::make_shared<const Error>(Error::Plain("cause")));
  EXPECT_EQ(e.text(), "出现未知错误,cause");
  e.UnWarp();
  EXPECT_EQ(e.text(), "出现未知错误,detail");
}
