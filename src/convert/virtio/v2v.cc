#include "convert/virtio/v2v.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/fd.h"

namespace kestrova::convert {
namespace {

using log::Err;
using log::F;
using proc::LineStatus;
using proc::Stream;

constexpr size_t kLogBufferSize = 4096;
// How long a trace read waits before the tool's exit is looked at again.
constexpr std::chrono::milliseconds kExitCheckInterval{200};

constexpr std::string_view kCloseMarker = "v2v: close";
constexpr std::string_view kVirtioInstalled =
    "This guest has virtio drivers installed.";
constexpr std::string_view kVirtioMissing =
    "This guest does not have virtio drivers installed.";
constexpr std::string_view kClosingOverlay = "Closing the overlay";
constexpr std::string_view kWindowsCacheRefused =
    "Metadata kept in Windows cache, refused to mount";
constexpr std::string_view kReadOnlyFs = "Read-only file system";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A trace line without its line feed (and a carriage return before it), as
// the trace is matched and logged.
std::string_view Chomp(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

std::string JoinPath(std::string dir, const std::string& name) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" + name;
}

// Creates `path` and its missing parents with `mode`; existing ones are left
// as they are. Failures show when the directory is used.
void MakeDirs(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    struct stat st;
    if (::stat(prefix.c_str(), &st) != 0) ::mkdir(prefix.c_str(), mode);
  }
}

// The per-task conversion log: the tool's trace and progress text as read,
// kept when the operator asked for verbose conversion runs. Written from the
// start of the file without truncating it, through a 4096-byte buffer that is
// flushed when the writer goes away, so a failed run keeps its trace too.
// Write errors are dropped: the log must never change the conversion's
// outcome. One owner, not thread-safe.
class ConversionLog {
 public:
  // Fails with "open <path>: <message>".
  static Result<std::unique_ptr<ConversionLog>> Open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0755));
    if (!fd.valid()) return SysError("open", path, errno);
    return std::unique_ptr<ConversionLog>(new ConversionLog(std::move(fd)));
  }
  ~ConversionLog() { Flush(); }
  ConversionLog(const ConversionLog&) = delete;
  ConversionLog& operator=(const ConversionLog&) = delete;

  // "[[HH:MM:SS]]: <line>\n" in local time; `line` has no line feed.
  void TraceLine(std::string_view line) {
    char stamp[16] = "00:00:00";
    time_t now = ::time(nullptr);
    struct tm tm;
    if (::localtime_r(&now, &tm) != nullptr)
      ::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    Append("[[");
    Append(stamp);
    Append("]]: ");
    Append(line);
    Append("\n");
  }

  // "v2v stdout:    <line as read>\n".
  void OutputLine(std::string_view line) {
    Append("v2v stdout:    ");
    Append(line);
    Append("\n");
  }

  void Flush() {
    WriteOut(buf_);
    buf_.clear();
  }

 private:
  explicit ConversionLog(UniqueFd fd) : fd_(std::move(fd)) {
    buf_.reserve(kLogBufferSize);
  }

  void Append(std::string_view data) {
    while (!data.empty()) {
      size_t room = kLogBufferSize - buf_.size();
      size_t n = std::min(room, data.size());
      buf_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (buf_.size() == kLogBufferSize) Flush();
    }
  }

  void WriteOut(std::string_view data) {
    while (!failed_ && !data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        return;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  UniqueFd fd_;
  std::string buf_;
  bool failed_ = false;
};

// Removes the conversion's work directory (and with it our overlay) on every
// way out of v2v.
class DirRemover {
 public:
  explicit DirRemover(std::string dir) : dir_(std::move(dir)) {}
  ~DirRemover() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  DirRemover(const DirRemover&) = delete;
  DirRemover& operator=(const DirRemover&) = delete;

 private:
  std::string dir_;
};

// What one v2v call works with.
struct Run {
  const Context& ctx;
  // What the tool converts: the run's overlay of the task's disk (the
  // target then changes only with the run's own commit), else the disk.
  const std::string& device;
  std::string format = "raw";
  std::string v2v_dir;
  bool windows = false;  // lower-cased HostOsType is "windows"
  ConversionLog* log = nullptr;
};

proc::Command ToolCommand(const Context& ctx, std::string program,
                          std::vector<std::string> args) {
  return proc::Command{.program = std::move(program),
                       .args = std::move(args),
                       .env = ctx.v2v_env,
                       .c_locale = true,
                       .own_process_group = true};
}

// How the first phase ended.
struct TraceEnd {
  enum Kind { kMarker, kStreamEnd, kExited } kind;
  Status exit;  // for kExited
};

// First phase: reads the tool's trace (standard error) until the line with
// the close marker, logging each line and handing it to `on_line`. The
// tool's exit is looked at before every read, and reads wait at most
// kExitCheckInterval, so an exit is seen even while the trace is silent.
// With `end_ends_phase` the end of the trace ends the phase too; otherwise
// an ended or unreadable trace only leads back to the exit check.
TraceEnd ReadTrace(Run& run, proc::Child& child, bool end_ends_phase,
                   const std::function<void(std::string_view)>& on_line) {
  std::string line;
  while (true) {
    Status exit;
    if (child.TryWait(&exit)) return {TraceEnd::kExited, exit};
    auto got = child.ReadLine(Stream::kStderr, &line, kExitCheckInterval);
    if (!got || *got == LineStatus::kEnd) {
      if (end_ends_phase) return {TraceEnd::kStreamEnd, Ok()};
      // Nothing more will arrive; only the exit is left to notice.
      std::this_thread::sleep_for(kExitCheckInterval);
      continue;
    }
    if (*got == LineStatus::kTimeout) continue;
    std::string_view text = Chomp(line);
    if (text.empty()) continue;
    if (run.log) run.log->TraceLine(text);
    on_line(text);
    if (Contains(text, kCloseMarker)) return {TraceEnd::kMarker, Ok()};
  }
}

// Second phase: reads the tool's progress text (standard output) until its
// verdict on the virtio drivers, the overlay-closing line or the end.
Verdict ReadVerdict(Run& run, proc::Child& child) {
  Verdict verdict;
  std::string line;
  while (true) {
    auto got = child.ReadLine(Stream::kStdout, &line);
    if (!got) {
      run.ctx.logger.Error("read v2v output failed", F("TaskID", run.ctx.ID()),
                           Err(got.error()));
      break;
    }
    if (*got != LineStatus::kLine) break;
    if (run.log) run.log->OutputLine(line);
    if (Contains(line, kVirtioInstalled)) {
      verdict.virtioDriverInstalled = true;
      break;
    }
    if (Contains(line, kVirtioMissing) || Contains(line, kClosingOverlay))
      break;
    if ((Contains(line, kWindowsCacheRefused) || Contains(line, kReadOnlyFs)) &&
        run.windows) {
      verdict.windowsFsReadOnly = true;
    }
  }
  return verdict;
}

// Reads both streams to their ends (logging what they carry) so that a tool
// left to finish never blocks on a full pipe. Stops once the tool has exited
// and nothing more is buffered, even if a process it left behind keeps a
// pipe open.
void DrainOutput(Run& run, proc::Child& child) {
  bool ended[2] = {false, false};
  std::string line;
  while (!ended[0] || !ended[1]) {
    bool exited = child.TryWait();
    bool read_any = false;
    for (Stream s : {Stream::kStderr, Stream::kStdout}) {
      size_t i = static_cast<size_t>(s);
      if (ended[i]) continue;
      auto got = child.ReadLine(
          s, &line, exited ? std::chrono::milliseconds(0) : kExitCheckInterval);
      if (!got || *got == LineStatus::kEnd) {
        ended[i] = true;
        continue;
      }
      if (*got == LineStatus::kTimeout) continue;
      read_any = true;
      if (!run.log) continue;
      if (s == Stream::kStderr) {
        std::string_view text = Chomp(line);
        if (!text.empty()) run.log->TraceLine(text);
      } else {
        run.log->OutputLine(line);
      }
    }
    if (exited && !read_any) break;
  }
}

// Both procedures end alike once the verdict allows a commit: the overlay is
// merged into the device and the device's data is made durable.
Status CommitAndSync(Run& run, const std::string& overlay) {
  const Context& ctx = run.ctx;
  // Once started, the commit is never stopped: a half-merged overlay leaves
  // a target that is neither the source nor the converted system. Its own
  // process group keeps a terminal's interrupt away from it too.
  if (ctx.control->stopping()) return Interrupted();
  proc::RunResult commit =
      ctx.runner->Run(proc::Command{.program = "qemu-img",
                                    .args = {"commit", overlay},
                                    .c_locale = true,
                                    .own_process_group = true});
  if (!commit.ok()) {
    // Reporting success here would leave a target without the drivers.
    ctx.logger.Error("qemu-img commit failed", F("TaskID", ctx.ID()),
                     Err(*commit.error), F("stdout", commit.output));
    return ToolError(*commit.error, commit.output);
  }

  UniqueFd fd(::open(run.device.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    Error err = SysError("open", run.device, errno);
    ctx.logger.Error("open mappedDevice failed", Err(err),
                     F("mappedDevice", run.device));
    return err;
  }
  if (::fdatasync(fd.get()) != 0) {
    Error err = SysError("fdatasync", run.device, errno);
    ctx.logger.Error("FdataSync mappedDevice failed", Err(err),
                     F("mappedDevice", run.device));
    return err;
  }
  return Ok();
}

// The verdict rules shared by both procedures, after the tool is gone.
Status CheckVerdict(Run& run, const Verdict& verdict) {
  if (verdict.windowsFsReadOnly) return Error("windows read-only file system");
  if (!verdict.virtioDriverInstalled) {
    run.ctx.logger.Error("Install virtio driver to guest failed",
                         F("TaskID", run.ctx.ID()));
    return Error("Install virtio driver to guest failed");
  }
  return Ok();
}

// virt-v2v 1.x: the tool makes the overlay itself and names it in its trace;
// it is killed once it closed the guest and gave its verdict.
Status RunV1(Run& run) {
  const Context& ctx = run.ctx;
  std::vector<std::string> args = {"-x"};
  if (ctx.V2VDebugLog) args.push_back("-v");
  for (const char* a : {"-i", "disk"}) args.push_back(a);
  args.push_back(run.device);
  for (const char* a : {"-o", "local", "-os"}) args.push_back(a);
  args.push_back(run.v2v_dir);
  args.push_back("-root");
  args.push_back("first");
  ASSIGN_OR_RETURN(std::unique_ptr<proc::Child> child,
                   ctx.runner->StartStreaming(
                       ToolCommand(ctx, "virt-v2v", std::move(args))));
  auto stoppable =
      std::make_unique<RunControl::Guard>(ctx.control.get(), child.get());

  std::string qcow2Path;
  // A stopped run drops the overlay the tool made: the target stays as it
  // was before the step.
  auto interrupted = [&] {
    if (!qcow2Path.empty()) ::unlink(qcow2Path.c_str());
    return Interrupted();
  };
  TraceEnd end = ReadTrace(
      run, *child, /*end_ends_phase=*/false, [&](std::string_view line) {
        if (!qcow2Path.empty()) return;
        auto overlay = OverlayFromTraceLine(line);
        if (!overlay) return;
        qcow2Path = *overlay;
        ctx.logger.Info("Found qcow2 file", F("TaskID", ctx.ID()),
                        F("qcow2", qcow2Path));
      });
  if (end.kind == TraceEnd::kExited) {
    stoppable.reset();
    if (ctx.control->stopping()) return interrupted();
    if (!end.exit) return end.exit.error();
    return Error("no found qcow2 overlay and v2v close stat");
  }

  ctx.logger.Info("Found v2v: close, stop v2v", F("TaskID", ctx.ID()));
  Verdict verdict = ReadVerdict(run, *child);

  Status killed = child->Kill();
  if (!killed)
    ctx.logger.Info("kill v2v err", F("TaskID", ctx.ID()), Err(killed.error()));
  stoppable.reset();
  child.reset();  // reaps it
  if (ctx.control->stopping()) return interrupted();

  if (qcow2Path.empty())
    return Error("v2v killed, but qcow2 not found, taskID: " + ctx.ID());
  if (run.log) run.log->Flush();
  RETURN_IF_ERROR(CheckVerdict(run, verdict));

  // The overlay goes once the commit has been run, whatever its outcome.
  struct OverlayRemover {
    std::string path;
    ~OverlayRemover() { ::unlink(path.c_str()); }
  } remover{qcow2Path};
  return CommitAndSync(run, qcow2Path);
}

// virt-v2v 2.x: its overlay is an nbdkit filter that never shows in the
// trace, so we bring our own qcow2 overlay and let virt-v2v-in-place convert
// it to the end. The device changes only through the commit, and only after
// a clean exit with the verdict "installed". The tool is never killed: the
// overlay is ours, and a kill in the middle of its flush could lose writes.
Status RunV2(Run& run) {
  const Context& ctx = run.ctx;
  std::string overlay = run.v2v_dir + "/overlay.qcow2";
  proc::RunResult create = ctx.runner->Run(proc::Command{
      .program = "qemu-img",
      .args = {"create", "-f", "qcow2", "-F", run.format, "-b", run.device,
               overlay},
      .c_locale = true});
  if (!create.ok()) return ToolError(*create.error, create.output);
  ctx.logger.Info("Found qcow2 file", F("TaskID", ctx.ID()),
                  F("qcow2", overlay));

  std::vector<std::string> args = {"-x"};
  if (ctx.V2VDebugLog) args.push_back("-v");
  for (const char* a : {"-i", "disk"}) args.push_back(a);
  args.push_back(overlay);
  args.push_back("-root");
  args.push_back("first");
  ASSIGN_OR_RETURN(std::unique_ptr<proc::Child> child,
                   ctx.runner->StartStreaming(
                       ToolCommand(ctx, "virt-v2v-in-place", std::move(args))));
  // A stop kills the tool; the overlay goes with <v2vDir>, so the target
  // stays as it was before the step.
  auto stoppable =
      std::make_unique<RunControl::Guard>(ctx.control.get(), child.get());

  TraceEnd end =
      ReadTrace(run, *child, /*end_ends_phase=*/true, [](std::string_view) {});
  Verdict verdict;
  Status exit = Ok();
  if (end.kind == TraceEnd::kExited && !end.exit) {
    exit = end.exit;
  } else {
    verdict = ReadVerdict(run, *child);
    DrainOutput(run, *child);
    exit = child->Wait();
  }
  stoppable.reset();
  child.reset();
  if (ctx.control->stopping()) return Interrupted();
  RETURN_IF_ERROR(exit);
  if (run.log) run.log->Flush();
  RETURN_IF_ERROR(CheckVerdict(run, verdict));
  return CommitAndSync(run, overlay);
}

}  // namespace

std::optional<int> ParseV2VMajorVersion(std::string_view output) {
  // The first word that starts with a digit and goes on with '.' is the
  // version ("virt-v2v 1.42.0rhel=8,release=..." or "virt-v2v 2.2.0"); the
  // program's own name carries a digit too, so words are taken whole.
  size_t i = 0;
  while (i < output.size()) {
    while (i < output.size() &&
           std::isspace(static_cast<unsigned char>(output[i])))
      ++i;
    size_t start = i;
    while (i < output.size() &&
           !std::isspace(static_cast<unsigned char>(output[i])))
      ++i;
    std::string_view word = output.substr(start, i - start);
    size_t digits = 0;
    while (digits < word.size() &&
           std::isdigit(static_cast<unsigned char>(word[digits])))
      ++digits;
    if (digits == 0 || digits > 6 || digits >= word.size() ||
        word[digits] != '.')
      continue;
    return std::stoi(std::string(word.substr(0, digits)));
  }
  return std::nullopt;
}

std::optional<std::string> OverlayFromTraceLine(std::string_view line) {
  if (!Contains(line, "disk_has_backing_file") || !Contains(line, "qcow2"))
    return std::nullopt;
  line = Chomp(line);
  size_t space = line.rfind(' ');
  std::string_view last =
      space == std::string_view::npos ? line : line.substr(space + 1);
  while (!last.empty() && last.front() == '"') last.remove_prefix(1);
  while (!last.empty() && last.back() == '"') last.remove_suffix(1);
  return std::string(last);
}

Status v2v(const Context& ctx, const std::string& mappedDevice) {
  bool need_v2v;
  std::string os_type;
  {
    std::lock_guard<std::mutex> lock(ctx.task->Mutex);
    need_v2v = ctx.task->NeedV2V;
    os_type = ctx.task->HostOsType;
  }
  if (!need_v2v) {
    ctx.logger.Info("v2v skiped", F("task", ctx.ID()));
    return Ok();
  }
  ctx.logger.Info("starting v2v", F("TaskID", ctx.ID()),
                  F("bootDevice", mappedDevice));

  auto in_run = ctx.overlays.find(mappedDevice);
  const bool on_overlay = in_run != ctx.overlays.end();
  Run run{.ctx = ctx,
          .device = on_overlay ? in_run->second : mappedDevice,
          .format = on_overlay ? "qcow2" : "raw",
          .v2v_dir = ctx.V2VDir(),
          .windows = AsciiLower(os_type) == "windows"};
  struct stat st;
  if (::stat(run.v2v_dir.c_str(), &st) != 0) {
    if (::mkdir(run.v2v_dir.c_str(), 0755) != 0 && errno != EEXIST)
      return SysError("mkdir", run.v2v_dir, errno);
  }
  DirRemover remove_v2v_dir(run.v2v_dir);

  std::unique_ptr<ConversionLog> conversion_log;
  if (ctx.V2VDebugLog) {
    // A directory that cannot be made shows as the open error below.
    MakeDirs(ctx.paths.v2v_log_dir, 0755);
    ASSIGN_OR_RETURN(conversion_log,
                     ConversionLog::Open(
                         JoinPath(ctx.paths.v2v_log_dir, "v2v_" + ctx.ID())));
    run.log = conversion_log.get();
  }

  proc::RunResult version =
      ctx.runner->Run(ToolCommand(ctx, "virt-v2v", {"--version"}));
  if (!version.ok()) return ToolError(*version.error, version.output);
  std::string_view shown = Chomp(version.output);
  std::optional<int> major = ParseV2VMajorVersion(shown);
  ctx.logger.Info("virt-v2v version", F("TaskID", ctx.ID()),
                  F("version", shown));
  if (!major || *major < 1)
    return Error("unknown virt-v2v version: " + std::string(shown));
  return *major == 1 ? RunV1(run) : RunV2(run);
}

}  // namespace kestrova::convert
