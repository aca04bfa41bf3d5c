// The service's configuration record and its TOML reader.
//
// A Config is read once at start and is read-only afterwards; it is a plain
// value, safe to share between threads once no one writes it. Every field has
// its built-in default, so a key missing from the file keeps that default.
//
// Key matching: each field's key is looked up in the file's top-level table
// exactly first and, failing that, without regard to ASCII letter case
// ("HEADERS" sets Headers). Keys that match no field are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "log/logger.h"

namespace kestrova::config {

// Where the configuration is looked for when no -config option is given.
inline constexpr char kDefaultConfigPath[] = "/etc/kestrova/transport.conf";

// File keys, in field order: rpc-port, packer-port, vmware-port,
// conductor-port, bind-address, https-certificate, log-level, log-file,
// tasks-dir, max-attach-device-num, transport-ip,
// predict-done-time-calculate-period, v2v-debug-log, secps-per-tract (so
// spelled), Headers, profile-logging-interval, ca-certificate,
// client-ca-certificate, setfiles-path, unmapped-device-dir,
// target-idle-close-seconds, partition-tool, work-dir, v2v-log-dir,
// boot-image-dir, post-process-dir, grub-template, tool-dir, v2v-force-tcg,
// max-conversions, max-inflight-mib, idle-timeout-seconds, max-connections,
// metrics-address, boot-check, boot-check-seconds,
// peer-connect-timeout-seconds, peer-answer-timeout-seconds,
// progress-wait-seconds, target-firmware.
// packaging/transport.conf explains each one.
struct Config {
  std::string RpcPort = "9901";
  std::string PackerPort = "9902";
  std::string VmwarePort = "9902";
  std::string ConductorPort = "9900";
  // ":" means every interface to the listener.
  std::string BindAddress = ":";
  std::string HTTPSCertificate = "/etc/ssl/kestrova.pem";
  std::string LogLevel = "info";
  std::string LogFile = "/var/log/kestrova/transport.log";
  std::string TasksDir = "/etc/kestrova/tasks";
  int32_t MaxAttachDeviceNum = 24;
  std::string TransportIP;
  int64_t PredictDoneTimeCalculatePeriod = 10;  // seconds
  bool V2VDebugLog = false;
  uint16_t SecsPerTrack = 63;
  uint16_t Headers = 255;
  int32_t ProfileLoggingInterval = 5;  // seconds

  // PEM trust anchors for outgoing TLS calls, used besides the system store.
  std::string CaCertificate;
  // PEM CA that clients of the listener must present a certificate from;
  // empty: no client certificate is asked for.
  std::string ClientCaCertificate;
  // The SELinux relabelling tool moved aside at start.
  std::string SetfilesPath = "/usr/sbin/setfiles";
  // The only directory a volume without MappedUuid may name its device in
  // (test set-ups); empty: such volumes are refused.
  std::string UnmappedDeviceDir;
  // Seconds a task's target stays open for writing without a request before
  // it is closed (it is closed at the end of each cycle in any case); 0 or
  // less: only then.
  int64_t TargetIdleCloseSeconds = 60;
  // The parted build that partitions target disks.
  std::string PartitionTool = "/usr/bin/kestrova/parted-3.1/parted/parted";

  // Conversion: the directory its work directories are made in (must
  // exist), per-task conversion logs, the files installed with the service
  // (boot images, post-process scripts, GRUB legacy template), and the
  // directory of adapter programs put first on PATH for conversion tool runs.
  std::string WorkDir = "/v2v";
  std::string V2VLogDir = "/var/log/kestrova/v2v/";
  std::string BootImageDir = "/etc/kestrova/boot/";
  std::string PostProcessDir = "/etc/kestrova/post_process/";
  std::string GrubTemplate = "/etc/kestrova/grub.conf";
  std::string ToolDir = "/usr/lib/kestrova/bin";
  // Run the conversion tool's appliance without hardware acceleration
  // (machines whose /dev/kvm cannot run a guest kernel); off on real
  // conversion machines.
  bool V2VForceTcg = false;
  // Conversions run at once; more wait their turn. 0 or less: what the
  // machine's memory allows (see server/conversion.h), at least 1.
  int32_t MaxConversions = 0;

  // Connections: MiB of request values held in memory at once (0 or less: a
  // quarter of physical memory, at most 2048), and the seconds a connection
  // may move no byte before it is closed (0 or less: never).
  int64_t MaxInflightMiB = 0;
  int64_t IdleTimeoutSeconds = 300;
  // Connections open at once; past it new ones wait in the listen queue
  // (0 or less: the default).
  int32_t MaxConnections = 256;

  // Operators' monitoring: "host:port" of the Prometheus text endpoint at
  // /metrics (a bare ":port" listens on the loopback address); empty: off.
  std::string MetricsAddress;
  // Boot check of converted Linux disks: "off", "report" (log the verdict
  // only) or "require" (a disk that does not come up fails the conversion);
  // any other value is refused. The bound of one check in seconds (> 0).
  std::string BootCheck = "off";
  int64_t BootCheckSeconds = 300;

  // Outgoing calls (conductor, source side, next transport), in seconds; 0
  // or less: no limit. Connecting and the TLS handshake together; the
  // answer, from the request sent to the answer read (also how long a
  // request's write may wait for the peer to take more bytes); and how long
  // the answer that completes a cycle waits for the conductor to be told
  // (keep it below the sender's own answer limit, 60 s in a transport that
  // relays to this one).
  int64_t PeerConnectTimeoutSeconds = 30;
  int64_t PeerAnswerTimeoutSeconds = 60;
  int64_t ProgressWaitSeconds = 30;

  // The firmware converted disks are laid out and made bootable for: "auto"
  // (the source's own), "bios" or "uefi"; any other value is refused.
  std::string TargetFirmware = "auto";

  // Decodes TOML `text` over the current values. On failure (invalid TOML, a
  // value of the wrong type, an integer out of its field's range) returns an
  // Errc::kInvalid error naming the line and key, and leaves the record
  // unchanged.
  Status FromToml(std::string_view text);

  // Reads `path`, converts it by its byte-order mark (a UTF-8 mark is dropped,
  // a UTF-16 BE or LE mark makes it be decoded from UTF-16; without a mark the
  // bytes pass unchanged) and calls FromToml. A file that cannot be read gives
  // the system error ("open <path>: no such file or directory").
  Status FromTomlFile(const std::string& path);
};

// The built-in defaults, then, when `path` is not empty, the file read over
// them. Announces which of the two happens on `logger`. Returns FromTomlFile's
// error on failure.
Result<Config> ParseConfig(const std::string& path, const log::Logger& logger);

// The configuration path for the -config option's value: empty gives
// kDefaultConfigPath, "/dev/null" gives "" (no file, defaults only), anything
// else is returned unchanged.
std::string GetConfigPath(const std::string& option_value);

}  // namespace kestrova::config
