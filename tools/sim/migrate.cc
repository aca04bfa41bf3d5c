/*
 * Moves image files through a running transport and gathers the outcome, by issuing the commands a
 * conductor would and feeding the data from a simulated packer agent. The options become a set-up
 * request and a parallel list of source files; the two are paired by index, so their order must
 * stay the same. Migrate then runs strictly in sequence, and a step's failure returns at once,
 * leaving later steps undone. The conductor and packer objects are shared with it throughout: the
 * first supplies the notices that Migrate and Convert wait on, the second streams the blocks.
 */
#include "sim/migrate.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "sim/control.h"
#include "sim/image.h"

namespace kestrova::sim {

std::string SourceVolumePath(size_t i) {
  return "/dev/sd" + std::string(1, static_cast<char>('a' + i % 26)) +
         (i >= 26 ? std::to_string(i / 26) : "");
}

Result<wire::SetupTaskTransportRequest> SetupRequest(
    const MigrateOptions& opts) {
  wire::SetupTaskTransportRequest req;
  req.TaskID = opts.task;
  req.HostOsType = opts.os_type;
  req.HostOsName = opts.os_name;
  req.KernelVer = opts.kernel_ver;
  req.NeedV2V = opts.need_v2v;
  req.Agent = true;
  for (size_t i = 0; i < opts.images.size(); ++i) {
    // The stat serves two ends: a missing image fails here, before any command is sent, and the
    // size becomes the volume's Capacity.
    struct stat st {};
    if (::stat(opts.images[i].source.c_str(), &st) != 0) {
      return SysError("stat", opts.images[i].source, errno);
    }
    // Only index 0 can be the root. With the part layout, the images after it are still sent as
    // whole data disks.
    const bool root = i == 0;
    const bool part = root && opts.layout == SourceLayout::kPart;
    wire::VolumeInfo v;
    v.Path = SourceVolumePath(i);
    if (part && !opts.root_path.empty()) {
      v.Path = opts.root_path;
    } else if (part) {
      // Each non-empty test adds 0 or 1, so a root with both a boot and an EFI System Partition
      // image becomes "/dev/sda3", and one with neither "/dev/sda1".
      v.Path += std::to_string(1 + !opts.boot_image.empty() +
                               !opts.esp_image.empty());
    }
    v.Type = part ? "part" : "disk";
    if (part) v.FileSystem = opts.fs;
    // Migrate reuses this value as the number of bytes to compare when verifying.
    v.Capacity = st.st_size;
    v.UseType = root ? "root" : "data";
    v.MountPoint = root ? "/" : "";
    if (root && !part) v.RootPartitionNum = opts.root_partition;
    v.MappedDevice = opts.images[i].target;
    v.MappedUuid = opts.images[i].uuid;
    req.VolumeInfos.push_back(v);
  }
  // Boot and EFI System Partition volumes are appended after all the images, in this order.
  // VolumeSources repeats the order and must change with it.
  if (!opts.boot_image.empty()) {
    // The test for empty images also guards the front() calls below, which put the boot volume on
    // the root's target disk.
    if (opts.layout != SourceLayout::kPart || opts.images.empty()) {
      return Error("a boot volume needs the part layout and a root image",
                   Errc::kInvalid);
    }
    struct stat st {};
    if (::stat(opts.boot_image.c_str(), &st) != 0) {
      return SysError("stat", opts.boot_image, errno);
    }
    wire::VolumeInfo v;
    v.Path = opts.boot_path;
    v.Type = "part";
    v.FileSystem = opts.boot_fs;
    v.Capacity = st.st_size;
    v.UseType = "boot";
    v.MountPoint = "/boot";
    v.MappedDevice = opts.images.front().target;
    v.MappedUuid = opts.images.front().uuid;
    req.VolumeInfos.push_back(v);
  }
  if (!opts.esp_image.empty()) {
    if (opts.layout != SourceLayout::kPart || opts.images.empty()) {
      return Error(
          "an EFI System Partition volume needs the part layout and a root "
          "image",
          Errc::kInvalid);
    }
    struct stat st {};
    if (::stat(opts.esp_image.c_str(), &st) != 0) {
      return SysError("stat", opts.esp_image, errno);
    }
    wire::VolumeInfo v;
    v.Path = opts.esp_path;
    v.Type = "part";
    v.FileSystem = "vfat";
    v.Capacity = st.st_size;
    v.UseType = opts.esp_use_type;
    v.MountPoint = "/boot/efi";
    v.MappedDevice = opts.images.front().target;
    v.MappedUuid = opts.images.front().uuid;
    req.VolumeInfos.push_back(v);
  }
  return req;
}

namespace {

// The image read for each volume of the set-up request, in its order.
std::vector<std::string> VolumeSources(const MigrateOptions& opts) {
  // Entry i must be the file behind VolumeInfos[i]. With two images and a boot image, index 2 is
  // the boot image in both lists.
  std::vector<std::string> out;
  for (const auto& img : opts.images) out.push_back(img.source);
  if (!opts.boot_image.empty()) out.push_back(opts.boot_image);
  if (!opts.esp_image.empty()) out.push_back(opts.esp_image);
  return out;
}

}  // namespace

Result<wire::SetupTaskTransportRequest> SetupRequest(
    const std::string& task, const std::vector<MigrateImage>& images,
    bool need_v2v) {
  // Everything not set here keeps its MigrateOptions default, so the layout is kDisk and there is
  // no boot or EFI System Partition volume.
  MigrateOptions opts;
  opts.task = task;
  opts.images = images;
  opts.need_v2v = need_v2v;
  return SetupRequest(opts);
}

std::string WrittenDevice(const wire::VolumeInfo& v, bool beside_boot) {
  if (v.Type == "disk") return v.MappedDevice;
  // For a target "t.img", a root beside a boot volume gives "t.img2", while the boot volume or a
  // lone root gives "t.img1". Migrate calls this only to verify, which it refuses with an EFI
  // System Partition image, so that case does not arise there.
  return v.MappedDevice + (v.UseType == "root" && beside_boot ? "2" : "1");
}

namespace {

template <typename Resp>
Status Check(const char* step, const Result<Resp>& r) {
  if (!r) return r.error().Wrap(std::string(step) + ": %s");
  // A call that went through can still carry a refusal in its answer, so both layers are tested.
  // Either way the step's name leads the error text.
  if (r->ErrCode != 0) {
    return Errorf(Errc::kInvalid, "{}: ErrCode {}: {}", step, r->ErrCode,
                  r->ErrMsg);
  }
  return Ok();
}

// The conversion request and its outcome as the conductor hears it: the
// error text of the 301 notice (empty for success) and the seconds it took.
Result<std::pair<std::string, double>> Convert(const MigrateOptions& opts,
                                               const TransportControl& target,
                                               Conductor& conductor) {
  auto say = [&](const std::string& line) {
    if (opts.print) opts.print(line);
  };
  const auto t0 = std::chrono::steady_clock::now();
  wire::AskTransportV2VRequest ask;
  ask.TaskID = opts.task;
  say("conversion of task " + opts.task + " requested");
  RETURN_IF_ERROR(Check("conversion request", target.AskV2V(ask)));
  // Matches on the task as well as the code, because one conductor may hear notices of several
  // tasks. The pointer returned points into the list passed in and lives no longer than it.
  auto find = [&](const std::vector<Notification>& notes,
                  int32_t code) -> const Notification* {
    for (const auto& n : notes) {
      if (n.msg.TaskID == opts.task && n.msg.Code == code) return &n;
    }
    return nullptr;
  };
  // This wait and the one for 301 each get the full timeout, so a conversion can take up to twice
  // opts.timeout before it is given up.
  if (!conductor.WaitFor(
          [&](const auto& notes) { return find(notes, 300) != nullptr; },
          opts.timeout)) {
    return Error("the conductor did not hear the conversion start (300)",
                 Errc::kNotFound);
  }
  say("conversion started (300)");
  if (!conductor.WaitFor(
          [&](const auto& notes) { return find(notes, 301) != nullptr; },
          opts.timeout)) {
    return Error("the conductor did not hear the conversion outcome (301)",
                 Errc::kNotFound);
  }
  // Kept in a local because `end` points into it until the return. The lookup relies on the
  // conductor still holding the 301 that the wait has just seen.
  const auto notes = conductor.Notifications();
  const Notification* end = find(notes, 301);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  std::string error = end->msg.ErrorCode == 0 ? "" : end->msg.Msg;
  say(error.empty()
          ? fmt::format("conversion finished (301): success in {:.1f} s", secs)
          : fmt::format("conversion finished (301): failed after {:.1f} s: {}",
                        secs, error));
  // A failed conversion is returned as a value, not as an error, so Migrate still goes on to
  // removal and verification.
  return std::make_pair(error, secs);
}

// Runs a hook program (`role`: "after-setup", "before-convert") with the
// simulator's own standard streams, so whatever it prints reaches the user
// as it happens.
Status RunHook(const std::string& role, const std::vector<std::string>& argv) {
  // argv must not be empty; both callers test that before calling.
  const std::string& prog = argv.front();
  std::vector<char*> args;
  // posix_spawnp takes non-const pointers but does not modify the strings. They belong to argv,
  // which outlives the call, and the list must end in a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, hence rc in the message. The
  // null file actions and attributes let the child inherit the standard streams.
  if (int rc = ::posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, args.data(),
                              environ);
      rc != 0) {
    return SysError(role + " program: start", prog, rc);
  }
  int status = 0;
  // A signal can interrupt the wait while the child is still running, so EINTR only means trying
  // again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return SysError(role + " program: wait", prog, errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  if (WIFEXITED(status)) {
    return Errorf(Errc::kExitStatus,
                  "{} program {}: exited with status {}", role, prog,
                  WEXITSTATUS(status));
  }
  return Errorf(Errc::kSignaled, "{} program {}: killed by signal {}", role,
                prog, WTERMSIG(status));
}

}  // namespace

