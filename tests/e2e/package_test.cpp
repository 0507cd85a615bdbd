// The Debian package and the bash completion, as an appliance builder and an
// operator get them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "sandbox.h"

using vopa::e2e::Result;
using vopa::e2e::spawn;
namespace fs = std::filesystem;

namespace {

const fs::path kBuildDir = fs::path(VOPA_BINARY).parent_path();

Result run(const std::vector<std::string>& argv) { return spawn(argv, "", std::chrono::seconds(60)); }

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
  fs::path deb;
  for (const auto& e : fs::directory_iterator(kBuildDir))
    if (e.path().filename().string().starts_with("vopa_") && e.path().extension() == ".deb") deb = e.path();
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
  for (const char* tool : {"targetcli-fb", "dmsetup", "util-linux"})
    EXPECT_NE(depends.out.find(tool), std::string::npos) << tool << " missing from Depends: " << depends.out;
  EXPECT_NE(run({"dpkg-deb", "-f", deb, "Recommends"}).out.find("xfsprogs"), std::string::npos);
  // The rebuild's batch applier, where the configuration's default names it,
  // and the library it needs.
  const fs::path applier = root / "usr/lib/vopa/vopa-lio-batch";
  ASSERT_TRUE(fs::exists(applier));
  EXPECT_EQ(::access(applier.c_str(), X_OK), 0);
  EXPECT_EQ(run({"head", "-1", applier}).out, "#!/usr/bin/python3\n");
  EXPECT_NE(run({"dpkg-deb", "-f", deb, "Recommends"}).out.find("python3-rtslib-fb"), std::string::npos);
  Result conf = run({"bash", "-c", "dpkg-deb --ctrl-tarfile '" + deb.string() + "' | tar -xO ./conffiles"});
  EXPECT_EQ(conf.out, "/etc/tarvo/tarvo.toml\n");
  fs::remove_all(root);
}

TEST(Completion, OffersEveryCommandAndFlagOfTheTree) {
  EXPECT_EQ(complete("vopa "), "backup host log map rebuild user volume\n");
  EXPECT_EQ(complete("vopa rebuild --d"), "--dry-run\n");
  EXPECT_EQ(complete("vopa backup --f"), "--file\n");
  EXPECT_EQ(complete("vopa vo"), "volume\n");
  EXPECT_EQ(complete("vopa map create -"), "-h --help -o --output -H --host -v --volume\n");
  EXPECT_EQ(complete("vopa host create --hostname h1 --ch"), "--chap-username --chap-password\n");
  EXPECT_EQ(complete("vopa log get --page "), "\n");  // a value is expected, no words offered
  EXPECT_EQ(complete("vopa user "), "create delete get\n");
  EXPECT_EQ(complete("vopa -"), "-h --help -v --version -o --output\n");
  EXPECT_EQ(complete("vopa volume get --output "), "\n");  // the format is a value
}
