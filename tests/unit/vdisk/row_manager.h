// The block-volume manager with its row methods in reach: tests lay rows out
// and read them back without going through the operations.
#pragma once

#include <utility>

#include "vdisk/vdisk.h"

namespace vopa::vdisk::testing {

class RowManager : public vdiskManager {
 public:
  RowManager() = default;
  // Implicit, so that an opened manager is assigned as it is.
  RowManager(vdiskManager&& m) : vdiskManager(std::move(m)) {}  // NOLINT(google-explicit-constructor)

  using vdiskManager::checkVolExist;
  using vdiskManager::deleteHost;
  using vdiskManager::deleteMapping;
  using vdiskManager::deleteVolume;
  using vdiskManager::findHost;
  using vdiskManager::generateLUNID;
  using vdiskManager::getHost;
  using vdiskManager::getHostByIQN;
  using vdiskManager::getMappingByVolume;
  using vdiskManager::getMappingsByHost;
  using vdiskManager::getVolume;
  using vdiskManager::getVolumeByDevice;
  using vdiskManager::insertHost;
  using vdiskManager::insertMapping;
  using vdiskManager::mappedLunsOfHost;
  using vdiskManager::insertVolume;
  using vdiskManager::listHosts;
  using vdiskManager::listMappings;
  using vdiskManager::listVolumes;
  using vdiskManager::updateHost;
};

}  // namespace vopa::vdisk::testing
