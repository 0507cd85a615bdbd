// One renderer per record kind the commands show: the JSON every document
// gives the record, and the listing both ways. Handlers hand records here
// and never ask which output is wanted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/output.h"
#include "vdisk/vdisk.h"

namespace vopa::cmd::render {

// A volume, never its key. The row keeps whole GiB only; the size in bytes
// is the disk's as it is now (a read of the disk), null when it cannot be
// read.
out::Json Volume(const vdisk::EncryptedVolume& v);
// `volume get`; the rows are emptied once the text has its table.
out::Rendered Volumes(std::vector<vdisk::EncryptedVolume>& volumes);

// A host: whether CHAP is set and the target its ACL is on, never the
// password or a digest of it.
out::Json Host(const vdisk::HostRecord& h);
// `host get`; the table shows a digest of the password.
out::Rendered Hosts(const std::vector<vdisk::HostRecord>& hosts);

// A mapping: its two names, the LUN the host sees and the target, null
// where the row they come from is not there.
out::Json Mapping(const vdisk::MappingRecord& m);
// `map get`, with the filters as given (empty: none).
out::Rendered Mappings(const std::vector<vdisk::MappingRecord>& mappings, const std::string& host,
                       const std::string& volume);

}  // namespace vopa::cmd::render
