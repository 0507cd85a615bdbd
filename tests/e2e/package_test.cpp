// The Debian package and the bash completion, as an appliance builder and an
// operator get them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "sandbox.h"

using vopa::e2e::Result;
using vopa::e2e::spawn;
namespace fs = std::filesystem;

namespace {

const fs::path kBuildDir = fs::path(VOPA_BINARY).parent_path();

Result run(const std::vector<std::string>& argv) { return spawn(argv, "", std::chrono::seconds(60)); }

// The package cpack left in the build folder.
fs::path builtDeb() {
  for (const auto& e : fs::directory_iterator(kBuildDir))
    if (e.path().filename().string().starts_with("vopa_") && e.path().extension() == ".deb") return e.path();
  return {};
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Package names of a relationship field ("a (>= 1), b | c" -> a b c).
std::set<std::string> packageNames(const std::string& field) {
  std::set<std::string> names;
  std::string word;
  bool inVersion = false;
  for (char c : field + ",") {
    if (c == '(') inVersion = true;
    if (c == ')') inVersion = false;
    if (inVersion || c == ' ' || c == '\n' || c == ',' || c == '|' || c == ')') {
      if (!word.empty()) names.insert(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return names;
}

// COMPREPLY of the generated completion for the words typed so far.
std::string complete(const std::string& line) {
  const std::string script = "source '" + (kBuildDir / "vopa.bash").string() +
                             "'; COMP_WORDS=(" + line + "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); "
                             "[[ '" + line + "' == *' ' ]] && { COMP_WORDS+=(''); COMP_CWORD=$((COMP_CWORD+1)); }; "
                             "_vopa; echo \"${COMPREPLY[*]}\"";
  return run({"bash", "-c", script}).out;
}

}  // namespace

TEST(Package, InstallsIntoAScratchRootAndRuns) {
  const fs::path deb = builtDeb();
  ASSERT_FALSE(deb.empty()) << "no vopa_<version>_amd64.deb in " << kBuildDir << " (run cpack in the build directory)";
  EXPECT_EQ(deb.filename().string(), "vopa_1.0.0_amd64.deb");

  char tmpl[] = "/tmp/vopa-deb-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ASSERT_EQ(run({"dpkg", "-x", deb, root}).status, 0);
  EXPECT_TRUE(fs::exists(root / "usr/sbin/vopa"));
  EXPECT_TRUE(fs::exists(root / "usr/share/bash-completion/completions/vopa"));
  // The manual page, compressed as Debian wants it (no name, no time stamp).
  const fs::path man = root / "usr/share/man/man8/vopa.8.gz";
  ASSERT_TRUE(fs::exists(man));
  Result header = run({"bash", "-c", "head -c 10 '" + man.string() + "' | od -An -tx1"});
  EXPECT_EQ(header.out, " 1f 8b 08 00 00 00 00 00 02 03\n");  // no name, mtime 0, maximum compression
  Result page = spawn({"man", "-l", man.string()}, "", std::chrono::seconds(30), {"MANWIDTH=100", "LC_ALL=C.UTF-8"});
  EXPECT_NE(page.out.find("vopa - administration command line"), std::string::npos) << page.out.substr(0, 300);
  ASSERT_TRUE(fs::exists(root / "etc/tarvo/tarvo.toml"));

  // The shipped example configuration is valid and sets nothing by default.
  Result v = spawn({"env", "VOPA_CONFIG=" + (root / "etc/tarvo/tarvo.toml").string(), (root / "usr/sbin/vopa").string(),
                    "-v"},
                   "", std::chrono::seconds(10));
  EXPECT_EQ(v.out, "vopa.version: v1.0.0-3\n") << v.err;

  // Every shared library the installed binary loads comes from a package the
  // metadata depends on (third-party libraries are linked in; glibc is not).
  Result depends = run({"dpkg-deb", "-f", deb, "Depends"});
  Result owners = run({"bash", "-c",
                       "ldd '" + (root / "usr/sbin/vopa").string() +
                           "' | awk '/=> \\// {print $3}' | while read -r l; do "
                           "dpkg -S \"$l\" 2>/dev/null || dpkg -S \"$(readlink -f \"$l\")\"; done | "
                           "cut -d: -f1 | sort -u"});
  ASSERT_EQ(owners.status, 0) << owners.err;
  ASSERT_FALSE(owners.out.empty());
  std::istringstream pkgs(owners.out);
  for (std::string pkg; std::getline(pkgs, pkg);)
    EXPECT_NE(depends.out.find(pkg), std::string::npos) << pkg << " missing from Depends: " << depends.out;
  const std::set<std::string> depNames = packageNames(depends.out);
  // python3 runs the batch applier; util-linux is essential, so never listed.
  for (const char* tool : {"targetcli-fb", "dmsetup", "python3"})
    EXPECT_TRUE(depNames.contains(tool)) << tool << " missing from Depends: " << depends.out;
  EXPECT_FALSE(depNames.contains("util-linux")) << depends.out;
  EXPECT_NE(run({"dpkg-deb", "-f", deb, "Recommends"}).out.find("xfsprogs"), std::string::npos);
  // The rebuild's batch applier, where the configuration's default names it,
  // and the library it needs.
  const fs::path applier = root / "usr/lib/vopa/vopa-lio-batch";
  ASSERT_TRUE(fs::exists(applier));
  EXPECT_EQ(::access(applier.c_str(), X_OK), 0);
  EXPECT_EQ(run({"head", "-1", applier}).out, "#!/usr/bin/python3\n");
  // One file holds all of its modules (vopa checks that file's owner and
  // mode before it runs it): it runs from where it is installed.
  Result usage = run({applier.string(), "--now"});
  EXPECT_EQ(usage.status, 2) << usage.err;
  EXPECT_EQ(usage.err, "usage: vopa-lio-batch < SCRIPT\n");
  EXPECT_NE(run({"dpkg-deb", "-f", deb, "Recommends"}).out.find("python3-rtslib-fb"), std::string::npos);
  Result conf = run({"bash", "-c", "dpkg-deb --ctrl-tarfile '" + deb.string() + "' | tar -xO ./conffiles"});
  EXPECT_EQ(conf.out, "/etc/tarvo/tarvo.toml\n");
  fs::remove_all(root);
}

// Debian's own checker, with its default profile: no error and no warning.
// The only tags silenced are the deliberate choices the package's override
// file explains; a new override must be added here too.
TEST(Package, LintianReportsNoErrorOrWarning) {
  const fs::path deb = builtDeb();
  ASSERT_FALSE(deb.empty()) << "no .deb in " << kBuildDir << " (run cpack in the build directory)";
  ASSERT_EQ(run({"sh", "-c", "command -v lintian"}).status, 0) << "lintian is not installed (scripts/install-deps.sh)";
  Result r = spawn({"lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", deb}, "",
                   std::chrono::minutes(10));
  EXPECT_EQ(r.status, 0) << "lintian found errors or warnings:\n" << r.out << r.err;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(line.starts_with("E: ") || line.starts_with("W: ")) << line;
  // (An override that no longer matches is itself a warning above.)
  Result ov = run({"sh", "-c", "dpkg-deb --fsys-tarfile '" + deb.string() +
                                   "' | tar -xO ./usr/share/lintian/overrides/vopa | grep -v '^#'"});
  std::set<std::string> overridden;
  std::istringstream ovLines(ov.out);
  for (std::string line; std::getline(ovLines, line);)
    if (line.starts_with("vopa: ")) overridden.insert(line.substr(6, line.find(' ', 6) - 6));
  EXPECT_EQ(overridden, (std::set<std::string>{"hardening-no-pie", "embedded-library"})) << ov.out;
}

// What /usr/share/doc/vopa holds, and what the unit and the override file
// point at.
TEST(Package, ShipsItsDocumentationCopyrightAndOverride) {
  const fs::path deb = builtDeb();
  ASSERT_FALSE(deb.empty());
  char tmpl[] = "/tmp/vopa-deb-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ASSERT_EQ(run({"dpkg", "-x", deb, root}).status, 0);
  const fs::path doc = root / "usr/share/doc/vopa";

  // Compressed as Debian wants it, and the very text of the source tree.
  const std::pair<const char*, const char*> docs[] = {
      {"README.md.gz", "README.md"},
      {"operations.md.gz", "docs/operations.md"},
      {"benchmarks.md.gz", "docs/benchmarks.md"},
      {"automation.md.gz", "docs/automation.md"},
      {"vopa-play.yml.gz", "docs/vopa-play.yml"},
      {"vopa-play-per-object.yml.gz", "docs/vopa-play-per-object.yml"},
      {"changelog.gz", "packaging/changelog"},
  };
  for (const auto& [installed, source] : docs) {
    SCOPED_TRACE(installed);
    ASSERT_TRUE(fs::exists(doc / installed));
    EXPECT_EQ(slurp(doc / installed).substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10))
        << "not gzip -9n";
    EXPECT_EQ(run({"gzip", "-dc", doc / installed}).out, slurp(fs::path(VOPA_SOURCE_DIR) / source));
  }
  // The changelog's version is the package's.
  Result version = run({"dpkg-deb", "-f", deb, "Version"});
  EXPECT_TRUE(run({"gzip", "-dc", doc / "changelog.gz"}).out.starts_with("vopa (" + version.out.substr(0, version.out.find('\n')) + ") "));

  // Machine-readable copyright naming vopa's licence and every library the
  // executable embeds.
  const std::string copyright = slurp(doc / "copyright");
  EXPECT_TRUE(copyright.starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
  for (const char* embedded : {"sqlite3", "openssl", "re2", "libsodium", "utf8proc", "libyaml", "fmt", "tomlplusplus", "cli11",
                               "nlohmann-json", "libstdc++", "libgcc"})
    EXPECT_NE(copyright.find(std::string("embedded/") + embedded + "/"), std::string::npos) << embedded;
  EXPECT_NE(copyright.find("Files: *\nCopyright: "), std::string::npos);
  EXPECT_NE(copyright.find("License: Apache-2.0\n"), std::string::npos);

  // Every Documentation= of the unit is installed by the package.
  const std::string unit = slurp(root / "usr/lib/systemd/system/vopa-rebuild.service");
  const auto at = unit.find("\nDocumentation=");
  ASSERT_NE(at, std::string::npos);
  std::istringstream uris(unit.substr(at + 15, unit.find('\n', at + 1) - at - 15));
  int checked = 0;
  for (std::string uri; uris >> uri; ++checked) {
    if (uri.starts_with("file:")) {
      EXPECT_TRUE(fs::is_regular_file(root / uri.substr(6))) << uri;
    } else {
      ASSERT_TRUE(uri.starts_with("man:")) << uri;
      const std::string page = uri.substr(4);  // vopa(8)
      const std::string name = page.substr(0, page.find('(')), section = page.substr(page.find('(') + 1, 1);
      EXPECT_TRUE(fs::exists(root / ("usr/share/man/man" + section) / (name + "." + section + ".gz"))) << uri;
    }
  }
  EXPECT_EQ(checked, 2);

  // Each override says why, in a comment above it.
  const std::string overrides = slurp(root / "usr/share/lintian/overrides/vopa");
  ASSERT_FALSE(overrides.empty());
  std::istringstream ov(overrides);
  std::string previous;
  for (std::string line; std::getline(ov, line); previous = line) {
    if (!line.empty() && line[0] != '#') {
      EXPECT_TRUE(previous.starts_with("# ")) << "no reason given for: " << line;
    }
  }
  fs::remove_all(root);
}

// The maintainer scripts, run as dpkg runs them, against stand-ins of
// systemctl and init-system-helpers' tools that log their arguments. A
// private /run says whether systemd runs.
TEST(Package, MaintainerScriptsEnableAndStartTheUnitAsDebhelperDoes) {
  const fs::path deb = builtDeb();
  ASSERT_FALSE(deb.empty());
  char tmpl[] = "/tmp/vopa-ctl-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  ASSERT_EQ(run({"dpkg-deb", "-e", deb, dir / "ctl"}).status, 0);
  fs::create_directories(dir / "bin");
  for (const char* tool : {"systemctl", "deb-systemd-helper", "deb-systemd-invoke"}) {
    std::ofstream(dir / "bin" / tool) << "#!/bin/sh\necho \"${0##*/} $*\" >>\"$CALLS\"\n"
                                         "case \"$1 $2\" in \"--quiet was-enabled\") exit \"${WAS_ENABLED_STATUS:-0}\";; esac\n"
                                         "[ \"$1\" = start ] && exit \"${START_FAILS:-0}\"\nexit 0\n";
    fs::permissions(dir / "bin" / tool, fs::perms::owner_all);
  }
  const std::string enable = "deb-systemd-helper unmask vopa-rebuild.service\n"
                             "deb-systemd-helper --quiet was-enabled vopa-rebuild.service\n"
                             "deb-systemd-helper enable vopa-rebuild.service\n";
  const std::string start = "systemctl --system daemon-reload\ndeb-systemd-invoke start vopa-rebuild.service\n";
  struct Case {
    const char* what;
    const char* script;
    std::vector<std::string> args;
    bool systemd;
    std::vector<std::string> env;
    std::string calls;
  } cases[] = {
      {"first installation on a running system", "postinst", {"configure", ""}, true, {}, enable + start},
      {"first installation in a chroot or image build", "postinst", {"configure", ""}, false, {}, enable},
      {"installation into another root", "postinst", {"configure", ""}, true, {"DPKG_ROOT=/srv/root"}, enable},
      {"a failed rebuild leaves the unit failed, not the installation", "postinst", {"configure", ""}, true,
       {"START_FAILS=1"}, enable + start},
      {"upgrade of a disabled unit keeps it disabled", "postinst", {"configure", "1.0.0"}, true, {"WAS_ENABLED_STATUS=1"},
       "deb-systemd-helper unmask vopa-rebuild.service\n"
       "deb-systemd-helper --quiet was-enabled vopa-rebuild.service\n"
       "deb-systemd-helper update-state vopa-rebuild.service\n" + start},
      {"removal stops the unit", "prerm", {"remove"}, true, {}, "deb-systemd-invoke stop vopa-rebuild.service\n"},
      {"an upgrade does not stop it", "prerm", {"upgrade", "1.0.1"}, true, {}, ""},
      {"removal reloads systemd", "postrm", {"remove"}, true, {}, "systemctl --system daemon-reload\n"},
      {"purge forgets the unit's state", "postrm", {"purge"}, false, {}, "deb-systemd-helper purge vopa-rebuild.service\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path calls = dir / "calls";
    fs::remove(calls);
    std::string argv = (dir / "ctl" / c.script).string();
    for (const auto& a : c.args) argv += " '" + a + "'";
    // A private mount namespace: the tmpfs over /run is this run's alone.
    const std::string script = std::string("mount -t tmpfs tmpfs /run && ") +
                               (c.systemd ? "mkdir -p /run/systemd/system && " : "") + "exec " + argv;
    std::vector<std::string> env = {"PATH=" + (dir / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                    "CALLS=" + calls.string()};
    env.insert(env.end(), c.env.begin(), c.env.end());
    Result r = spawn({"unshare", "--mount", "--propagation", "private", "sh", "-c", script}, "",
                     std::chrono::seconds(30), env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(slurp(calls), c.calls);
  }
  fs::remove_all(dir);
}

TEST(Completion, OffersEveryCommandAndFlagOfTheTree) {
  EXPECT_EQ(complete("vopa "), "apply backup export host log map rebuild user volume\n");
  EXPECT_EQ(complete("vopa apply --p"), "--prune --prune-volumes\n");
  EXPECT_EQ(complete("vopa apply -f "), "\n");  // a file is expected
  EXPECT_EQ(complete("vopa rebuild --d"), "--dry-run\n");
  EXPECT_EQ(complete("vopa backup --f"), "--file\n");
  EXPECT_EQ(complete("vopa vo"), "volume\n");
  EXPECT_EQ(complete("vopa map create -"), "-h --help -o --output -H --host -v --volume\n");
  EXPECT_EQ(complete("vopa host create --hostname h1 --ch"), "--chap-username --chap-password\n");
  EXPECT_EQ(complete("vopa log get --page "), "\n");  // a value is expected, no words offered
  EXPECT_EQ(complete("vopa user "), "create delete get restore\n");
  EXPECT_EQ(complete("vopa -"), "-h --help -v --version -o --output\n");
  EXPECT_EQ(complete("vopa volume get --output "), "\n");  // the format is a value
}
