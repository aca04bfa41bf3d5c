/*
 * Runs conversion work inside a libguestfs appliance, a small qemu machine with the drives
 * attached, behind the Appliance interface. LaunchGuestfsAppliance creates the handle and Launch
 * sets it up and starts it; after that, methods pass their arguments to a guestfs call and turn
 * its failure into an error that carries libguestfs's message and errno. Calls that may hang run
 * under a Watchdog, whose thread kills qemu so that the blocked call returns. Paths for tools that
 * run outside the guest's root are first resolved by InGuest. MakeAppliancePath stands apart and
 * prepares a directory from which libguestfs can build its appliance with extra packages.
 */
#include "convert/appliance/guestfs_appliance.h"

#include <guestfs.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

namespace kestrova::convert {
namespace {

// Frees a NULL-terminated string list that libguestfs returned.
std::vector<std::string> TakeList(char** list) {
  // Both the strings and the array were allocated with malloc for the caller, so each string is
  // freed once copied and the array last. A null list gives an empty vector; callers that must
  // tell failure from an empty list test for null first.
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (char** p = list; *p != nullptr; ++p) {
    out.emplace_back(*p);
    std::free(*p);
  }
  std::free(list);
  return out;
}

// Takes ownership of `s`. Null becomes an empty string, so callers check for failure before they
// call this.
std::string TakeString(char* s) {
  std::string out = s == nullptr ? "" : s;
  std::free(s);
  return out;
}

// Kills the appliance when a call runs past its limit: the call then fails
// with libguestfs's own error.
class Watchdog {
 public:
  // Kills `appliance` past `limit`, or as soon as `stop` says so (looked at
  // every 200 ms; none: only the limit).
  Watchdog(Appliance& appliance, std::chrono::seconds limit,
           std::function<bool()> stop = nullptr)
      : thread_([this, &appliance, limit, stop = std::move(stop)] {
          // The limit runs on the steady clock, so a change of the system time neither shortens
          // nor stretches it.
          const auto deadline = std::chrono::steady_clock::now() + limit;
          std::unique_lock<std::mutex> lock(mu_);
          // The mutex is held from this test until the wait gives it up, so Done cannot set done_
          // and notify in between and go unheard. `stop` and Kill run under the lock, so neither
          // may call Done.
          while (!done_) {
            if (fired_ || std::chrono::steady_clock::now() >= deadline ||
                (stop && stop())) {
              // Again until the call returns: a launch may not have started
              // its qemu yet (supermin still building the appliance).
              fired_ = true;
              appliance.Kill();
            }
            // Done wakes the thread at once, so a short call does not wait out the 200 ms. A
            // spurious wakeup only repeats the checks.
            cv_.wait_for(lock, std::chrono::milliseconds(200));
          }
        }) {}
  ~Watchdog() { Done(); }
  // Ends the watch; true when it had already fired.
  bool Done() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // The join guarantees that no Kill comes from this watch afterwards and that fired_ has its
    // last value. The destructor calls Done again; the thread is then no longer joinable and the
    // same answer comes back.
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  // Declared last because the thread starts in the constructor and uses the mutex, the condition
  // and both flags, which have to be initialised before it.
  std::thread thread_;
};

// The qemu processes whose command line names one of `drives`: the
// appliance being launched, before libguestfs tells its pid.
std::vector<pid_t> QemuOf(const std::vector<std::string>& drives) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    // Only the numeric entries of /proc are processes, which also makes the stol below valid.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
    // The arguments in cmdline are separated by NUL bytes, so the part before the first one is the
    // program. A process that has gone by now reads as empty and is skipped.
    const size_t first = cmd.find('\0');
    if (cmd.substr(0, first).find("qemu-system") == std::string::npos) continue;
    for (const std::string& d : drives) {
      // An empty drive name would be found in every command line and so select every qemu on the
      // host.
      if (!d.empty() && cmd.find(d) != std::string::npos) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return out;
}

// Owns the handle from construction on and closes it in the destructor, also when Launch has
// failed or was not called.
class GuestfsAppliance : public Appliance {
 public:
  explicit GuestfsAppliance(guestfs_h* g) : g_(g) {}
  ~GuestfsAppliance() override {
    // An appliance still up is shut down rather than killed (a kill makes
    // libguestfs report the dead appliance on standard error, whatever the
    // error handler); one that does not go within the bound is killed.
    if (pid_.load() > 0 && !killed_.load() && !shut_down_) {
      // The inner block ends the watch before the handle is closed below. The result of the
      // shutdown is dropped since a destructor cannot report it; callers who need it use Shutdown.
      Watchdog watch(*this, std::chrono::seconds(30));
      (void)guestfs_shutdown(g_);
    }
    guestfs_close(g_);
  }

