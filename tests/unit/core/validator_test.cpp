/*
 * Checks how Validator applies rule strings to field values and how the failures become text.
 * Struct takes a type name and a list of fields, each with its value and comma-separated rules,
 * and returns an error with one entry per failed field. FormatValidationError joins those entries
 * into one line, wording each through msg. A custom rule such as hostname has to be registered
 * before Struct meets it, since an unknown rule name gives an error with no field entries.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "utils/validator.h"

using namespace vopa::utils;

namespace {

std::string msg(const FieldError& fe) {
  return CommonErrorMessage(fe, {{"hostname", "{}: 主机名格式不正确"}});
}

Validator hostValidator() {
  Validator v;
  // Fit for string fields only: std::get throws when the value holds an int64_t.
  v.RegisterValidation("hostname", [](const FieldValue& f) {
    return RE2::FullMatch(std::get<std::string>(f), "^[a-zA-Z0-9._-]+$");
  });
  return v;
}

}  // namespace

TEST(Validator, FieldFailuresInDeclarationOrderFirstRuleOnly) {
  Validator v = hostValidator();
  auto err = v.Struct("CreateHostParams", {{"Hostname", std::string("ab"), "required,hostname,min=3,max=12"},
                                           {"InitiatorName", std::string(""), "required"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(FormatValidationError(err, msg), "Hostname: 长度不能小于3; InitiatorName: 该字段为必填项");
  // A value failing both the pattern and a length rule reports the pattern.
  err = v.Struct("R", {{"Hostname", std::string("a b c d e f g h"), "required,hostname,min=3,max=12"}});
  // The value has 15 characters, over max=12, but hostname stands earlier in the rule string and a
  // field stops at its first failure.
  EXPECT_EQ(FormatValidationError(err, msg), "Hostname: 主机名格式不正确");
}

TEST(Validator, RuleTable) {
  Validator v = hostValidator();
  // gt and lt exclude their bound: 1073741824 fails lt=1073741824 while 1073741823 passes.
  // omitempty lets an empty string skip min=1.
  struct Case {
    FieldValue value;
    const char* rules;
    const char* wantTag;  // "" = passes
  } cases[] = {
      {std::string(""), "required", "required"},
      {int64_t{0}, "required", "required"},
      {int64_t{5}, "required", ""},
      {std::string(""), "omitempty,min=1,max=3", ""},
      {std::string("abcd"), "omitempty,min=1,max=3", "max"},
      {std::string("加密卷"), "min=3,max=3", ""},  // characters, not bytes
      {std::string("ab"), "min=3", "min"},
      {int64_t{-1}, "required,gt=0,lt=1073741824", "gt"},
      {int64_t{1073741824}, "required,gt=0,lt=1073741824", "lt"},
      {int64_t{1073741823}, "required,gt=0,lt=1073741824", ""},
      {std::string("b"), "oneof=a b", ""},
      {std::string("c"), "oneof=a b", "oneof"},
  };
  for (const auto& c : cases) {
    auto err = v.Struct("R", {{"F", c.value, c.rules}});
    if (std::string(c.wantTag).empty()) {
      EXPECT_FALSE(err) << c.rules;
    } else {
      ASSERT_TRUE(err) << c.rules;
      ASSERT_EQ(err->fields.size(), 1u);
      EXPECT_EQ(err->fields[0].tag, c.wantTag) << c.rules;
    }
  }
}

TEST(Validator, MessagesForCommonAndOtherTags) {
  // gt has no wording of its own, so the message falls back to the tag name and drops the
  // parameter 0.
  EXPECT_EQ(msg({"R", "Quota", "gt", "0"}), "Quota: 验证失败（gt）");
  EXPECT_EQ(msg({"R", "Name", "max", "50"}), "Name: 长度不能大于50");
  EXPECT_EQ(msg({"R", "Hostname", "hostname", ""}), "Hostname: 主机名格式不正确");
}

TEST(Validator, OwnTextAndNonFieldErrors) {
  Validator v;
  auto err = v.Struct("GetMappingParams", {{"Hostname", std::string(256, 'h'), "omitempty,min=1,max=255"},
                                           {"VolumeName", std::string(300, 'v'), "omitempty,min=1,max=255"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(),
            "Key: 'GetMappingParams.Hostname' Error:Field validation for 'Hostname' failed on the 'max' tag\n"
            "Key: 'GetMappingParams.VolumeName' Error:Field validation for 'VolumeName' failed on the 'max' tag");
  // A mistake in the rules is no field failure: fields stays empty and the formatter returns the
  // text in other unchanged.
  auto bad = v.Struct("R", {{"F", std::string("x"), "nosuchrule"}});
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->fields.empty());
  EXPECT_EQ(FormatValidationError(bad, msg), bad->other);
  EXPECT_EQ(FormatValidationError(std::nullopt, msg), "");
}
