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

struct Config {
  std::string RpcPort = "9901";                                 // rpc-port
  std::string PackerPort = "9902";                              // packer-port
  std::string VmwarePort = "9902";                              // vmware-port
  std::string ConductorPort = "9900";                           // conductor-port
  std::string BindAddress = ":";                                // bind-address
  std::string HTTPSCertificate = "/etc/ssl/kestrova.pem";       // https-certificate
  std::string LogLevel = "info";                                // log-level
  std::string LogFile = "/var/log/kestrova/transport.log";      // log-file
  std::string TasksDir = "/etc/kestrova/tasks";                 // tasks-dir
  int32_t MaxAttachDeviceNum = 24;                              // max-attach-device-num
  std::string TransportIP;                                      // transport-ip
  int64_t PredictDoneTimeCalculatePeriod = 10;                  // predict-done-time-calculate-period
  bool V2VDebugLog = false;                                     // v2v-debug-log
  uint16_t SecsPerTrack = 63;                                   // secps-per-tract
  uint16_t Headers = 255;                                       // Headers
  int32_t ProfileLoggingInterval = 5;                           // profile-logging-interval

  // PEM trust anchors for outgoing TLS calls, used besides the system store.
  std::string CaCertificate;                                    // ca-certificate
  // PEM CA that clients of the listener must present a certificate from;
  // empty: no client certificate is asked for.
  std::string ClientCaCertificate;                              // client-ca-certificate
  // The SELinux relabelling tool moved aside at start.
  std::string SetfilesPath = "/usr/sbin/setfiles";              // setfiles-path
  // The only directory a volume without MappedUuid may name its device in
  // (test set-ups); empty: such volumes are refused.
  std::string UnmappedDeviceDir;                                // unmapped-device-dir
  // The parted build that partitions target disks.
  std::string PartitionTool = "/usr/bin/kestrova/parted-3.1/parted/parted";  // partition-tool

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
