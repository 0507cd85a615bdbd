/*
 * Turns records into JSON objects, and lists of them into listings that can be told as a table or
 * as JSON. A listing function only returns two closures; out::Ok later calls the one that fits the
 * output mode. The closures hold the rows by reference, so the caller's vector must stay alive
 * until then. The JSON closures build their lists with the same functions that render a single
 * record.
 */
#include "cmd/render.h"

#include "cmd/handler.h"
#include "utils/digest.h"
#include "vdisk/algorithm.h"

namespace vopa::cmd::render {
namespace {

// Tests whether a value is there, not what it is: LUN 0 stays 0 and only an absent one becomes
// null.
out::Json orNull(const std::optional<int64_t>& v) { return v ? out::Json(*v) : out::Json(nullptr); }
out::Json orNull(const std::optional<std::string>& v) { return v ? out::Json(*v) : out::Json(nullptr); }
// Here empty means absent, unlike the optional overload above, which keeps an empty string that is
// present.
out::Json orNull(const std::string& v) { return v.empty() ? out::Json(nullptr) : out::Json(v); }

}  // namespace

out::Json Volume(const vdisk::EncryptedVolume& v) {
  // Rows of older releases have only the cipher.
  const std::string algorithm = v.AlgorithmName.empty() ? vdisk::AlgorithmName(v.Algorithm) : v.AlgorithmName;
  // The disk is asked on each call, and a failed read costs only the one field. A sector counts as
  // 512 bytes: 2097152 of them give 1073741824, which is 1 GiB.
  auto sectors = vdisk::getDeviceSize(v.Device);
  return {{"name", v.VolumeName},
          {"lun", v.LUN},
          {"device", v.Device},
          {"algorithm", algorithm},
          {"cipher", v.Algorithm},
          {"size_gb", v.Size},
          {"size_bytes", sectors ? out::Json(*sectors * 512) : out::Json(nullptr)}};
}

// Uses up the rows: either closure leaves the caller's vector empty, so running one a second time
// would show no volumes.
out::Rendered Volumes(std::vector<vdisk::EncryptedVolume>& volumes) {
  using Rows = std::vector<vdisk::EncryptedVolume>;
  return {
      .text =
          [&volumes] {
            std::vector<std::vector<std::string>> rows;
            rows.reserve(volumes.size());
            for (auto& v : volumes) {
              auto& row = rows.emplace_back();
              row.reserve(6);
              row.push_back(std::move(v.VolumeName));
              row.push_back(std::to_string(v.LUN));
              row.push_back(std::move(v.Device));
              row.push_back(vdisk::DisplayCipher(v.Algorithm));
              row.push_back("****");  // the key itself is never shown
              row.push_back(std::to_string(v.Size));
            }
            // Keys leave memory before the table is drawn; the renderer reuses it.
            Rows().swap(volumes);
            return TableText("加密卷列表", "没有找到加密卷", {"加密卷名", "LUN号", "物理卷", "算法", "密钥", "大小(GB)"},
                             rows);
          },
      .json =
          [&volumes] {
            out::Json list = out::Json::array();
            for (const auto& v : volumes) list.push_back(Volume(v));
            // The temporary takes the rows and frees them with their storage at the end of this
            // statement, where clear() would keep the capacity. The list holds its own copies by
            // now.
            Rows().swap(volumes);
            return out::Json{{"volumes", std::move(list)}};
          },
  };
}

out::Json Host(const vdisk::HostRecord& h) {
  // Decides both fields below: without CHAP the username is null even if the record holds one.
  const bool chap = h.chap();
  return {{"name", h.Hostname},
          {"iqn", h.IQN},
          {"chap", chap},
          {"chap_username", chap ? out::Json(h.ChapUsername) : out::Json(nullptr)},
          {"target", h.Target}};
}

out::Rendered Hosts(const std::vector<vdisk::HostRecord>& hosts) {
  return {
      .text =
          [&hosts] {
            std::vector<std::vector<std::string>> rows;
            rows.reserve(hosts.size());
            for (const auto& h : hosts) {
              const bool chap = h.chap();
              rows.push_back({h.Hostname, h.IQN, chap ? h.ChapUsername : "未配置",
                              chap ? utils::Md5Hex(h.ChapPassword.view()) : "未配置"});
            }
            return TableText("主机列表", "没有找到主机", {"主机名", "IQN", "CHAP账号", "CHAP密码"}, rows);
          },
      .json =
          [&hosts] {
            out::Json list = out::Json::array();
            for (const auto& h : hosts) list.push_back(Host(h));
            return out::Json{{"hosts", std::move(list)}};
          },
  };
}

out::Json Mapping(const vdisk::MappingRecord& m) {
  return {{"volume", m.VolumeName}, {"host", m.Hostname}, {"lun", orNull(m.MappedLUN)}, {"target", orNull(m.Target)}};
}

out::Rendered Mappings(const std::vector<vdisk::MappingRecord>& mappings, const std::string& host,
                       const std::string& volume) {
  // The filters drop no rows here; the JSON form just echoes them and the table leaves them out.
  // They are copied into the closure, so only the rows must outlive this call.
  return {
      .text =
          [&mappings] {
            std::vector<std::vector<std::string>> rows;
            rows.reserve(mappings.size());
            for (const auto& m : mappings) rows.push_back({m.VolumeName, m.Hostname});
            return TableText("映射列表", "", {"加密卷名", "主机名"}, rows);
          },
      .json =
          [&mappings, host, volume] {
            out::Json list = out::Json::array();
            for (const auto& m : mappings) list.push_back(Mapping(m));
            // The filters as applied, null when not given.
            return out::Json{{"filter", {{"host", orNull(host)}, {"volume", orNull(volume)}}},
                             {"mappings", std::move(list)}};
          },
  };
}

}  // namespace vopa::cmd::render
