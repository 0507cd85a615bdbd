// An appliance laid out as a table and made the way operators make one: the
// two targets (a first rebuild), then vopa's own commands, each of which
// must succeed.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox.h"

namespace vopa::e2e {

struct Appliance {
  struct Volume {
    std::string name;
    std::uint64_t bytes = 1ull << 30;
    std::string algorithm;  // empty: the configured default
  };
  struct Host {
    std::string name;
    std::string iqn;
    std::string chapUser;  // empty: no CHAP
    std::string chapPassword;
    bool chapRemoved = false;  // CHAP set, then taken off with deletechap
  };
  struct Mapping {
    std::string host, volume;
  };
  std::vector<Volume> volumes;  // the n-th on its own disk "d<n>"
  std::vector<Host> hosts;
  std::vector<Mapping> mappings;
};

// A command that must succeed: exit 0 and no error line.
inline void MustRun(Sandbox& sb, const std::vector<std::string>& args) {
  Result r = sb.run(args);
  ASSERT_EQ(r.status, 0) << fmt::format("{}", fmt::join(args, " ")) << "\n" << r.out << r.err;
  ASSERT_EQ(r.out.find("错误"), std::string::npos) << fmt::format("{}", fmt::join(args, " ")) << "\n" << r.out;
}

inline void Build(Sandbox& sb, const Appliance& a) {
  ASSERT_NO_FATAL_FAILURE(MustRun(sb, {"rebuild"}));
  int disk = 0;
  for (const auto& v : a.volumes) {
    std::vector<std::string> args{"volume", "create", "-n", v.name, "-v", sb.addDisk(fmt::format("d{}", ++disk), v.bytes)};
    if (!v.algorithm.empty()) args.insert(args.end(), {"-a", v.algorithm});
    ASSERT_NO_FATAL_FAILURE(MustRun(sb, args));
  }
  for (const auto& h : a.hosts) {
    std::vector<std::string> args{"host", "create", "-n", h.name, "-i", h.iqn};
    if (!h.chapUser.empty()) args.insert(args.end(), {"-u", h.chapUser, "-p", h.chapPassword});
    ASSERT_NO_FATAL_FAILURE(MustRun(sb, args));
  }
  for (const auto& h : a.hosts)
    if (h.chapRemoved) { ASSERT_NO_FATAL_FAILURE(MustRun(sb, {"host", "deletechap", "-n", h.name})); }
  for (const auto& m : a.mappings) ASSERT_NO_FATAL_FAILURE(MustRun(sb, {"map", "create", "-H", m.host, "-v", m.volume}));
}

}  // namespace vopa::e2e
