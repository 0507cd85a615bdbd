// Application error values: a code with its fixed message, plus an optional
// wrapped cause or detail text, and the kind of failure it is. Errors travel
// as values, never as exceptions.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vopa::verror {

// What went wrong, for a caller that reacts to it; set where the error is
// made, never read back from the text (the codes are too coarse: most
// refusals share 1012).
enum class Kind {
  Internal,  // the program's own failure: database, file system, ...
  NotFound,  // the record or device asked for is not there
  Exists,    // the very object asked for is already there
  Conflict,  // another object holds the name, device or IQN
  InUse,     // refused because something depends on it (mappings, CHAP)
  Invalid,   // a parameter was refused
  Busy,      // a lock (appliance, target shell) is held by someone else
  Tool,      // an outside program failed
};
// "not_found", "in_use", ...: one word per kind, for documents.
std::string_view KindName(Kind k);

class Error {
 public:
  Error() = default;
  Error(int code, std::string message, Kind kind = Kind::Internal)
      : code_(code), message_(std::move(message)), kind_(kind) {}

  // An error with no code whose text is just `text` (file-system, SQLite and
  // run errors that travel inside application errors).
  static Error Plain(std::string text, Kind kind = Kind::Internal) {
    Error e;
    e.message_ = std::move(text);
    e.kind_ = kind;
    return e;
  }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // The same error as another kind: `ErrParam.WrapMsg("...").As(Kind::NotFound)`.
  Error As(Kind k) const& {
    Error e = *this;
    e.kind_ = k;
    return e;
  }
  Error As(Kind k) && {
    kind_ = k;
    return std::move(*this);
  }

  std::optional<int> Code() const { return code_; }
  const std::string& Message() const { return message_; }
  const std::shared_ptr<const Error>& Err() const { return err_; }
  const std::string& WrapMessage() const { return wrapMessage_; }

  // "Message,cause" / "Message" / "Message,detail" (no space after the comma).
  std::string text() const;

  // New value with the same code, message and kind wrapping `cause`.
  Error Wrap(const Error& cause) const;
  // New value with the same code, message and kind carrying the detail `detail`.
  Error WrapMsg(std::string detail) const;
  // Clears the wrapped cause of this very value and returns it.
  Error& Unwrap();

  // Direct field access, for the rare value assembled by hand.
  void setErr(std::shared_ptr<const Error> err) { err_ = std::move(err); }
  void setWrapMessage(std::string m) { wrapMessage_ = std::move(m); }

 private:
  std::optional<int> code_;
  std::string message_;
  std::shared_ptr<const Error> err_;
  std::string wrapMessage_;
  Kind kind_ = Kind::Internal;
};

Error NewError(int code, std::string message, Kind kind = Kind::Internal);

inline const Error ErrFail{1, ""};
inline const Error ErrUnknown{1002, "出现未知错误"};
inline const Error ErrDatabaseConnect{1003, "连接数据库失败"};
inline const Error ErrParam{1012, "参数错误", Kind::Invalid};
inline const Error ErrInvalidParam{1013, "无效的参数", Kind::Invalid};
inline const Error ErrCommandExec{1015, "命令执行失败", Kind::Tool};

}  // namespace vopa::verror

namespace vopa {
template <class T>
using Result = std::expected<T, verror::Error>;
using Status = std::expected<void, verror::Error>;
using verror::Error;

inline std::unexpected<verror::Error> Fail(verror::Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<verror::Error> FailText(std::string text, verror::Kind kind = verror::Kind::Internal) {
  return std::unexpected(verror::Error::Plain(std::move(text), kind));
}
}  // namespace vopa
