/*
 * Starts a child process through posix_spawn, reads what it writes and turns the way it ended into
 * an error text. A run goes from a program name to a resolved path, then to pipes whose ends are
 * handed over as the child's streams, then to the spawn itself, and last to draining and waiting.
 * The caller has to close its own copies of the write ends after the spawn, or draining never sees
 * end of file. Drain before waiting, because a child blocked on a full pipe does not exit. No
 * state is kept between calls, and the process environment is read afresh for each child.
 */
#include "proc/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>

extern char** environ;

namespace kestrova::proc::internal {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // stat() follows symbolic links, so a link to a regular file counts. Directories are refused
  // here because they usually carry execute bits as well.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // AT_EACCESS checks with the effective user and group, the ones exec goes by; the default would
  // use the real ones.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// An entry without '=' is its own key. The view points into the entry and must not outlive it.
std::string_view EnvKey(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Overwrites the first entry with the same key where it stands and erases later ones: A=1, B=2,
// A=3 with A=9 becomes A=9, B=2. The key is a view into `entry`, so `entry` must not be an element
// of `env`.
void SetEnv(std::vector<std::string>* env, const std::string& entry) {
  std::string_view key = EnvKey(entry);
  bool replaced = false;
  for (auto it = env->begin(); it != env->end();) {
    if (EnvKey(*it) == key) {
      if (replaced) {
        // erase() returns the element after the removed one, so the increment below is skipped to
        // avoid passing over it.
        it = env->erase(it);
        continue;
      }
      *it = entry;
      replaced = true;
    }
    ++it;
  }
  if (!replaced) env->push_back(entry);
}

// Moves `fd` above 2 (close-on-exec) when it landed on a standard stream
// number, which happens only when the daemon runs with one of them closed.
Status LiftAboveStdio(UniqueFd* fd) {
  if (fd->get() > 2) return Ok();
  // The 3 is the lowest number fcntl may choose. An end left at 1, for example, could be
  // overwritten when the child's stdout is put in place, before it is used for stderr.
  int lifted = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return SysError("fcntl", errno);
  fd->Reset(lifted);
  return Ok();
}

// Owns posix_spawn's attribute and file-action objects.
class SpawnSetup {
 public:
  SpawnSetup() {
    // A constructor has no return value, so the outcome is kept for Prepare to report, and the
    // destructor destroys only what was initialised.
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or the errno of the first step that failed.
  int Prepare(const Command& cmd, const Stdio& stdio) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    // The daemon blocks or ignores signals for its own handling (SIGPIPE on
    // sockets, SIGINT/SIGTERM for shutdown); tools must see them as usual.
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &empty)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    // posix_spawn ignores a stored mask, default set or process group unless its flag is set, so
    // each attribute needs both calls.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (cmd.own_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      // Group 0 makes the child leader of a new group whose id is its pid, so it can be signalled
      // together with its descendants.
      if (int rc = ::posix_spawnattr_setpgroup(&attr_, 0)) return rc;
    }
    if (int rc = ::posix_spawnattr_setflags(&attr_, flags)) return rc;

    // File actions run in the child in the order they are added. The streams must be in place
    // before the final close from 3 upwards, which closes the descriptors they are copied from.
    if (stdio.in < 0) {
      if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null",
                                                      O_RDONLY, 0)) {
        return rc;
      }
    } else if (int rc =
                   ::posix_spawn_file_actions_adddup2(&actions_, stdio.in, 0)) {
      return rc;
    }
    // Passing one descriptor as both out and err merges the streams. Neither has a /dev/null
    // fallback like stdin: -1 is refused with EBADF.
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, stdio.out, 1))
      return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, stdio.err, 2))
      return rc;
    // The change of directory happens before exec, so a relative program path is looked up from
    // cmd.dir.
    if (!cmd.dir.empty()) {
      if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions_,
                                                          cmd.dir.c_str()))
        return rc;
    }
    // Everything the daemon opens is close-on-exec already; this also covers
    // descriptors opened by libraries that forgot to ask for it.
    return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

// Indexed by Linux signal number, so the order is fixed: 9 is "killed", 15 is "terminated". Slot 0
// only fills the gap, as signals start at 1.
constexpr const char* kSignalNames[] = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

