// The target names, initiators and secrets the rebuild's tests share.
#pragma once

#include <string>

namespace vopa::vdisk::testing::names {

inline const std::string P = "iqn.2024-01.com.example:plain-target";
inline const std::string C = "iqn.2024-01.com.example:chap-target";
inline const std::string IQN_C = "iqn.1994-05.com.example:chap1";
inline const std::string IQN_P = "iqn.1994-05.com.example:plain1";
inline const std::string KEY1 = "00112233445566778899aabbccddeeff";
inline const std::string CHAP_PW = "chapsecret123";

}  // namespace vopa::vdisk::testing::names
