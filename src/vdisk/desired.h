// An appliance's desired state as an operator writes it down: the volumes
// (name, disk, algorithm), the hosts (name, IQN, CHAP user) and the
// mappings (volume, host). Read from YAML (JSON is a subset of it), written
// back in the same form; no key or password ever goes into such a file: the
// CHAP passwords of new hosts come from a separate, owner-only file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/secret.h"
#include "verror/error.h"

namespace vopa::vdisk {

struct DesiredVolume {
  std::string name;
  std::string device;
  std::string algorithm;  // empty: the configured default
};

struct DesiredHost {
  std::string name;
  std::string iqn;
  std::string chapUser;  // empty: no CHAP
};

struct DesiredMapping {
  std::string volume;
  std::string host;
};

struct DesiredState {
  std::vector<DesiredVolume> volumes;
  std::vector<DesiredHost> hosts;
  std::vector<DesiredMapping> mappings;
};

// The file's text as YAML 1.1 (a JSON document reads the same). Only the
// shape is checked here: known keys, text values, each name once; the values
// themselves are judged by the commands' own rules. Errors are kind invalid
// and name the place ("hosts[2].iqn").
Result<DesiredState> ParseDesiredState(std::string_view text);

// The state as a file ParseDesiredState reads back to the same state; every
// value quoted, so no YAML reader takes a name for a number or a boolean.
std::string DesiredStateYaml(const DesiredState& state);

// CHAP passwords by host name, from a flat mapping "host: password", one a
// line ('#' comments and blank lines allowed), read straight into wiped
// memory: no parser keeps a copy. Errors name the line, never its text.
Result<std::map<std::string, utils::Secret>> ParseSecrets(const utils::Secret& text);

}  // namespace vopa::vdisk
