// Structured JSON-lines logger.
//
// A Logger is a cheap value: a shared core (sink, level, sampler) plus bound
// fields. Every entry is one JSON object on one line with the keys "level",
// "ts", "caller", "msg", then the bound fields, then the call's fields in call
// order, and "stacktrace" at error level. Each line reaches the sink in one
// write, so concurrent threads never interleave. Thread-safe: any number of
// threads may log through copies of one Logger.
//
// Sampling: per (level, message) and per wall-clock second, the first 100
// entries are written and after that every 100th.
//
// Passwords are never fields.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace kestrova::log {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "debug" -> debug, "info" -> info, "warn" -> warn, "error" -> error, compared
// exactly; anything else is info.
Level ParseLevel(std::string_view text);

// Binary value shown in Base64 (e.g. a one-byte message type code).
struct Bytes {
  std::string data;
};

// One key/value pair; the value keeps its JSON type.
struct Field {
  std::string key;
  std::variant<std::string, int64_t, uint64_t, bool, double, Bytes> value;
};

inline Field F(std::string key, std::string_view v) {
  return {std::move(key), std::string(v)};
}
inline Field F(std::string key, const char* v) {
  return {std::move(key), std::string(v)};
}
inline Field F(std::string key, const std::string& v) {
  return {std::move(key), v};
}
inline Field F(std::string key, bool v) { return {std::move(key), v}; }
inline Field F(std::string key, double v) { return {std::move(key), v}; }
inline Field F(std::string key, const Error& e) {
  return {std::move(key), e.text()};
}
inline Field F(std::string key, Bytes b) {
  return {std::move(key), std::move(b)};
}
// The clang-format of Debian 12 mangles requires-clauses.
// clang-format off
template <typename I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
Field F(std::string key, I v) {
  if constexpr (std::is_signed_v<I>) {
    return {std::move(key), static_cast<int64_t>(v)};
  } else {
    return {std::move(key), static_cast<uint64_t>(v)};
  }
}
// clang-format on
// Shorthand for the common "error" field.
inline Field Err(const Error& e) { return F("error", e); }

// Where lines go. Write receives one complete line including its '\n'.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // Opens the sink's file again by its name, for log rotation: lines written
  // before the call went to the old file, lines after it go to the new one,
  // none is split between them. Sinks without a file of their own succeed
  // doing nothing.
  virtual Status Reopen() { return Ok(); }
};

// Collects lines in memory; for tests.
class MemorySink : public Sink {
 public:
  void Write(std::string_view line) override;
  // Every line written so far, in order, without its trailing '\n'.
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The message plus the call site, captured implicitly at the caller.
struct Msg {
  // clang-format off
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  Msg(const S& t, std::source_location l = std::source_location::current())  // NOLINT
      : text(t), loc(l) {}
  // clang-format on
  std::string_view text;
  std::source_location loc;
};

class Logger {
 public:
  // A logger that discards everything.
  Logger();
  // A logger writing to `sink` at `level` and above.
  Logger(std::shared_ptr<Sink> sink, Level level);

  // Opens `file` for appending (created 0644 when missing; its directory must
  // exist); "stdout" and "stderr" name the standard streams. Fails with the
  // open error when the file cannot be opened.
  static Result<Logger> Open(const std::string& file, Level level);

  // Reopens the file of the sink that this logger and every copy and
  // With-child of it share (after the operator's log rotation moved it
  // away); created 0644 when missing. A line being written while this runs
  // lands whole in the old or the new file. Fails with the open error and
  // then keeps writing to the old file. The standard streams and a
  // discarding logger succeed doing nothing.
  Status Reopen() const;

  // A logger that adds `fields` to every entry, after those already bound.
  Logger With(std::vector<Field> fields) const;

  bool Enabled(Level level) const;

  // The level check comes first, so a disabled level costs no field vector
  // and no formatting.
  template <typename... Fs>
  void Debug(Msg m, Fs&&... f) const {
    if (Enabled(Level::kDebug)) Log(Level::kDebug, m, {std::forward<Fs>(f)...});
  }
  template <typename... Fs>
  void Info(Msg m, Fs&&... f) const {
    if (Enabled(Level::kInfo)) Log(Level::kInfo, m, {std::forward<Fs>(f)...});
  }
  template <typename... Fs>
  void Warn(Msg m, Fs&&... f) const {
    if (Enabled(Level::kWarn)) Log(Level::kWarn, m, {std::forward<Fs>(f)...});
  }
  template <typename... Fs>
  void Error(Msg m, Fs&&... f) const {
    if (Enabled(Level::kError)) Log(Level::kError, m, {std::forward<Fs>(f)...});
  }

  // Writes one entry unless the level is filtered out or the entry is sampled
  // away. Never fails: a sink error is reported on standard error.
  void Log(Level level, const Msg& m, std::vector<Field> fields) const;

  struct Core;  // sink, level, sampler; shared by every copy and With-child.

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<const std::vector<Field>> bound_;
};

}  // namespace kestrova::log
