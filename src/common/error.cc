/*
 * Turns error conditions into values that pair a readable text with a std::error_code. The
 * service's own conditions get a private category, while errno values use the generic one, so the
 * two kinds cannot compare equal by number alone. Wrapping rewrites the text and passes the code
 * through.
 */
#include "common/error.h"

#include <cctype>
#include <cstring>

namespace kestrova {
namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "kestrova"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::kOk: return "ok";
      case Errc::kEof: return "EOF";
      case Errc::kUnexpectedEof: return "unexpected EOF";
      case Errc::kClosed: return "use of closed network connection";
      case Errc::kInvalid: return "invalid";
      case Errc::kExitStatus: return "exit status";
      case Errc::kSignaled: return "signaled";
      case Errc::kNotFound: return "not found";
      case Errc::kMismatch: return "mismatch";
    }
    // Reached when the code holds a number that is no Errc enumerator.
    return "unknown";
  }
};

}  // namespace

// Error codes compare categories by address, so all callers must get this one static object.
const std::error_category& KestrovaCategory() {
  static const Category category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), KestrovaCategory()}; }

// Only the first "%s" is replaced, and the format is otherwise copied as is: "parse config: %s"
// around "open /x: permission denied" gives "parse config: open /x: permission denied".
Error Error::Wrap(std::string_view format) const {
  std::string out;
  auto pos = format.find("%s");
  if (pos == std::string_view::npos) {
    out.append(format).append(": ").append(text_);
  } else {
    out.append(format.substr(0, pos)).append(text_).append(format.substr(pos + 2));
  }
  return Error(std::move(out), code_);
}

std::string ErrnoMessage(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string msg = strerror_r(errnum, buf, sizeof buf);
  // The cast matters because tolower is undefined for negative char values.
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoMessage(errnum)),
               std::error_code(errnum, std::generic_category()));
}

Error SysError(std::string_view op, int errnum) {
  return Error(fmt::format("{}: {}", op, ErrnoMessage(errnum)),
               std::error_code(errnum, std::generic_category()));
}

}  // namespace kestrova