  Status Launch(const ApplianceOptions& options) {
    // Without a handler libguestfs prints nothing for an error; the text is fetched with
    // guestfs_last_error instead.
    guestfs_set_error_handler(g_, nullptr, nullptr);
    // With the direct backend libguestfs starts qemu itself, without libvirt, which the pid and
    // the search in /proc rely on.
    if (guestfs_set_backend(g_, "direct") != 0) return Failed("launch", "");
    if (options.force_tcg) {
      // The call takes a null-terminated list of non-const char pointers, so the setting is in a
      // local array and not a string literal.
      char tcg[] = "force_tcg";
      char* settings[] = {tcg, nullptr};
      if (guestfs_set_backend_settings(g_, settings) != 0) {
        return Failed("launch", "");
      }
    }
    if (!options.path.empty() &&
        guestfs_set_path(g_, options.path.c_str()) != 0) {
      return Failed("launch", "");
    }
    if (!options.cachedir.empty() &&
        guestfs_set_cachedir(g_, options.cachedir.c_str()) != 0) {
      return Failed("launch", "");
    }
    if (options.memsize_mib > 0 &&
        guestfs_set_memsize(g_, options.memsize_mib) != 0) {
      return Failed("launch", "");
    }
    for (const std::string& drive : options.drives) {
      // The order of the drives decides their names: the first becomes Drive(0), "/dev/sda". The
      // -1 ends the list of optional arguments.
      if (guestfs_add_drive_opts(
              g_, drive.c_str(), GUESTFS_ADD_DRIVE_OPTS_FORMAT,
              options.format.c_str(), GUESTFS_ADD_DRIVE_OPTS_READONLY,
              options.readonly ? 1 : 0, -1) != 0) {
        return Failed("add drive", drive);
      }
    }
    // Has to come before the watch starts: its thread reads drives_ in Kill without a lock.
    drives_ = options.drives;
    Watchdog watch(*this, options.launch_limit, options.stopping);
    const int rc = guestfs_launch(g_);
    // The watch ends before the error is put together, so `late` is final and no kill can follow
    // from it.
    const bool late = watch.Done();
    if (rc != 0) {
      std::string why =
          late ? "no appliance within " +
                     std::to_string(options.launch_limit.count()) + " s"
               : LastError();
      return Error("launch the conversion appliance: " + why);
    }
    // Known only after the launch. Until then pid_ is 0 and Kill searches /proc by the drives.
    pid_ = guestfs_get_pid(g_);
    return Ok();
  }

