#include "task/loader.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "common/fs.h"
#include "task/device.h"
#include "task/task_file.h"

namespace kestrova::task {
namespace {

constexpr std::string_view kTaskFilePrefix = "task_";

// fs::WriteFileAtomic writes "task_<id>" through ".task_<id>.XXXXXX" (six
// characters chosen by mkostemp). A write cut off by a crash or power loss
// leaves that temporary behind; nothing else creates such names here.
bool IsWriteLeftover(std::string_view name) {
  constexpr size_t kSuffix = 7;  // "." and six characters
  if (name.size() < 1 + kTaskFilePrefix.size() + kSuffix) return false;
  if (name[0] != '.' ||
      name.substr(1, kTaskFilePrefix.size()) != kTaskFilePrefix)
    return false;
  std::string_view suffix = name.substr(name.size() - kSuffix);
  if (suffix[0] != '.') return false;
  for (char c : suffix.substr(1)) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                 (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// Removes the temporaries of task-file writes that never finished. Safe only
// before connections are accepted: no write of this process is in flight.
// Each would otherwise stay for good, one more per interrupted write.
void RemoveWriteLeftovers(const std::string& dir, const log::Logger& logger) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return;  // the listing below reports an unreadable directory
  std::vector<std::string> leftovers;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (IsWriteLeftover(e->d_name) && ::lstat(path.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      leftovers.push_back(std::move(path));
    }
  }
  for (const auto& path : leftovers) {
    if (::unlink(path.c_str()) == 0) {
      logger.Info("removed unfinished task file write", log::F("File", path));
    } else {
      logger.Warn("remove unfinished task file write failed",
                  log::F("File", path),
                  log::Err(SysError("unlink", path, errno)));
    }
  }
}

// Non-directory entries named like task files, in name order; nullopt when
// the directory cannot be listed.
std::optional<std::vector<std::string>> TaskFileNames(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (!name.starts_with(kTaskFilePrefix)) continue;
    struct stat st;
    std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

enum class VolumeCheck { kKept, kMoved, kSkipTask };

// Re-finds the disk of one stored volume and corrects the task when it moved.
VolumeCheck CheckVolume(Task& task, wire::VolumeInfo& vol, const Paths& paths,
                        const log::Logger& logger) {
  if (vol.MappedUuid.empty() && !vol.MappedDevice.empty() &&
      CheckUnmappedDevice(paths, vol.Path, vol.MappedDevice)) {
    // A test device named directly (no serial) has no other identity to
    // re-find it by; it is trusted only while it still lies in the unmapped
    // device directory.
    return VolumeCheck::kKept;
  }
  auto found = FindDeviceFromUuid(paths, vol.MappedUuid);
  if (!found) {
    logger.Error("load task failed, didn't find device",
                 log::Err(found.error()), log::F("TaskID", task.ID),
                 log::F("MappedDevice", vol.MappedDevice),
                 log::F("UUID", vol.MappedUuid));
    return VolumeCheck::kSkipTask;
  }
  const std::string& dev = *found;
  logger.Info("Found device from uuid", log::F("TaskID", task.ID),
              log::F("UUID", vol.MappedUuid), log::F("Device", dev));
  struct stat st;
  if (::stat(dev.c_str(), &st) != 0 && errno == ENOENT) {
    logger.Error("load task failed, device not found",
                 log::Err(SysError("stat", dev, ENOENT)),
                 log::F("TaskID", task.ID), log::F("MappedDevice", dev),
                 log::F("UUID", vol.MappedUuid));
    return VolumeCheck::kSkipTask;
  }
  if (dev == vol.MappedDevice) return VolumeCheck::kKept;

  logger.Info("device path changed, will correct", log::F("TaskID", task.ID),
              log::F("OrigMappedDevice", vol.MappedDevice),
              log::F("MappedDevice", dev));
  // Only a volume that receives blocks has an entry, whatever its use type
  // (an EFI System Partition keeps the one the source gave it); one whose
  // blocks are dropped has none and must not get one, or its blocks would
  // land on the whole disk.
  if (auto it = task.VolumeMap.find(vol.Path); it != task.VolumeMap.end()) {
    // Keep what followed the old disk path: the partition number of a
    // partitioned volume, nothing for a whole-device mapping.
    const std::string& old_entry = it->second;
    std::string suffix = old_entry.starts_with(vol.MappedDevice)
                             ? old_entry.substr(vol.MappedDevice.size())
                             : old_entry;
    it->second = dev + suffix;
  }
  vol.MappedDevice = dev;
  return VolumeCheck::kMoved;
}

}  // namespace

void LoadTasksFromDisk(const std::string& dir, Registry& registry,
                       const log::Logger& logger, const Paths& paths,
                       std::shared_ptr<proc::Runner> runner) {
  RemoveWriteLeftovers(dir, logger);
  auto names = TaskFileNames(dir);
  if (!names) {
    logger.Error("error to read dir", log::F("dir", dir));
    return;
  }
  for (const auto& name : *names) {
    const std::string path = dir + "/" + name;
    auto text = fs::ReadFile(path);
    if (!text) {
      logger.Error("error read file", log::F("File", path),
                   log::Err(text.error()));
      continue;
    }
    auto task = std::make_shared<Task>(paths, runner, logger);
    if (auto st = DecodeTask(*text, *task); !st) {
      logger.Error("error unmarshal task from file", log::F("File", path),
                   log::Err(st.error()));
      continue;
    }
    // A run cut off by the stop is not resumed; the file says so again.
    bool changed = task->IsV2VRunning;
    task->IsV2VRunning = false;
    task->LastPredictDoneRecordTime =
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();

    bool skip = false;
    for (auto& vol : task->VolumeInfos) {
      VolumeCheck check = CheckVolume(*task, vol, paths, logger);
      if (check == VolumeCheck::kSkipTask) {
        skip = true;
        break;
      }
      changed = changed || check == VolumeCheck::kMoved;
    }
    if (skip) continue;
    if (changed) task->MarshalToDisk(dir);
    logger.Info("Success full load task from file", log::F("File", path));
    task->LogTask();
    registry.AddTask(std::move(task));
  }
}

}  // namespace kestrova::task
