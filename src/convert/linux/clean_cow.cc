#include "convert/linux/clean_cow.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "convert/disk/disk.h"
#include "log/logger.h"

namespace kestrova::convert {
namespace {

using log::F;

// Names of the snapshot driver's copy-on-write files in a volume's top
// directory.
constexpr std::string_view kCowPrefix = ".datto";

bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
    if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
    if (x != y) return false;
  }
  return true;
}

struct RemoveFailure {
  Error error;
  // One line per entry that could not be removed, as an operator reads it.
  std::string diagnostic;
};

// Removes every entry directly inside the mounted volume's top directory
// whose name begins with ".datto", with everything below it. A symbolic
// link is removed itself, never followed. Returns the first failure and a
// line for each.
std::optional<RemoveFailure> RemoveCowEntries(Appliance& guest) {
  std::optional<RemoveFailure> failure;
  auto fail = [&](const Error& e) {
    if (!failure) failure = RemoveFailure{e, ""};
    failure->diagnostic += e.text() + "\n";
  };
  Result<std::vector<std::string>> names = guest.List("/");
  if (!names) {
    fail(names.error());
    return failure;
  }
  for (const std::string& name : *names) {
    if (!name.starts_with(kCowPrefix)) continue;
    if (Status st = guest.RemoveAll("/" + name); !st) fail(st.error());
  }
  return failure;
}

}  // namespace

Status cleanCow(const Context& ctx) {
  ctx.logger.Info("clean cow", F("TaskID", ctx.ID()));
  std::lock_guard<std::mutex> lock(ctx.task->Mutex);
  // The name the log texts give the volume's top directory.
  const std::string dir = ctx.CowDir();

  for (const wire::VolumeInfo& v : ctx.task->VolumeInfos) {
    std::string dev;
    if (IsEspVolume(v)) {
      // An ESP holds no snapshot files; on a BIOS target it is not even
      // laid out.
      continue;
    } else if (EqualFold(v.UseType, "boot")) {
      const PartitionLayout l = partitionLayout(ctx, v.MappedDevice);
      dev = PartitionPath(v.MappedDevice, l.boot != 0 ? l.boot : 1);
    } else if (EqualFold(v.UseType, "root")) {
      dev = rootPartition(ctx, v.MappedDevice);
    } else {
      dev = v.MappedDevice;
    }
    ctx.logger.Info("clean cow", F("TaskID", ctx.ID()), F("dev", dev),
                    F("Dir", dir));
    MountOutcome m = mountGuestDevice(ctx, dev, "/");
    if (ctx.appliance == nullptr) {
      // Not a volume that cannot be mounted: nothing could be looked at.
      ctx.logger.Error("clean cow failed", F("TaskID", ctx.ID()), F("Dev", dev),
                       F("stdout", ""), log::Err(*m.error));
      return ToolError(*m.error, "");
    }
    if (!m.ok()) {
      ctx.logger.Warn("clean cow warning", F("TaskID", ctx.ID()), F("Dev", dev),
                      F("stdout", m.output), log::Err(*m.error));
      continue;
    }
    Appliance& guest = *ctx.appliance;
    std::optional<RemoveFailure> failed = RemoveCowEntries(guest);
    if (failed) {
      (void)guest.UmountAll();
      ctx.logger.Error("clean cow failed", F("TaskID", ctx.ID()), F("Dev", dev),
                       F("stdout", failed->diagnostic),
                       log::Err(failed->error));
      return ToolError(failed->error, failed->diagnostic);
    }
    if (Status u = guest.UmountAll(); !u) {
      ctx.logger.Error("clean cow failed", F("TaskID", ctx.ID()), F("Dev", dev),
                       F("stdout", ""), log::Err(u.error()));
      return ToolError(u.error(), "");
    }
  }
  return Ok();
}

}  // namespace kestrova::convert