  std::string Drive(size_t index) const override {
    return std::string("/dev/sd") + static_cast<char>('a' + index);
  }
  std::string ProgramDevice(const std::string& device) const override {
    // libguestfs gives drive N the SCSI serial "hdN", which udev in the
    // appliance links under /dev/disk/by-id whatever name the kernel chose.
    constexpr std::string_view kPrefix = "/dev/sd";
    // Needs at least one character after "/dev/sd", since the letter is read right below.
    if (device.size() <= kPrefix.size() || !device.starts_with(kPrefix)) {
      return device;
    }
    const char letter = device[kPrefix.size()];
    const std::string part = device.substr(kPrefix.size() + 1);
    // Names of another form pass through unchanged: "/dev/sdaa1" has letter 'a' but part "a1",
    // which is not a number.
    if (letter < 'a' || letter > 'z' ||
        part.find_first_not_of("0123456789") != std::string::npos) {
      return device;
    }
    // "/dev/sdb3" becomes "..._hd1-part3" and "/dev/sda" becomes "..._hd0".
    std::string out = "/dev/disk/by-id/scsi-0QEMU_QEMU_HARDDISK_hd" +
                      std::to_string(letter - 'a');
    if (!part.empty()) out += "-part" + part;
    return out;
  }
  Result<std::vector<std::string>> Partitions() override {
    char** list = guestfs_list_partitions(g_);
    // Null means failure here; a drive without partitions gives a list with no entries.
    if (list == nullptr) return Fail(Failed("list partitions", "").error());
    return TakeList(list);
  }
  Result<std::string> VfsType(const std::string& device) override {
    char* s = guestfs_vfs_type(g_, device.c_str());
    if (s == nullptr) return Fail(Failed("vfs-type", device).error());
    return TakeString(s);
  }
  Result<std::string> VfsUuid(const std::string& device) override {
    char* s = guestfs_vfs_uuid(g_, device.c_str());
    if (s == nullptr) return Fail(Failed("vfs-uuid", device).error());
    return TakeString(s);
  }
  Status Mount(const std::string& device,
               const std::string& mountpoint) override {
    if (guestfs_mount(g_, device.c_str(), mountpoint.c_str()) != 0) {
      return Failed("mount", device + " on " + mountpoint);
    }
    return Ok();
  }
  Status UmountAll() override {
    if (guestfs_umount_all(g_) != 0) return Failed("umount-all", "");
    return Ok();
  }
  Result<std::string> ReadFile(const std::string& path) override {
    size_t size = 0;
    char* data = guestfs_read_file(g_, path.c_str(), &size);
    if (data == nullptr) return Fail(Failed("read", path).error());
    // Built with the size, so NUL bytes in the file are kept.
    std::string out(data, size);
    std::free(data);
    return out;
  }
  Status WriteFile(const std::string& path, std::string_view content) override {
    // A string_view need not end in a NUL, so the length goes along with the pointer.
    if (guestfs_write(g_, path.c_str(), content.data(), content.size()) != 0) {
      return Failed("write", path);
    }
    return Ok();
  }
  Result<bool> Exists(const std::string& path) override {
    return Bool(guestfs_exists(g_, path.c_str()), "exists", path);
  }
  Result<bool> IsDir(const std::string& path) override {
    // Without this option libguestfs looks at the link itself, and a link to a directory would not
    // count as one.
    return Bool(guestfs_is_dir_opts(g_, path.c_str(),
                                    GUESTFS_IS_DIR_OPTS_FOLLOWSYMLINKS, 1, -1),
                "is-dir", path);
  }
  Result<bool> IsFile(const std::string& path) override {
    return Bool(
        guestfs_is_file_opts(g_, path.c_str(),
                             GUESTFS_IS_FILE_OPTS_FOLLOWSYMLINKS, 1, -1),
        "is-file", path);
  }
  Result<bool> IsSymlink(const std::string& path) override {
    return Bool(guestfs_is_symlink(g_, path.c_str()), "is-symlink", path);
  }
  Result<std::vector<std::string>> List(const std::string& path) override {
    char** list = guestfs_ls(g_, path.c_str());
    if (list == nullptr) return Fail(Failed("ls", path).error());
    return TakeList(list);
  }
  Status MkdirP(const std::string& path) override {
    return Check(guestfs_mkdir_p(g_, path.c_str()), "mkdir -p", path);
  }
  // mv, cp and rm run in the appliance's own root, not chrooted into the
  // guest: their paths go through InGuest first, so the guest's absolute
  // links lead where the guest's own tools would take them.
  Status Rename(const std::string& from, const std::string& to) override {
    // Neither last component is followed, so renaming a link moves the link and a link at the
    // destination is replaced, not written through.
    ASSIGN_OR_RETURN(std::string src, InGuest(from, /*follow_last=*/false));
    ASSIGN_OR_RETURN(std::string dst, InGuest(to, /*follow_last=*/false));
    return Check(guestfs_mv(g_, src.c_str(), dst.c_str()), "mv",
                 from + " " + to);
  }
  Status Copy(const std::string& from, const std::string& to) override {
    // Here the last link is followed on both sides: the copy is made from the file behind `from`
    // and lands behind `to` if that is a link with a target.
    ASSIGN_OR_RETURN(std::string src, InGuest(from, /*follow_last=*/true));
    ASSIGN_OR_RETURN(std::string dst, InGuest(to, /*follow_last=*/true));
    return Check(guestfs_cp_a(g_, src.c_str(), dst.c_str()), "cp -a",
                 from + " " + to);
  }
  Status CopyContent(const std::string& from, const std::string& to) override {
    ASSIGN_OR_RETURN(std::string src, InGuest(from, /*follow_last=*/true));
    ASSIGN_OR_RETURN(std::string dst, InGuest(to, /*follow_last=*/true));
    return Check(guestfs_cp(g_, src.c_str(), dst.c_str()), "cp", from + " " + to);
  }
  Status RemoveAll(const std::string& path) override {
    // The last component is not followed, so a link is removed and its target stays. InGuest fails
    // when the parent directory is missing.
    Result<std::string> real = InGuest(path, /*follow_last=*/false);
    if (!real) {
      // A directory that is not there holds nothing to remove.
      if (guestfs_exists(g_, path.c_str()) == 0) return Ok();
      // Reached when the path exists or when the check itself failed with -1. The error is the one
      // InGuest saved, as the later call may have changed the handle's last error.
      return real.error();
    }
    return Check(guestfs_rm_rf(g_, real->c_str()), "rm -rf", path);
  }
  Status Symlink(const std::string& target,
                 const std::string& linkname) override {
    // Only the link's own place is resolved. The target is stored as given, so a relative one is
    // read from the link's directory.
    ASSIGN_OR_RETURN(std::string link, InGuest(linkname, false));
    return Check(guestfs_ln_s(g_, target.c_str(), link.c_str()), "ln -s",
                 target + " " + linkname);
  }
  Status Chmod(int mode, const std::string& path) override {
    return Check(guestfs_chmod(g_, mode, path.c_str()), "chmod", path);
  }
  Status Upload(const std::string& host_path,
                const std::string& path) override {
    return Check(guestfs_upload(g_, host_path.c_str(), path.c_str()), "upload",
                 host_path + " to " + path);
  }
  Status Download(const std::string& path,
                  const std::string& host_path) override {
    return Check(guestfs_download(g_, path.c_str(), host_path.c_str()),
                 "download", path);
  }
  Result<std::string> Command(const std::vector<std::string>& argv,
                              std::chrono::seconds limit) override {
    std::vector<char*> args;
    // The pointers refer to the strings in `argv`, which outlive the call. libguestfs takes them
    // as non-const but does not change them, and the list has to end with a null.
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Watchdog watch(*this, limit);
    char* out = guestfs_command(g_, args.data());
    const bool late = watch.Done();
    const std::string what = argv.empty() ? "" : argv.front();
    // Tested before `out`: if the watch fired just as the command finished, there may be output,
    // but the appliance has been killed and later calls would fail. The output is then freed here;
    // free accepts null.
    if (late) {
      std::free(out);
      return Fail(Error("command " + what + ": no end within " +
                        std::to_string(limit.count()) +
                        " s; the appliance was stopped"));
    }
    if (out == nullptr) return Fail(Failed("command", what).error());
    return TakeString(out);
  }
  Status GrubInstall(const std::string& root, const std::string& device,
                     std::chrono::seconds limit) override {
    Watchdog watch(*this, limit);
    const int rc = guestfs_grub_install(g_, root.c_str(), device.c_str());
    // As in Command, a watch that fired outweighs rc, because the appliance is gone even if the
    // call succeeded.
    if (watch.Done()) {
      return Error("grub-install " + device + ": no end within " +
                   std::to_string(limit.count()) +
                   " s; the appliance was stopped");
    }
    return Check(rc, "grub-install", device);
  }
  Result<std::string> PreadDevice(const std::string& device, size_t count,
                                  int64_t offset) override {
    size_t size = 0;
    char* data = guestfs_pread_device(g_, device.c_str(),
                                      static_cast<int>(count), offset, &size);
    if (data == nullptr) return Fail(Failed("pread-device", device).error());
    // `size` is what was really read and can be less than `count`; the bytes are raw and may
    // contain NULs.
    std::string out(data, size);
    std::free(data);
    return out;
  }
  Status PwriteDevice(const std::string& device, std::string_view data,
                      int64_t offset) override {
    size_t done = 0;
    // One call may write only a part. If 600 of 1000 bytes go out first, the next call sends the
    // remaining 400 from data + 600 to offset + 600. Empty data makes no call.
    while (done < data.size()) {
      int n = guestfs_pwrite_device(g_, device.c_str(), data.data() + done,
                                    data.size() - done,
                                    offset + static_cast<int64_t>(done));
      // Zero is taken as a failure too, since the loop would otherwise make no progress and not
      // end.
      if (n <= 0) return Failed("pwrite-device", device);
      done += static_cast<size_t>(n);
    }
    return Ok();
  }
  Status Shutdown() override {
    // Unmounting and syncing come first so that the guest's changes are on the drives before qemu
    // stops. If either fails, shut_down_ stays false and the destructor still shuts the appliance
    // down.
    if (guestfs_umount_all(g_) != 0) return Failed("umount-all", "");
    if (guestfs_sync(g_) != 0) return Failed("sync", "");
    // Set before the call, so that the destructor does not try a second shutdown after a failed
    // one.
    shut_down_ = true;
    if (guestfs_shutdown(g_) != 0) return Failed("shut down the appliance", "");
    return Ok();
  }
  void Kill() override {
    // Tells the destructor to go straight to the close, as there is no appliance left to shut down
    // in order.
    killed_.store(true);
    const int pid = pid_.load();
    // The test matters beyond the launch: kill with 0 signals the caller's own process group, and
    // with -1 every process it may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      return;
    }
    // Still launching: libguestfs names its qemu only once it is up.
    for (pid_t q : QemuOf(drives_)) ::kill(q, SIGKILL);
  }
  Result<int64_t> DeviceSize(const std::string& device) override {
    const int64_t size = guestfs_blockdev_getsize64(g_, device.c_str());
    // libguestfs reports failure as -1, so a size of 0 is a valid answer.
    if (size < 0) return Fail(Failed("blockdev-getsize64", device).error());
    return size;
  }
  Result<std::string> PartType(const std::string& device) override {
    char* s = guestfs_part_get_parttype(g_, device.c_str());
    if (s == nullptr) return Fail(Failed("part-get-parttype", device).error());
    return TakeString(s);
  }
  Result<std::string> PartGetGptType(const std::string& device,
                                     int partnum) override {
    char* s = guestfs_part_get_gpt_type(g_, device.c_str(), partnum);
    if (s == nullptr) {
      return Fail(Failed("part-get-gpt-type",
                         device + " " + std::to_string(partnum))
                      .error());
    }
    return TakeString(s);
  }
  Status PartExpandGpt(const std::string& device) override {
    return Check(guestfs_part_expand_gpt(g_, device.c_str()), "part-expand-gpt",
                 device);
  }
  Status Ntfsfix(const std::string& device) override {
    return Check(guestfs_ntfsfix(g_, device.c_str(), -1), "ntfsfix", device);
  }

