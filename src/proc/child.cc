// The real streaming child: two output pipes read through poll, and a pidfd
// so that waiting and signalling never meet a recycled process id.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "proc/runner.h"
#include "proc/spawn.h"

namespace kestrova::proc::internal {
namespace {

// Bytes buffered for a stream nobody is reading before the reader stops taking
// more from it; past that the child blocks on that stream as it would with no
// reader at all.
constexpr size_t kMaxBuffered = 32 * 1024 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

Error ProcessDone() {
  return Error("os: process already finished",
               std::error_code(ESRCH, std::generic_category()));
}

class RealChild : public Child {
 public:
  RealChild(pid_t pid, UniqueFd pidfd, std::string path, UniqueFd out,
            UniqueFd err, bool group)
      : pid_(pid),
        pidfd_(std::move(pidfd)),
        path_(std::move(path)),
        group_(group) {
    streams_[0].fd = std::move(out);
    streams_[0].name = "stdout";
    streams_[1].fd = std::move(err);
    streams_[1].name = "stderr";
  }

  ~RealChild() override {
    std::lock_guard<std::mutex> lock(proc_mu_);
    if (reaped_) return;
    SignalLocked(SIGKILL);
    WaitPid(pid_);
  }

  Result<LineStatus> ReadLine(
      Stream stream, std::string* line,
      std::optional<std::chrono::milliseconds> timeout) override {
    using Clock = std::chrono::steady_clock;
    std::lock_guard<std::mutex> lock(read_mu_);
    const size_t wanted = static_cast<size_t>(stream);
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    bool polled = false;
    while (true) {
      StreamState& s = streams_[wanted];
      if (s.TakeLine(line)) return LineStatus::kLine;
      if (s.eof) {
        if (s.pending() > 0) {
          line->assign(s.buf, s.start);
          s.buf.clear();
          s.start = 0;
          return LineStatus::kLine;
        }
        if (s.error) return *s.error;
        return LineStatus::kEnd;
      }
      int wait_ms = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                                 Clock::now());
        if (left.count() <= 0 && polled) return LineStatus::kTimeout;
        wait_ms =
            static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
      }
      RETURN_IF_ERROR(PollOnce(wanted, wait_ms));
      polled = true;
    }
  }

  bool TryWait(Status* exit) override {
    std::lock_guard<std::mutex> lock(proc_mu_);
    if (!reaped_) {
      int status = 0;
      pid_t got;
      do {
        got = ::waitpid(pid_, &status, WNOHANG);
      } while (got < 0 && errno == EINTR);
      if (got == 0) return false;
      RecordLocked(got < 0 ? -1 : status);
    }
    if (exit) *exit = exit_;
    return true;
  }

