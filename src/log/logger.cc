#include "log/logger.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <mutex>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <unordered_map>

namespace kestrova::log {

Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::kDebug;
  if (text == "info") return Level::kInfo;
  if (text == "warn") return Level::kWarn;
  if (text == "error") return Level::kError;
  return Level::kInfo;
}

void MemorySink::Write(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

namespace {

// Reports a failure of the logger itself; the log cannot carry it.
void InternalError(std::string_view text) {
  std::string line = fmt::format("log: {}\n", text);
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

// Appends to a descriptor. One write() per line keeps lines whole between
// processes sharing the file (O_APPEND); the mutex keeps them whole between
// our own threads even when a pipe or a full disk splits a write, and between
// a line and a Reopen that swaps the descriptor.
class FdSink : public Sink {
 public:
  // `owned`: the sink opened `name` itself, so it closes and may reopen it.
  FdSink(int fd, bool owned, std::string name)
      : fd_(fd), owned_(owned), name_(std::move(name)) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        InternalError(SysError("write", name_, errno).text());
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

  Status Reopen() override {
    if (!owned_) return Ok();
    // Opened before the lock, so writers wait only for the swap.
    int fd = OpenForAppend(name_);
    if (fd < 0) return SysError("open", name_, errno);
    int old;
    {
      std::lock_guard lock(mu_);
      old = fd_;
      fd_ = fd;
    }
    ::close(old);
    return Ok();
  }

  // The descriptor of a log file: appended to, created 0644, never inherited
  // by the tools the service runs. -1 with errno on failure.
  static int OpenForAppend(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                  0644);
  }

 private:
  std::mutex mu_;
  int fd_;  // guarded by mu_
  const bool owned_;
  const std::string name_;
};

constexpr uint64_t kSampleFirst = 100;
constexpr uint64_t kSampleThereafter = 100;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>{}(s);
  }
};

// Counts entries per (level, message) within the current wall-clock second.
// The table is dropped whenever the second changes, so it holds at most the
// distinct messages of one second.
class Sampler {
 public:
  bool Allow(Level level, std::string_view msg, int64_t second) {
    std::lock_guard lock(mu_);
    if (second != second_) {
      counts_.clear();
      second_ = second;
    }
    key_.clear();
    key_.push_back(static_cast<char>('0' + static_cast<int>(level)));
    key_.append(msg);
    auto it = counts_.find(std::string_view(key_));
    if (it == counts_.end()) it = counts_.emplace(key_, 0).first;
    uint64_t n = ++it->second;
    return n <= kSampleFirst || (n - kSampleFirst) % kSampleThereafter == 0;
  }

 private:
  std::mutex mu_;
  int64_t second_ = -1;
  std::string key_;  // scratch, reused under mu_
  std::unordered_map<std::string, uint64_t, StringHash, std::equal_to<>>
      counts_;
};

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "info";
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one
// (stray continuation, overlong form, surrogate, beyond U+10FFFF, truncated).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return len;
}

// Appends `s` as a JSON string. Bytes that are not valid UTF-8 become U+FFFD
// so that every line stays valid JSON whatever a tool printed.
void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default:
          if (c < 0x20) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      out.append("\ufffd");
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
}

void AppendBase64(std::string& out, std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  auto u = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(data[k]));
  };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = u(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
}

void AppendValue(std::string& out, const Field& f) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinities; they travel as strings.
          if (std::isnan(v)) {
            out.append("\"NaN\"");
          } else if (std::isinf(v)) {
            out.append(v > 0 ? "\"+Inf\"" : "\"-Inf\"");
          } else {
            fmt::format_to(std::back_inserter(out), "{}", v);
          }
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out.push_back('"');
          AppendBase64(out, v.data);
          out.push_back('"');
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      f.value);
}

void AppendField(std::string& out, const Field& f) {
  out.push_back(',');
  AppendJsonString(out, f.key);
  out.push_back(':');
  AppendValue(out, f);
}

// 2026-12-15T08:20:37.123+0100, or ...Z when the local zone is UTC.
void AppendTimestamp(std::string& out,
                     std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since - secs)
          .count();
  time_t t = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(out),
                 "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 millis);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  fmt::format_to(std::back_inserter(out), "{}{:02}{:02}", sign, off / 3600,
                 (off % 3600) / 60);
}

