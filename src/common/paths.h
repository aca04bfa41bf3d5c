// Paths: every fixed path of the service in one record. Code receives a Paths
// from its owner and never reads a path constant directly, so tests and the
// demo point the service at temporary trees. Plain value; read-only after start.
#pragma once

#include <string>

namespace kestrova {

struct Paths {
  // Block devices and their virtio serials (`<sys_block>/<name>/serial`).
  std::string sys_block = "/sys/block/";
  // Prefix of device nodes found through sys_block ("/dev/" + name).
  std::string dev_prefix = "/dev/";
  // Block devices by number (`<sys_dev_block>/<major>:<minor>`), to learn
  // the serial of a device already open.
  std::string sys_dev_block = "/sys/dev/block/";
  // The parted build every partitioning command runs.
  std::string partition_tool = "/usr/bin/kestrova/parted-3.1/parted/parted";
  // Moved aside to "<setfiles>.bak" at start; empty disables the move.
  std::string setfiles = "/usr/sbin/setfiles";
  // Directory that may hold targets of volumes without a serial; empty refuses them.
  std::string unmapped_device_dir;
  // Conversion work directories and logs.
  std::string v2v_work_dir = "/v2v";
  std::string v2v_log_dir = "/var/log/kestrova/v2v/";
  // Files installed with the service.
  std::string boot_image_dir = "/etc/kestrova/boot/";
  std::string post_process_dir = "/etc/kestrova/post_process/";
  std::string grub_legacy_template = "/etc/kestrova/grub.conf";
  // Adapter programs put first on PATH for the conversion's tool runs.
  std::string tool_dir = "/usr/lib/kestrova/bin";
  // Offline migration: flag file and staging directory.
  std::string offline_flag = "/usr/bin/kestrova/offline_kestrovation";
  std::string offline_staging_dir = "/tmp/kestrova/";
  // Host facts.
  std::string system_release = "/etc/system-release";
  std::string issue = "/etc/issue";
};

}  // namespace kestrova
