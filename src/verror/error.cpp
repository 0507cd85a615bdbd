/*
 * Turns error values into text and derives new ones through const Wrap and WrapMsg, so shared
 * constants such as ErrParam stay unchanged.
 */
#include "verror/error.h"

namespace vopa::verror {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::NotFound: return "not_found";
    case Kind::Exists: return "exists";
    case Kind::Conflict: return "conflict";
    case Kind::InUse: return "in_use";
    case Kind::Invalid: return "invalid";
    case Kind::Busy: return "busy";
    case Kind::Tool: return "tool";
    case Kind::Internal: break;
  }
  return "internal";
}

std::string Error::text() const {
  // A cause hides any detail text, and nested causes join recursively: ErrCommandExec wrapping a
  // plain "x" gives "命令执行失败,x".
  if (err_) return message_ + "," + err_->text();
  if (wrapMessage_.empty()) return message_;
  return message_ + "," + wrapMessage_;
}

Error Error::Wrap(const Error& cause) const {
  // Starting empty drops any detail or earlier cause this error carried.
  Error e;
  e.code_ = code_;
  e.message_ = message_;
  e.kind_ = kind_;
  e.err_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::WrapMsg(std::string detail) const {
  Error e;
  e.code_ = code_;
  e.message_ = message_;
  e.kind_ = kind_;
  e.wrapMessage_ = std::move(detail);
  return e;
}

Error& Error::Unwrap() {
  // Detail text set beside the cause shows in text() again.
  err_.reset();
  return *this;
}

Error NewError(int code, std::string message, Kind kind) { return Error(code, std::move(message), kind); }

}  // namespace vopa::verror