// The source file below src/ (server/server.cc), or its bare name when the
// file lies elsewhere.
std::string_view CallerFile(std::string_view file) {
  auto pos = file.rfind("/src/");
  if (pos != std::string_view::npos) return file.substr(pos + 5);
  auto slash = file.rfind('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && out != nullptr) ? out : name;
  std::free(out);
  return result;
}

// Symbolizer over the DWARF data of the running binaries; created on the
// first error entry and kept for the life of the process (libbacktrace frees
// nothing). Null when the executable cannot be read.
backtrace_state* SymbolState() {
  static backtrace_state* state = ::backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

struct StackFrame {
  std::string function;  // demangled; empty when unknown
  std::string location;  // file:line, or module(+0xoffset)
};

// One or more frames for `pc`, innermost first (inlined calls give several).
std::vector<StackFrame> Symbolize(uintptr_t pc) {
  std::vector<StackFrame> frames;
  // The symbol table names the function that really holds `pc` with its full
  // qualified name; DWARF may only give a bare member name ("TestBody").
  std::string symbol;
  if (backtrace_state* state = SymbolState()) {
    ::backtrace_pcinfo(
        state, pc,
        [](void* data, uintptr_t, const char* file, int line,
           const char* function) {
          if (file == nullptr && function == nullptr) return 0;
          auto* out = static_cast<std::vector<StackFrame>*>(data);
          out->push_back(
              {function != nullptr ? Demangle(function) : std::string(),
               file != nullptr ? fmt::format("{}:{}", file, line)
                               : std::string()});
          return 0;
        },
        [](void*, const char*, int) {}, &frames);
    ::backtrace_syminfo(
        state, pc,
        [](void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
          if (name != nullptr)
            *static_cast<std::string*>(data) = Demangle(name);
        },
        [](void*, const char*, int) {}, &symbol);
  }
  Dl_info info{};
  if (symbol.empty() && ::dladdr(reinterpret_cast<void*>(pc), &info) != 0 &&
      info.dli_sname != nullptr) {
    symbol = Demangle(info.dli_sname);
  }
  if (frames.empty()) frames.push_back({});
  StackFrame& outer = frames.back();
  if (!symbol.empty()) outer.function = symbol;
  if (outer.location.empty()) {
    // No line information: the module and offset, which addr2line can
    // resolve later.
    outer.location = fmt::format("{:#x}", pc);
    if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0 &&
        info.dli_fname != nullptr) {
      outer.location =
          fmt::format("{}(+{:#x})", info.dli_fname,
                      pc - reinterpret_cast<uintptr_t>(info.dli_fbase));
    }
  }
  return frames;
}

// The calling thread's stack, innermost first, without the logger's own
// frames: each frame is "function\n\tfile:line".
__attribute__((noinline)) std::string StackTrace() {
  constexpr int kMaxFrames = 64;
  void* pcs[kMaxFrames];
  int n = ::backtrace(pcs, kMaxFrames);
  std::vector<StackFrame> frames;
  // One symbolizer at a time: threads that race through libbacktrace's lazy
  // reading of the debug data each read it again and keep what they read (it
  // frees nothing), so a burst of error entries on many connections would
  // pin tens of MiB per thread. Error entries are rare enough to queue.
  static std::mutex symbolize_mu;
  std::lock_guard<std::mutex> lock(symbolize_mu);
  for (int i = 0; i < n; ++i) {
    // Return addresses point after the call; look up the call itself.
    auto pc = reinterpret_cast<uintptr_t>(pcs[i]) - 1;
    for (auto& frame : Symbolize(pc)) frames.push_back(std::move(frame));
  }
  // The caller's frames start after the first run of Logger methods (Log,
  // and Error<...> when not inlined, whose demangled name starts with its
  // return type). What comes before it (this function, a sanitizer's
  // interceptor of backtrace) is not counted on. Without symbols, only this
  // function's frame is dropped.
  auto is_logger = [](const StackFrame& f) {
    return f.function.find("kestrova::log::Logger::") != std::string::npos;
  };
  size_t first = 0;
  while (first < frames.size() && !is_logger(frames[first])) ++first;
  if (first == frames.size()) {
    first = frames.empty() ? 0 : 1;
  } else {
    while (first < frames.size() && is_logger(frames[first])) ++first;
  }
  std::string out;
  for (size_t i = first; i < frames.size(); ++i) {
    if (!out.empty()) out.push_back('\n');
    out.append(frames[i].function.empty() ? "?" : frames[i].function);
    out.append("\n\t").append(frames[i].location);
  }
  return out;
}

}  // namespace

struct Logger::Core {
  Core(std::shared_ptr<Sink> s, Level l) : sink(std::move(s)), level(l) {}
  std::shared_ptr<Sink> sink;
  Level level;
  Sampler sampler;
};

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<Sink> sink, Level level)
    : core_(sink ? std::make_shared<Core>(std::move(sink), level) : nullptr) {}

Result<Logger> Logger::Open(const std::string& file, Level level) {
  std::shared_ptr<Sink> sink;
  if (file == "stdout") {
    sink = std::make_shared<FdSink>(STDOUT_FILENO, false, file);
  } else if (file == "stderr") {
    sink = std::make_shared<FdSink>(STDERR_FILENO, false, file);
  } else {
    int fd = FdSink::OpenForAppend(file);
    if (fd < 0) return SysError("open", file, errno);
    sink = std::make_shared<FdSink>(fd, true, file);
  }
  return Logger(std::move(sink), level);
}

Status Logger::Reopen() const {
  if (core_ == nullptr) return Ok();
  return core_->sink->Reopen();
}

Logger Logger::With(std::vector<Field> fields) const {
  Logger child = *this;
  if (fields.empty()) return child;
  auto bound = std::make_shared<std::vector<Field>>();
  if (bound_) *bound = *bound_;
  bound->insert(bound->end(), std::make_move_iterator(fields.begin()),
                std::make_move_iterator(fields.end()));
  child.bound_ = std::move(bound);
  return child;
}

bool Logger::Enabled(Level level) const {
  return core_ != nullptr && level >= core_->level;
}

void Logger::Log(Level level, const Msg& m, std::vector<Field> fields) const {
  if (!Enabled(level)) return;
  auto now = std::chrono::system_clock::now();
  auto second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch())
          .count();
  if (!core_->sampler.Allow(level, m.text, second)) return;

  std::string line;
  line.reserve(256);
  line.append("{\"level\":\"").append(LevelName(level)).append("\",\"ts\":\"");
  AppendTimestamp(line, now);
  line.append("\",\"caller\":");
  AppendJsonString(
      line, fmt::format("{}:{}", CallerFile(m.loc.file_name()), m.loc.line()));
  line.append(",\"msg\":");
  AppendJsonString(line, m.text);
  if (bound_) {
    for (const Field& f : *bound_) AppendField(line, f);
  }
  for (const Field& f : fields) AppendField(line, f);
  if (level >= Level::kError) {
    line.append(",\"stacktrace\":");
    AppendJsonString(line, StackTrace());
  }
  line.append("}\n");
  core_->sink->Write(line);
}

}  // namespace kestrova::log
