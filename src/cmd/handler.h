// The shape every command handler shares: check the record, open the
// module's manager, report a failure on stdout and close the manager on
// every way out.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <utility>

#include "cmd/cli.h"
#include "utils/validator.h"
#include "verror/error.h"

namespace vopa::cmd {

// A manager opened for one handler. One that does not open is reported as
// "错误: 初始化<what>管理器失败: <error>"; the caller only tests it and returns.
// An open one is closed when the handler leaves, whichever way.
template <class M>
class ScopedManager {
 public:
  ScopedManager(Result<M> opened, std::string_view what) : m_(std::move(opened)) {
    if (!m_) Print("错误: 初始化{}管理器失败: {}\n", what, m_.error().text());
  }
  ~ScopedManager() {
    if (m_) (void)m_->Close();
  }
  ScopedManager(const ScopedManager&) = delete;
  ScopedManager& operator=(const ScopedManager&) = delete;

  explicit operator bool() const { return m_.has_value(); }
  M* operator->() { return &*m_; }
  M& operator*() { return *m_; }

 private:
  Result<M> m_;
};

// Prints "错误: <message>" for a record that failed its checks; true when it
// did, so the handler stops.
inline bool Rejected(const std::string& message) {
  if (message.empty()) return false;
  Print("错误: {}\n", message);
  return true;
}

// A text field that matches `re` as a whole.
inline bool FullMatch(const utils::FieldValue& v, const RE2& re) {
  const auto* s = std::get_if<std::string>(&v);
  return s != nullptr && RE2::FullMatch(*s, re);
}

}  // namespace vopa::cmd
