// The NAS user manager with its row methods in reach: tests lay rows out and
// read them back without going through the operations.
#pragma once

#include <utility>

#include "vnas/vnas.h"

namespace vopa::vnas::testing {

class RowManager : public vnasManager {
 public:
  RowManager() = default;
  // Implicit, so that an opened manager is assigned as it is.
  RowManager(vnasManager&& m) : vnasManager(std::move(m)) {}  // NOLINT(google-explicit-constructor)

  using vnasManager::deleteUser;
  using vnasManager::generateSUID;
  using vnasManager::getUser;
  using vnasManager::getUserByName;
  using vnasManager::insertUser;
  using vnasManager::listUsers;
};

}  // namespace vopa::vnas::testing