Result<std::string> ResolveProgram(const std::string& program) {
  // Such a path is not checked here; a missing or non-executable file shows up as a "fork/exec"
  // error from Spawn.
  if (program.find('/') != std::string::npos) return program;
  if (!program.empty()) {
    const char* path_env = ::getenv("PATH");
    std::string_view dirs = path_env ? path_env : "";
    // With PATH "/usr/bin::bin:/bin", this tries /usr/bin, skips the empty entry and "bin", then
    // tries /bin. An unset PATH acts as a single empty entry, so nothing is found.
    while (true) {
      auto colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      // A relative entry would make the tool depend on the working directory.
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate(dir);
        if (candidate.back() != '/') candidate.push_back('/');
        candidate += program;
        if (IsExecutableFile(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return Error(
      fmt::format("exec: \"{}\": executable file not found in $PATH", program),
      std::error_code(ENOENT, std::generic_category()));
}

std::vector<std::string> ChildEnvironment(const Command& cmd) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    env.emplace_back(*e);
  for (const auto& entry : cmd.env) SetEnv(&env, entry);
  // Applied last so that it replaces an LC_ALL from cmd.env.
  if (cmd.c_locale) SetEnv(&env, "LC_ALL=C");
  return env;
}

Result<Pipe> MakePipe() {
  int fds[2];
  // pipe2() sets close-on-exec as the pipe is created, so a child started by another thread at
  // that moment cannot keep an end open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", errno);
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  RETURN_IF_ERROR(LiftAboveStdio(&p.read));
  RETURN_IF_ERROR(LiftAboveStdio(&p.write));
  return p;
}

Result<pid_t> Spawn(const std::string& path, const Command& cmd,
                    const Stdio& stdio) {
  auto start_error = [&](int errnum) {
    return Error(fmt::format("fork/exec {}: {}", path, ErrnoMessage(errnum)),
                 std::error_code(errnum, std::generic_category()));
  };
  SpawnSetup setup;
  if (int rc = setup.Prepare(cmd, stdio)) return start_error(rc);

  std::vector<std::string> env = ChildEnvironment(cmd);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  // These pointers refer to the strings in `env`, which must stay unchanged until posix_spawn
  // returns. The same holds for `args` and argv.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args;
  args.reserve(cmd.args.size() + 1);
  // argv[0] is the name the caller gave, not the resolved path.
  args.push_back(cmd.program);
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(),
                         argv.data(), envp.data());
  // posix_spawn returns the error number rather than setting errno. A failed chdir or exec in the
  // child also arrives here, and then there is no child to wait for.
  if (rc != 0) return start_error(rc);
  return pid;
}

int WaitPid(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

Status WaitStatusError(int wait_status) {
  // -1 is WaitPid's failure mark and not a status to decode, so it is handled before the macros.
  if (wait_status == -1) {
    return Error("wait: " + ErrnoMessage(ECHILD),
                 std::error_code(ECHILD, std::generic_category()));
  }
  if (WIFEXITED(wait_status)) {
    int code = WEXITSTATUS(wait_status);
    if (code == 0) return Ok();
    return Errorf(Errc::kExitStatus, "exit status {}", code);
  }
  // The low seven bits hold the signal and 0x80 marks a core dump: 0x8b is signal 11, giving
  // "signal: segmentation fault (core dumped)". A plain exit 3 arrives as 0x0300 and is handled
  // above.
  if (WIFSIGNALED(wait_status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(wait_status));
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return Error(std::move(text), Errc::kSignaled);
  }
  return Errorf(Errc::kSignaled, "wait status {}", wait_status);
}

Status Drain(const std::vector<std::pair<int, std::string*>>& outs) {
  std::vector<pollfd> pfds;
  // pfds[i] belongs to outs[i], so finished entries are disabled rather than erased.
  for (const auto& o : outs) pfds.push_back({o.first, POLLIN, 0});
  std::optional<Error> first_error;
  std::vector<char> buf(64 * 1024);
  size_t open = pfds.size();
  while (open > 0) {
    // No timeout: this waits until every holder of a write end has closed it, including
    // descendants that outlive the child.
    int ready = ::poll(pfds.data(), pfds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return SysError("poll", errno);
    }
    for (size_t i = 0; i < pfds.size(); ++i) {
      if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
      // Any event leads to a read, even a bare hang-up, which then returns 0 and ends the stream.
      // One read per wake-up does not block, because poll has just reported the descriptor ready.
      ssize_t got = ::read(pfds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        outs[i].second->append(buf.data(), static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Only the first error is kept, and the failing descriptor is retired like a finished one so
      // that the others are still drained.
      if (got < 0 && !first_error) first_error = SysError("read", errno);
      pfds[i].fd = -1;  // poll skips negative descriptors
      --open;
    }
  }
  if (first_error) return *first_error;
  return Ok();
}

std::string SignalName(int signo) {
  // The lower bound keeps the null slot 0 from becoming a string; numbers past the table, such as
  // 34, give "signal 34".
  if (signo > 0 && signo < static_cast<int>(std::size(kSignalNames)))
    return kSignalNames[signo];
  return fmt::format("signal {}", signo);
}

}  // namespace kestrova::proc::internal
