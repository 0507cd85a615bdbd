#include "verror/error.h"

namespace vopa::verror {

std::string Error::text() const {
  if (err_) return message_ + "," + err_->text();
  if (wapMessage_.empty()) return message_;
  return message_ + "," + wapMessage_;
}

Error Error::Warp(const Error& cause) const {
  Error e;
  e.code_ = code_;
  e.message_ = message_;
  e.err_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::WarpMsg(std::string detail) const {
  Error e;
  e.code_ = code_;
  e.message_ = message_;
  e.wapMessage_ = std::move(detail);
  return e;
}

Error& Error::UnWarp() {
  err_.reset();
  return *this;
}

Error NewError(int code, std::string message) { return Error(code, std::move(message)); }

}  // namespace vopa::verror
