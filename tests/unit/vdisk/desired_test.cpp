// The desired-state file and the secrets file: what is taken, what is
// refused (and where the refusal points), and that a written state reads
// back as itself.
#include <gtest/gtest.h>

#include "vdisk/desired.h"

using namespace vopa;
using namespace vopa::vdisk;

namespace {

// Gives an empty string for a success, so that error() is read only when there is an error.
std::string text(const Result<DesiredState>& r) { return r ? "" : r.error().text(); }

// Feeds the same state through one parser in block and flow YAML and in JSON, and expects equal
// results from both inputs.
TEST(DesiredState, TakesYamlAndJsonAlike) {
  const char* yaml = R"(# comment
volumes:
  - name: vol1
    device: /dev/sdb
    algorithm: fenu-cbc
  - {name: no, device: /dev/sdc}
hosts:
  - {name: web1, iqn: "iqn.2024-01.com.example:web1"}
  - {name: db1, iqn: iqn.2024-01.com.example:db1, chap_username: dbchap1}
mappings:
  - {volume: vol1, host: web1}
)";
  const char* json = R"({"volumes": [{"name": "vol1", "device": "/dev/sdb", "algorithm": "fenu-cbc"},
                                     {"name": "no", "device": "/dev/sdc"}],
                         "hosts": [{"name": "web1", "iqn": "iqn.2024-01.com.example:web1"},
                                   {"name": "db1", "iqn": "iqn.2024-01.com.example:db1", "chap_username": "dbchap1"}],
                         "mappings": [{"volume": "vol1", "host": "web1"}]})";
  for (const char* in : {yaml, json}) {
    auto s = ParseDesiredState(in);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_EQ(s->volumes.size(), 2u);
    EXPECT_EQ(s->volumes[0].algorithm, "fenu-cbc");
    // A plain `no` is a name, not YAML 1.1's false.
    EXPECT_EQ(s->volumes[1].name, "no");
    // An optional key left out reads as an empty string, here and for chapUser below; it is not an
    // error.
    EXPECT_EQ(s->volumes[1].algorithm, "");
    ASSERT_EQ(s->hosts.size(), 2u);
    EXPECT_EQ(s->hosts[0].chapUser, "");
    EXPECT_EQ(s->hosts[1].chapUser, "dbchap1");
    ASSERT_EQ(s->mappings.size(), 1u);
    EXPECT_EQ(s->mappings[0].host, "web1");
    // Written back, it reads as itself.
    auto again = ParseDesiredState(DesiredStateYaml(*s));
    ASSERT_TRUE(again) << again.error().text() << DesiredStateYaml(*s);
    // Compares the two written forms, so a value lost or changed on the way through the parser
    // would show as a difference in the text.
    EXPECT_EQ(DesiredStateYaml(*again), DesiredStateYaml(*s));
  }
  // A key with no value, such as hosts here, counts as an empty list just like [].
  auto none = ParseDesiredState("volumes: []\nhosts:\nmappings: []\n");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->volumes.empty() && none->hosts.empty() && none->mappings.empty());
  // An empty state must still be written as something the parser takes, since a file with no
  // content at all is refused.
  EXPECT_TRUE(ParseDesiredState(DesiredStateYaml({})));
}

TEST(DesiredState, RefusesWhatItCannotTakeAndSaysWhere) {
  // Each says is a fragment of the refusal. List entries are located by an index from zero, as in
  // volumes[0], while syntax errors give a line number. Duplicates are caught by meaning as well
  // as by key: two volumes may not share a device, and one volume may not be mapped to two hosts.
  struct Case {
    const char* in;
    const char* says;
  } cases[] = {
      {"", "文件为空"},
      {"volumes: [\n", "第 2 行"},
      {"- a\n- b\n", "文件 应为映射"},
      {"volume: []\n", "未知的键 volume"},
      {"volumes: {name: vol1}\n", "volumes 应为列表"},
      {"volumes:\n  - {name: vol1}\n", "volumes[0] 缺少 device"},
      {"volumes:\n  - {name: vol1, device: /dev/sdb, size: 3}\n", "volumes[0] 中未知的键 size"},
      {"hosts:\n  - {name: [a], iqn: x}\n", "hosts[0].name 应为文本"},
      {"hosts:\n  - {name: a, name: b, iqn: x}\n", "hosts[0].name 重复"},
      {"volumes: []\nvolumes: []\n", "文件.volumes 重复"},
      {"volumes:\n  - {name: v1, device: /dev/sdb}\n  - {name: v1, device: /dev/sdc}\n", "加密卷 v1 出现多次"},
      {"volumes:\n  - {name: v1, device: /dev/sdb}\n  - {name: v2, device: /dev/sdb}\n", "设备 /dev/sdb 出现多次"},
      {"hosts:\n  - {name: h1, iqn: a}\n  - {name: h1, iqn: b}\n", "主机 h1 出现多次"},
      {"mappings:\n  - {volume: v, host: a}\n  - {volume: v, host: b}\n", "加密卷 v 的映射出现多次"},
      {"volumes: []\n---\nhosts: []\n", "只能包含一个文档"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDesiredState(c.in);
    ASSERT_FALSE(r);
    // Whether the fault lies in the syntax, the shape or the content, the error kind is the same,
    // so callers can tell a bad file from other failures.
    EXPECT_TRUE(r.error().is(verror::Kind::Invalid));
    EXPECT_NE(text(r).find(c.says), std::string::npos) << text(r);
  }
}

TEST(Secrets, ReadsHostPasswordLinesAndNamesOnlyTheLineOfAMistake) {
  // One input covers the accepted forms: a comment line, a blank line, a space before the colon, a
  // CRLF ending, a comment after the value, and both kinds of quotes, which are not part of the
  // password.
  auto s = ParseSecrets(utils::Secret("# passwords\n\ndb1: Db1ChapSecret42\nweb1 : \"Web1Secret1234\"  # quoted\r\nx.y-z: 'abcDEF123456'\n"));
  ASSERT_TRUE(s) << s.error().text();
  // The comment and the blank line add no entry, leaving db1, web1 and x.y-z.
  ASSERT_EQ(s->size(), 3u);
  EXPECT_EQ(s->at("db1"), "Db1ChapSecret42");
  EXPECT_EQ(s->at("web1"), "Web1Secret1234");
  EXPECT_EQ(s->at("x.y-z"), "abcDEF123456");

  // Lines are counted from 1, so the bad second line is reported as 第 2 行 although the first was
  // read without trouble. A repeated host is refused by its name instead of one password replacing
  // the other.
  struct Case {
    const char* in;
    const char* says;
  } cases[] = {
      {"db1 Db1ChapSecret42\n", "第 1 行"},
      {"ok: a\ndb1: two words here\n", "第 2 行"},
      {"db1: a\ndb1: b\n", "主机 db1 出现多次"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseSecrets(utils::Secret(c.in));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.says), std::string::npos) << r.error().text();
    // The refusal never quotes the line: it may hold a password.
    EXPECT_EQ(r.error().text().find("Secret42"), std::string::npos);
    // This word comes from the second input and Secret42 from the first; both checks run on every
    // case.
    EXPECT_EQ(r.error().text().find("words"), std::string::npos);
  }
}

}  // namespace