 private:
  std::string LastError() const {
    const char* e = guestfs_last_error(g_);
    // libguestfs returns null when the handle has no error stored, and a std::string must not be
    // built from null.
    return e == nullptr ? "unknown error" : e;
  }
  // The guest path `path` with every link of its directory resolved inside
  // the guest (realpath runs chrooted into it), and of its last component
  // too when `follow_last` and it leads somewhere. Fails when the directory
  // does not exist in the guest.
  Result<std::string> InGuest(const std::string& path, bool follow_last) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // Trailing slashes are gone by now, so "/etc/default/" splits into "/etc" and "default".
    const size_t slash = p.rfind('/');
    const std::string name =
        slash == std::string::npos ? p : p.substr(slash + 1);
    // These have no last name that could be kept apart from its directory, so realpath resolves
    // the whole path, whatever `follow_last` says.
    if (p == "/" || name == "." || name == ".." || slash == std::string::npos) {
      char* real = guestfs_realpath(g_, p.c_str());
      if (real == nullptr) return Fail(Failed("realpath", path).error());
      return TakeString(real);
    }
    // For "/vmlinuz" the slash is at 0 and the directory is "/", not an empty string.
    const std::string dir = slash == 0 ? "/" : p.substr(0, slash);
    char* real = guestfs_realpath(g_, dir.c_str());
    if (real == nullptr) return Fail(Failed("realpath", dir).error());
    std::string out = TakeString(real);
    // If "/boot" links to "/mnt/b", "/boot/x" becomes "/mnt/b/x". The name may be missing, which a
    // destination needs. The separator is left out after "/" to avoid "//vmlinuz".
    out += (out == "/" ? "" : "/") + name;
    if (follow_last && guestfs_is_symlink(g_, out.c_str()) > 0) {
      // A link that leads nowhere stays: cp then refuses to write through it.
      if (char* target = guestfs_realpath(g_, out.c_str())) {
        // The resolved target replaces the link's path, so a tool outside the guest's root meets
        // no link that it would read from the wrong root.
        out = TakeString(target);
      }
    }
    return out;
  }
  // Carries the appliance's errno where it gave one, so callers can tell a
  // missing device (ENOENT) from a failed one without reading the text.
  Status Failed(const std::string& op, const std::string& subject) const {
    // The handle keeps only its latest error, so this has to be called before another guestfs call
    // on it.
    std::string text =
        op + (subject.empty() ? "" : " " + subject) + ": " + LastError();
    const int err = guestfs_last_errno(g_);
    // Zero means that libguestfs has no errno for this error; the text alone is then returned
    // rather than a code that reads as success.
    if (err == 0) return Error(std::move(text));
    return Error(std::move(text),
                 std::error_code(err, std::generic_category()));
  }
  Status Check(int rc, const std::string& op, const std::string& subject) {
    if (rc != 0) return Failed(op, subject);
    return Ok();
  }
  // libguestfs answers these questions with 1, 0 or -1, and -1 must not pass for true.
  Result<bool> Bool(int rc, const std::string& op, const std::string& path) {
    if (rc < 0) return Fail(Failed(op, path).error());
    return rc != 0;
  }

