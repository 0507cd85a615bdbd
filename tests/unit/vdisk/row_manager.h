// The block-volume manager with its row methods in reach: tests lay rows out
// and read them back without going through the operations.
#pragma once

#include <utility>

#include "vdisk/vdisk.h"

namespace vopa::vdisk::testing {

class RowManager : public Manager {
 public:
  RowManager() = default;
  // Implicit, so that an opened manager is assigned as it is.
  RowManager(Manager&& m) : Manager(std::move(m)) {}  // NOLINT(google-explicit-constructor)

  using Manager::DB;
  using Manager::checkVolExist;
  using Manager::deleteHost;
  using Manager::deleteMapping;
  using Manager::deleteVolume;
  using Manager::findHost;
  using Manager::generateLUNID;
  using Manager::getHost;
  using Manager::getHostByIQN;
  using Manager::getMappingByVolume;
  using Manager::getMappingsByHost;
  using Manager::getVolume;
  using Manager::getVolumeByDevice;
  using Manager::insertHost;
  using Manager::insertMapping;
  using Manager::mappedLunsOfHost;
  using Manager::insertVolume;
  using Manager::listHosts;
  using Manager::listMappings;
  using Manager::listVolumes;
  using Manager::clearChap;
};

}  // namespace vopa::vdisk::testing
