// The NAS user manager with its row methods in reach: tests lay rows out and
// read them back without going through the operations.
#pragma once

#include <utility>

#include "vnas/vnas.h"

namespace vopa::vnas::testing {

class RowManager : public Manager {
 public:
  RowManager() = default;
  // Implicit, so that an opened manager is assigned as it is.
  RowManager(Manager&& m) : Manager(std::move(m)) {}  // NOLINT(google-explicit-constructor)

  using Manager::DB;
  using Manager::deleteUser;
  using Manager::generateSUID;
  using Manager::getUser;
  using Manager::getUserByName;
  using Manager::insertUser;
  using Manager::listUsers;
};

}  // namespace vopa::vnas::testing