Result<MigrateResult> Migrate(const MigrateOptions& opts) {
  const std::string cert = opts.cert.empty() ? opts.ca : opts.cert;
  if (opts.conductor_port.empty() || opts.packer_port.empty()) {
    return Error(
        "the conductor and packer ports must be given (the transport's "
        "conductor-port "
        "and packer-port)",
        Errc::kInvalid);
  }
  // Both roles are started before the migration begins, so they are there when the transport calls
  // them. They are locals and live until the inner Migrate has returned.
  ASSIGN_OR_RETURN(auto conductor,
                   Conductor::Start(cert, "127.0.0.1", opts.conductor_port));
  ASSIGN_OR_RETURN(auto packer, PackerAgent::Start(cert, opts.ca, "127.0.0.1",
                                                   opts.packer_port));
  return Migrate(opts, *conductor, *packer);
}

Result<MigrateResult> Migrate(const MigrateOptions& opts, Conductor& conductor,
                              PackerAgent& packer) {
  auto say = [&](const std::string& line) {
    if (opts.print) opts.print(line);
  };
  if (opts.images.empty()) return Error("no images to migrate", Errc::kInvalid);
  if (opts.verify && !opts.esp_image.empty()) {
    return Error(
        "verify does not go with an EFI System Partition volume: where it "
        "lands depends on the target's firmware",
        Errc::kInvalid);
  }
  // Block options and image files are checked before the first command, so an error in them leaves
  // nothing set up on the transport.
  RETURN_IF_ERROR(Validate(opts.blocks));
  ASSIGN_OR_RETURN(auto setup, SetupRequest(opts));
  const std::vector<std::string> sources = VolumeSources(opts);
  std::vector<SourceVolume> volumes;
  for (size_t i = 0; i < sources.size(); ++i) {
    volumes.push_back({setup.VolumeInfos[i].Path, sources[i]});
  }
  ASSIGN_OR_RETURN(int64_t total, TotalBytes(volumes));
  ASSIGN_OR_RETURN(auto target, TransportControl::New(opts.ca, opts.transport));
  // `target` gets the set-up, the conversion and a removal, `first` the snapshot. Without a relay
  // both clients use the same address.
  const std::string first_addr =
      opts.relay_via.empty() ? opts.transport : opts.relay_via;
  ASSIGN_OR_RETURN(auto first, TransportControl::New(opts.ca, first_addr));

  // Progress lines: one each time the conductor's percentage passes a tenth.
  std::mutex mark_mu;
  int next_mark = 10;
  const auto started = std::chrono::steady_clock::now();
  // The callback holds references to this call's locals, such as next_mark and total; only the
  // task name is copied.
  conductor.OnNotification([&, task = opts.task](const Notification& n) {
    if (n.msg.TaskID != task || n.msg.Code != 100) return;
    auto p = ParseProgress(n.msg.CodeValue);
    if (!p) return;
    {
      // Testing and advancing the mark under one lock keeps two notices from both printing for the
      // same tenth.
      std::lock_guard lock(mark_mu);
      if (p->percent < next_mark) return;
      // At 37 the next mark is 40, even if 20 and 30 were jumped over. At 100 it becomes 110, so
      // repeated final notices print nothing more.
      next_mark = static_cast<int>(p->percent / 10 + 1) * 10;
    }
    double secs = std::chrono::duration<double>(
                      std::chrono::steady_clock::now() - started)
                      .count();
    say(fmt::format("  {:>3}%  {:>10} of {}  {:6.1f} s{}", p->percent,
                    HumanBytes(p->sent), HumanBytes(total), secs,
                    p->seconds_left > 0
                        ? fmt::format("  ~{} s left", p->seconds_left)
                        : ""));
  });
  // Clears the callback on every return path, early errors included, because the conductor may
  // belong to the caller and outlive this call. Being declared after the locals the callback
  // refers to, it is destroyed before them.
  struct Unhook {
    Conductor& c;
    ~Unhook() { c.OnNotification(nullptr); }
  } unhook{conductor};

  say(fmt::format("set-up of task {} on {}: {} volume(s), {}", opts.task,
                  opts.transport, setup.VolumeInfos.size(), HumanBytes(total)));
  RETURN_IF_ERROR(Check("set-up", target.Setup(setup)));
  if (!opts.after_setup.empty()) {
    say("running " + opts.after_setup.front());
    RETURN_IF_ERROR(RunHook("after-setup", opts.after_setup));
  }

  StreamPlan plan;
  plan.transport = first_addr;
  plan.volumes = volumes;
  plan.blocks = opts.blocks;
  plan.streams = opts.streams;
  // The plan must be in place before the snapshot command, which the transport passes on to the
  // packer.
  packer.Plan(opts.task, plan);

  wire::CreateTransportSnapshotRequest snap;
  snap.TaskID = opts.task;
  snap.HostAddr = "127.0.0.1";
  // A relaying transport creates its task only for the first cycle (0).
  snap.SnapshotTimes = opts.relay_via.empty() ? 1 : 0;
  snap.Compressed = opts.compress;
  snap.Agent = true;
  snap.Passwd = opts.passwd;
  for (const auto& v : volumes) snap.SrcVolumePaths.push_back(v.path);
  if (!opts.relay_via.empty()) {
    ASSIGN_OR_RETURN(auto hp, net::SplitHostPort(opts.transport));
    // Only the host part of "host:port" is sent; the port is dropped.
    snap.TransportAddr = hp.first;
  }
  say(fmt::format("snapshot: {}, {} stream(s), {} blocks of {} per request",
                  opts.compress ? "zlib-compressed" : "uncompressed",
                  opts.streams, opts.blocks.blocks_per_request,
                  HumanBytes(opts.blocks.block_size)));
  const auto t0 = std::chrono::steady_clock::now();
  RETURN_IF_ERROR(Check("snapshot", first.Snapshot(snap)));
  // Go comes after the snapshot's answer has been checked, so a refused snapshot never starts the
  // stream.
  RETURN_IF_ERROR(packer.Go(opts.task));

  ASSIGN_OR_RETURN(StreamStats stats, packer.Wait(opts.task, opts.timeout));
  // The end of sending does not prove that the transport has reported completion, so the exact
  // final value is awaited too. For a total of 1048576 bytes it is "100,0,1048576".
  const std::string done = fmt::format("100,0,{}", total);
  if (!conductor.WaitForProgress(opts.task, done, opts.timeout)) {
    return Error("the conductor did not receive \"" + done + "\"",
                 Errc::kNotFound);
  }
  MigrateResult result;
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  result.bytes = total;
  result.carried = stats.carried;
  result.requests = stats.requests;
  for (const auto& n : conductor.Notifications()) {
    if (n.msg.TaskID != opts.task || n.msg.Code != 100) continue;
    ++result.progress_notifications;
    // Overwritten by each match, so the last notice in the list remains.
    result.final_progress = n.msg.CodeValue;
  }

  // Without `convert` the hook is skipped, even when one is given.
  if (opts.convert && !opts.before_convert.empty()) {
    say("running " + opts.before_convert.front());
    RETURN_IF_ERROR(RunHook("before-convert", opts.before_convert));
  }
  if (opts.convert) {
    ASSIGN_OR_RETURN(auto conversion, Convert(opts, target, conductor));
    result.converted = true;
    result.conversion_error = conversion.first;
    result.conversion_seconds = conversion.second;
  }

  // Reached only if no earlier step returned an error; after such an error the task is not removed
  // here. With a relay, its task is removed before the target's.
  if (opts.remove) {
    wire::RemoveTaskTransportRequest rm;
    rm.TaskID = opts.task;
    rm.Passwd = opts.passwd;
    rm.Agent = true;
    if (!opts.relay_via.empty())
      RETURN_IF_ERROR(Check("removal on the relay", first.Remove(rm)));
    RETURN_IF_ERROR(Check("removal", target.Remove(rm)));
    say("task " + opts.task + " removed");
  }
  if (opts.verify) {
    const bool beside_boot = !opts.boot_image.empty();
    for (size_t i = 0; i < sources.size(); ++i) {
      const std::string written =
          WrittenDevice(setup.VolumeInfos[i], beside_boot);
      // The length is the source's size, so a target that is longer than its image still passes.
      // With a boot image, index 0 is compared with "<target>2" and the boot image with
      // "<target>1".
      ASSIGN_OR_RETURN(
          int64_t at,
          FirstDifference(sources[i], written, setup.VolumeInfos[i].Capacity));
      // A negative result means that no difference was found; byte 0 is a real position and must
      // count as one.
      if (at >= 0) {
        return Errorf(Errc::kInvalid, "{} differs from {} at byte {}", written,
                      sources[i], at);
      }
    }
    result.identical = true;
  }
  return result;
}

}  // namespace kestrova::sim
