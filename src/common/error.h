// Error: the value every fallible operation of the service returns.
//
// An Error carries the exact text a peer or the log sees and a
// std::error_code that callers decide on (never decide by text). Wrapping adds
// context to the text and keeps the code. Errors are plain values and are safe
// to copy between threads.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>

namespace kestrova {

// Conditions of our own that have no errno.
enum class Errc {
  kOk = 0,
  kEof = 1,            // stream ended before any byte of a read
  kUnexpectedEof = 2,  // stream ended inside a fixed-size read
  kClosed = 3,         // listener or connection closed by shutdown
  kInvalid = 4,        // malformed input (decode, parse)
  kExitStatus = 5,     // a child exited non-zero
  kSignaled = 6,       // a child was killed by a signal
  kNotFound = 7,       // a looked-up thing does not exist (task, device)
  kMismatch = 8,       // a peer answered with an unexpected type code
};

const std::error_category& KestrovaCategory();
std::error_code make_error_code(Errc e);

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, std::error_code code = make_error_code(Errc::kInvalid))
      : text_(std::move(text)), code_(code) {}
  Error(std::string text, Errc code) : text_(std::move(text)), code_(make_error_code(code)) {}

  const std::string& text() const { return text_; }
  std::error_code code() const { return code_; }

  // True when the error carries the given errno (ECONNREFUSED, ENOENT ...).
  bool Is(int errnum) const { return code_ == std::error_code(errnum, std::generic_category()) ||
                                     code_ == std::error_code(errnum, std::system_category()); }
  bool Is(Errc e) const { return code_ == make_error_code(e); }

  // Returns a copy whose text is `format` with "%s" replaced by this text,
  // e.g. Wrap("parse config: %s"). Without "%s" the text is appended after ": ".
  Error Wrap(std::string_view format) const;

 private:
  std::string text_;
  std::error_code code_ = make_error_code(Errc::kInvalid);
};

// The C library's message for errnum with its first letter lower-cased, the
// way system errors read everywhere in this service ("no such file or directory").
std::string ErrnoMessage(int errnum);

// "<op> <path>: <message>", the one place errno becomes an Error.
Error SysError(std::string_view op, std::string_view path, int errnum);
// "<op>: <message>" for calls that name no path.
Error SysError(std::string_view op, int errnum);

template <typename... Args>
Error Errorf(Errc code, fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), code);
}

}  // namespace kestrova

namespace std {
template <>
struct is_error_code_enum<kestrova::Errc> : true_type {};
}  // namespace std