  guestfs_h* g_;
  // Atomic, like killed_, because Kill runs on the watch's thread while another thread is inside a
  // guestfs call.
  std::atomic<int> pid_{0};
  std::atomic<bool> killed_{false};
  // A plain bool is enough: Shutdown and the destructor use it and Kill does not.
  bool shut_down_ = false;
  std::vector<std::string> drives_;  // set before the launch, then constant
};

}  // namespace

// Fills `dir`/supermin.d with links to the installed libguestfs's files and one more file that
// lists `packages`, then returns `dir`. It can be run again on the same directory: correct links
// and an unchanged list stay untouched.
Result<std::string> MakeAppliancePath(
    const std::string& dir, const std::vector<std::string>& packages) {
  namespace stdfs = std::filesystem;
  std::string system_path;
  {
    guestfs_h* g = guestfs_create();
    if (g == nullptr) {
      return Fail(Error("appliance path: cannot create a libguestfs handle"));
    }
    // The handle exists only to ask for the default path. The string belongs to it, so it is
    // copied before the close.
    if (const char* p = guestfs_get_path(g)) system_path = p;
    guestfs_close(g);
  }
  // The default may be a search path ("a:b"): the first with a supermin.d.
  stdfs::path source;
  for (size_t start = 0; start <= system_path.size();) {
    size_t colon = system_path.find(':', start);
    if (colon == std::string::npos) colon = system_path.size();
    stdfs::path candidate =
        stdfs::path(system_path.substr(start, colon - start)) / "supermin.d";
    std::error_code ec;
    // An empty piece, as in "a::b", has colon == start and is skipped. For "a:b" the loop tries
    // "a", then "b", and ends once start is past the size.
    if (colon > start && stdfs::is_directory(candidate, ec)) {
      source = candidate;
      break;
    }
    start = colon + 1;
  }
  if (source.empty()) {
    return Fail(Error("appliance path: no supermin.d in libguestfs's path \"" +
                      system_path + "\""));
  }
  // Only supermin.d is made below `dir`, which is the level libguestfs's path names.
  const stdfs::path target = stdfs::path(dir) / "supermin.d";
  std::error_code ec;
  stdfs::create_directories(target, ec);
  if (ec) {
    return Fail(Error("appliance path: mkdir " + target.string() + ": " +
                      ec.message()));
  }
  std::set<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(source, ec)) {
    const stdfs::path link = target / entry.path().filename();
    names.insert(entry.path().filename().string());
    std::error_code e;
    // A link that already points to the right file is left alone. Its name is in `names` already,
    // so the cleanup below does not take it for a stale one.
    if (stdfs::is_symlink(link, e) &&
        stdfs::read_symlink(link, e) == entry.path()) {
      continue;
    }
    // create_symlink fails when the name is taken, so an old entry goes first. A missing one is no
    // error, and `e` is set anew by the next call.
    stdfs::remove(link, e);
    stdfs::create_symlink(entry.path(), link, e);
    if (e) {
      return Fail(
          Error("appliance path: link " + link.string() + ": " + e.message()));
    }
  }
  // A source that cannot be opened gives an empty loop and sets ec, so the error shows up only
  // here.
  if (ec) {
    return Fail(
        Error("appliance path: list " + source.string() + ": " + ec.message()));
  }
  // A file libguestfs no longer ships would leave a dangling link that
  // fails the appliance's build.
  for (const auto& entry : stdfs::directory_iterator(target, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code e;
    // Only links are removed: the package list is a regular file whose name is not in `names`, and
    // it has to stay.
    if (!names.count(name) && stdfs::is_symlink(entry.path(), e)) {
      stdfs::remove(entry.path(), e);
    }
  }
  std::string list;
  // One name per line in the order given, so the same packages in another order count as a changed
  // list.
  for (const std::string& p : packages) list += p + "\n";
  const stdfs::path list_path = target / "packages-kestrova";
  const stdfs::path tmp = target / ".packages-kestrova.tmp";
  {
    // Written beside its final place, so the rename below stays within one file system and
    // replaces the list in one step.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << list;
    // Closed before the test, because a write error may show only when the buffer is flushed.
    out.close();
    if (!out) {
      return Fail(Error("appliance path: write " + tmp.string() + ": failed"));
    }
  }
  // Rewritten only when it changes: a newer list makes supermin rebuild.
  std::ifstream old(list_path, std::ios::binary);
  std::string before((std::istreambuf_iterator<char>(old)), {});
  // is_open tells a missing list from an empty one: without packages both strings are empty, but
  // the file still has to be created the first time.
  if (old.is_open() && before == list) {
    stdfs::remove(tmp, ec);
    return dir;
  }
  stdfs::rename(tmp, list_path, ec);
  if (ec) {
    return Fail(Error("appliance path: rename " + list_path.string() + ": " +
                      ec.message()));
  }
  return dir;
}

Result<std::unique_ptr<Appliance>> LaunchGuestfsAppliance(
    const ApplianceOptions& options) {
  guestfs_h* g = guestfs_create();
  if (g == nullptr) {
    return Fail(
        Error("launch the conversion appliance: cannot create a "
              "libguestfs handle"));
  }
  // The object owns the handle from here on, so the early return below closes it too. After a
  // failed launch pid_ is still 0 and the destructor skips the shutdown.
  auto appliance = std::make_unique<GuestfsAppliance>(g);
  RETURN_IF_ERROR(appliance->Launch(options));
  return std::unique_ptr<Appliance>(std::move(appliance));
}

}  // namespace kestrova::convert
