/*
 * Keeps the raw handle `db` in step with the connection that owns it: open sets both, a move hands
 * both over and leaves the source's handle null, and Close clears the handle before the connection
 * is closed.
 */
#include "database/store.h"

#include <utility>

namespace vopa::database {

Store::Store(Store&& o) noexcept
    : db(std::exchange(o.db, nullptr)), conn_(std::move(o.conn_)), cfg_(o.cfg_), read_(std::move(o.read_)) {}

Store& Store::operator=(Store&& o) noexcept {
  if (this != &o) {
    conn_ = std::move(o.conn_);
    db = std::exchange(o.db, nullptr);
    cfg_ = o.cfg_;
    read_ = std::move(o.read_);
  }
  return *this;
}

Status Store::open(const std::string& path, const InitFunc& init, const vconfig::Config* cfg) {
  auto m = OpenConnection(path, init);
  if (!m) return Fail(m.error());
  conn_ = std::move(*m);
  db = conn_.DB();
  cfg_ = cfg;
  return {};
}

Status Store::Close() {
  db = nullptr;
  return conn_.Close();
}

Result<const vconfig::Config*> Store::config() {
  if (cfg_ != nullptr) return cfg_;
  auto read = vconfig::Load();
  if (!read) return Fail(read.error());
  // Overwrites the configuration an earlier call returned, so a pointer kept from that call now
  // sees the new contents.
  read_ = std::move(*read);
  return &*read_;
}

}  // namespace vopa::database