  Status Wait() override {
    while (true) {
      Status exit;
      if (TryWait(&exit)) return exit;
      // Wait for the exit without reaping, outside the lock, so that Kill
      // stays possible meanwhile; TryWait then reaps under the lock.
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      int rc = pidfd_.valid() ? ::waitid(static_cast<idtype_t>(P_PIDFD),
                                         static_cast<id_t>(pidfd_.get()), &info,
                                         WEXITED | WNOWAIT)
                              : ::waitid(P_PID, static_cast<id_t>(pid_), &info,
                                         WEXITED | WNOWAIT);
      if (rc < 0 && errno != EINTR && errno != ECHILD) {
        // A kernel without waitid on a pidfd: fall back to polling.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  Status Kill() override { return Signal(SIGKILL); }

  Status Signal(int signo) override {
    std::lock_guard<std::mutex> lock(proc_mu_);
    if (reaped_) return ProcessDone();
    if (SignalLocked(signo) != 0) {
      if (errno == ESRCH) return ProcessDone();
      return SysError("kill", errno);
    }
    return Ok();
  }

  int pid() const override { return pid_; }
  const std::string& path() const override { return path_; }

 private:
  struct StreamState {
    UniqueFd fd;
    const char* name = "";
    // Unread bytes are buf[start:]; the consumed front is dropped lazily so
    // that taking many short lines from a large buffer stays linear.
    std::string buf;
    size_t start = 0;
    bool eof = false;
    std::optional<Error> error;

    size_t pending() const { return buf.size() - start; }

    bool TakeLine(std::string* line) {
      size_t limit = std::min(pending(), kMaxLineLength + 1);
      const char* begin = buf.data() + start;
      const void* nl = std::memchr(begin, '\n', limit);
      size_t len;
      if (nl != nullptr) {
        len = static_cast<size_t>(static_cast<const char*>(nl) - begin) + 1;
      } else if (pending() > kMaxLineLength) {
        len = kMaxLineLength;
      } else {
        return false;
      }
      line->assign(begin, len);
      start += len;
      if (start == buf.size()) {
        buf.clear();
        start = 0;
      }
      return true;
    }

    void ReadSome() {
      if (start > 0 && start >= buf.size() / 2) {
        buf.erase(0, start);
        start = 0;
      }
      size_t old = buf.size();
      buf.resize(old + kReadChunk);
      ssize_t got;
      do {
        got = ::read(fd.get(), buf.data() + old, kReadChunk);
      } while (got < 0 && errno == EINTR);
      int saved = errno;
      buf.resize(old + static_cast<size_t>(std::max<ssize_t>(got, 0)));
      if (got == 0) {
        eof = true;
      } else if (got < 0 && saved != EAGAIN) {
        error = SysError("read", name, saved);
        eof = true;
      }
    }
  };

  // One poll over the streams that are open (the unwanted one only while its
  // buffer has room), reading once from each that is ready.
  Status PollOnce(size_t wanted, int wait_ms) {
    pollfd pfds[2];
    size_t index[2];
    nfds_t n = 0;
    for (size_t i = 0; i < 2; ++i) {
      const StreamState& s = streams_[i];
      if (s.eof || (i != wanted && s.pending() >= kMaxBuffered)) continue;
      pfds[n] = {s.fd.get(), POLLIN, 0};
      index[n++] = i;
    }
    int ready = ::poll(pfds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) return Ok();
      return SysError("poll", errno);
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (pfds[k].revents != 0) streams_[index[k]].ReadSome();
    }
    return Ok();
  }

  int SignalLocked(int signo) {
    // The leader is not reaped yet (callers check), so its pid still names
    // the group: what it started goes with it.
    if (group_) ::kill(-pid_, signo);
    if (pidfd_.valid()) {
      return static_cast<int>(
          ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signo, nullptr, 0));
    }
    return ::kill(pid_, signo);
  }

  void RecordLocked(int wait_status) {
    reaped_ = true;
    exit_ = WaitStatusError(wait_status);
  }

  const pid_t pid_;
  const UniqueFd pidfd_;
  const std::string path_;
  const bool group_;

  std::mutex read_mu_;
  StreamState streams_[2];  // guarded by read_mu_

  std::mutex proc_mu_;
  bool reaped_ = false;  // guarded by proc_mu_
  Status exit_;
};

}  // namespace

Result<std::unique_ptr<Child>> StartChild(const std::string& path,
                                          const Command& cmd) {
  ASSIGN_OR_RETURN(Pipe out, MakePipe());
  ASSIGN_OR_RETURN(Pipe err, MakePipe());
  auto pid = Spawn(path, cmd, Stdio{-1, out.write.get(), err.write.get()});
  out.write.Reset();
  err.write.Reset();
  if (!pid) return pid.error();
  // The child stays unreaped until this object reaps it, so its pid cannot be
  // reused before the pidfd refers to it. Without pidfds (old kernels) the
  // plain pid serves.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  return std::unique_ptr<Child>(std::make_unique<RealChild>(
      *pid, std::move(pidfd), path, std::move(out.read), std::move(err.read),
      cmd.own_process_group));
}

}  // namespace kestrova::proc::internal
