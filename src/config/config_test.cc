#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "common/fs.h"

namespace kestrova::config {
namespace {

using testing::HasSubstr;

// Gives each test a new directory and removes it with its contents afterwards, so tests running
// side by side do not meet in the same file.
class ConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The file name is fixed, so a second call in the same test writes to the same path; a test has
  // to read one version before it writes the next.
  std::string Write(std::string_view bytes) {
    std::string path = dir_ + "/transport.conf";
    EXPECT_TRUE(fs::WriteFile(path, bytes, 0644));
    return path;
  }

  std::string dir_;
};

TEST(ConfigTest, GetConfigPath) {
  EXPECT_EQ(GetConfigPath(""), "/etc/kestrova/transport.conf");
  EXPECT_EQ(GetConfigPath("/dev/null"), "");
  EXPECT_EQ(GetConfigPath("/tmp/t.conf"), "/tmp/t.conf");
}

// Takes the route of the -config option with "/dev/null", through GetConfigPath to ParseConfig.
// The expected values are written out instead of being read from a Config, so a changed default
// has to be changed here as well.
TEST(ConfigTest, NoFileGivesEveryDefault) {
  auto sink = std::make_shared<log::MemorySink>();
  auto config = ParseConfig(GetConfigPath("/dev/null"),
                            log::Logger(sink, log::Level::kInfo));
  ASSERT_TRUE(config) << config.error().text();
  const Config& c = *config;
  EXPECT_EQ(c.RpcPort, "9901");
  EXPECT_EQ(c.PackerPort, "9902");
  EXPECT_EQ(c.VmwarePort, "9902");
  EXPECT_EQ(c.ConductorPort, "9900");
  EXPECT_EQ(c.BindAddress, ":");
  EXPECT_EQ(c.HTTPSCertificate, "/etc/ssl/kestrova.pem");
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.LogFile, "/var/log/kestrova/transport.log");
  EXPECT_EQ(c.TasksDir, "/etc/kestrova/tasks");
  EXPECT_EQ(c.MaxAttachDeviceNum, 24);
  EXPECT_EQ(c.TransportIP, "");
  EXPECT_EQ(c.PredictDoneTimeCalculatePeriod, 10);
  EXPECT_FALSE(c.V2VDebugLog);
  EXPECT_EQ(c.SecsPerTrack, 63);
  EXPECT_EQ(c.Headers, 255);
  EXPECT_EQ(c.ProfileLoggingInterval, 5);
  EXPECT_EQ(c.CaCertificate, "");
  EXPECT_EQ(c.ClientCaCertificate, "");
  EXPECT_EQ(c.SetfilesPath, "/usr/sbin/setfiles");
  EXPECT_EQ(c.UnmappedDeviceDir, "");
  EXPECT_EQ(c.PartitionTool, "/usr/bin/kestrova/parted-3.1/parted/parted");

  auto lines = sink->Lines();
  // One line exactly: the reader announces its choice once and logs nothing else on this path.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(
      lines[0],
      HasSubstr(
          R"("msg":"No configuration provided, using default settings")"));
}

// The values differ from the defaults, so a key that is not read shows up. Some sit at an edge:
// 9000000000 does not fit in 32 bits, 65535 and 2147483647 are the largest values their fields
// take, and -7 shows that a negative int32 is accepted.
TEST(ConfigTest, EveryKeyIsRead) {
  Config c;
  ASSERT_TRUE(c.FromToml(R"(
rpc-port = "1001"
packer-port = "1002"
vmware-port = "1003"
conductor-port = "1004"
bind-address = "127.0.0.1"
https-certificate = "/c.pem"
log-level = "debug"
log-file = "stdout"
tasks-dir = "/t"
max-attach-device-num = -7
transport-ip = "10.0.0.2"
predict-done-time-calculate-period = 9000000000
v2v-debug-log = true
secps-per-tract = 32
Headers = 65535
profile-logging-interval = 2147483647
ca-certificate = "/ca.pem"
client-ca-certificate = "/client-ca.pem"
setfiles-path = "/sbin/setfiles"
unmapped-device-dir = "/dev/shm/unmapped"
partition-tool = "/usr/sbin/parted"
)"));
  EXPECT_EQ(c.RpcPort, "1001");
  EXPECT_EQ(c.PackerPort, "1002");
  EXPECT_EQ(c.VmwarePort, "1003");
  EXPECT_EQ(c.ConductorPort, "1004");
  EXPECT_EQ(c.BindAddress, "127.0.0.1");
  EXPECT_EQ(c.HTTPSCertificate, "/c.pem");
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_EQ(c.LogFile, "stdout");
  EXPECT_EQ(c.TasksDir, "/t");
  EXPECT_EQ(c.MaxAttachDeviceNum, -7);
  EXPECT_EQ(c.TransportIP, "10.0.0.2");
  EXPECT_EQ(c.PredictDoneTimeCalculatePeriod, 9000000000);
  EXPECT_TRUE(c.V2VDebugLog);
  EXPECT_EQ(c.SecsPerTrack, 32);
  EXPECT_EQ(c.Headers, 65535);
  EXPECT_EQ(c.ProfileLoggingInterval, 2147483647);
  EXPECT_EQ(c.CaCertificate, "/ca.pem");
  EXPECT_EQ(c.ClientCaCertificate, "/client-ca.pem");
  EXPECT_EQ(c.SetfilesPath, "/sbin/setfiles");
  EXPECT_EQ(c.UnmappedDeviceDir, "/dev/shm/unmapped");
  EXPECT_EQ(c.PartitionTool, "/usr/sbin/parted");
}

// In the expected columns 63, 255 and "9901" are the defaults and mean that the text had no effect
// on that field. In the last case the rpc-port inside [section] is an integer, which would be a
// type error if it were read, so success shows that only the top-level table is searched.
TEST(ConfigTest, KeysMatchExactlyThenRegardlessOfCase) {
  static const struct {
    const char* toml;
    uint16_t secs_per_track;
    uint16_t headers;
    const char* rpc_port;
  } cases[] = {
      {"headers = 16", 63, 16, "9901"},
      {"HEADERS = 16", 63, 16, "9901"},
      {"Headers = 16", 63, 16, "9901"},
      {"secs-per-track = 32", 63, 255,
       "9901"},  // a different word: unknown, ignored
      {"SECPS-PER-TRACT = 32", 32, 255, "9901"},
      {"RPC-Port = \"1\"", 63, 255, "1"},
      // The exact key wins over a case-folded one, whatever the order.
      {"headers = 1\nHeaders = 2\nHEADERS = 3", 63, 2, "9901"},
      // Unknown keys and tables are ignored.
      {"unknown = [1, 2]\n[section]\nrpc-port = 5", 63, 255, "9901"},
  };
  // Each case starts from a fresh Config, since FromToml would otherwise keep the values of the
  // case before.
  for (const auto& c : cases) {
    Config config;
    auto st = config.FromToml(c.toml);
    ASSERT_TRUE(st) << c.toml << ": " << st.error().text();
    EXPECT_EQ(config.SecsPerTrack, c.secs_per_track) << c.toml;
    EXPECT_EQ(config.Headers, c.headers) << c.toml;
    EXPECT_EQ(config.RpcPort, c.rpc_port) << c.toml;
  }
}

TEST(ConfigTest, BadValuesAreErrorsNamingKeyAndLeaveTheRecordUnchanged) {
  static const struct {
    const char* toml;
    const char* want;
  } cases[] = {
      {"log-level = \"warn\"\n\nrpc-port = 9901",
       R"(toml: line 3 (last key "rpc-port"): incompatible types: TOML value has type integer; )"
       "destination has type string"},
      {"max-attach-device-num = \"24\"",
       R"(toml: line 1 (last key "max-attach-device-num"): incompatible types: TOML value has )"
       "type string; destination has type int32"},
      {"v2v-debug-log = 1",
       "TOML value has type integer; destination has type bool"},
      {"predict-done-time-calculate-period = 1.5",
       "TOML value has type float; destination has type int64"},
      {"headers = 65536",
       R"(toml: line 1 (last key "headers"): 65536 is out of range for uint16)"},
      {"secps-per-tract = -1",
       R"((last key "secps-per-tract"): -1 is out of range for uint16)"},
      {"profile-logging-interval = 2147483648",
       "2147483648 is out of range for int32"},
      {"max-attach-device-num = -2147483649",
       "-2147483649 is out of range for int32"},
      {"log-level = \"warn\"\nrpc-port = ", "toml: line 2: "},
      {"a = 1\na = 2", "toml: line 2: "},
      // A misspelt mode would silently turn the check off.
      {"log-level = \"warn\"\nboot-check = \"requre\"",
       R"(boot-check "requre" is not one of "off", "report", "require")"},
      {"boot-check = \"report\"\nboot-check-seconds = 0",
       "boot-check-seconds 0 is not positive"},
      // Values are matched exactly, as the task files store them.
      {"target-firmware = \"UEFI\"",
       R"(target-firmware "UEFI" is not one of "auto", "bios", "uefi")"},
      {"target-firmware = \"efi\"",
       R"(target-firmware "efi" is not one of "auto", "bios", "uefi")"},
  };
  for (const auto& c : cases) {
    Config config;
    auto st = config.FromToml(c.toml);
    ASSERT_FALSE(st) << c.toml;
    EXPECT_TRUE(st.error().Is(Errc::kInvalid)) << c.toml;
    EXPECT_THAT(st.error().text(), HasSubstr(c.want)) << c.toml;
    EXPECT_EQ(config.LogLevel, "info") << c.toml;
  }
}

// Reads a file with a single key through ParseConfig and compares a sample of the other fields
// with a default-built record.
TEST_F(ConfigFileTest, OnlyLogLevelKeepsOtherDefaults) {
  auto sink = std::make_shared<log::MemorySink>();
  std::string path = Write("log-level = \"warn\"\n");
  auto config = ParseConfig(path, log::Logger(sink, log::Level::kInfo));
  ASSERT_TRUE(config) << config.error().text();
  Config want;
  want.LogLevel = "warn";
  EXPECT_EQ(config->LogLevel, "warn");
  EXPECT_EQ(config->RpcPort, want.RpcPort);
  EXPECT_EQ(config->MaxAttachDeviceNum, want.MaxAttachDeviceNum);
  EXPECT_EQ(config->Headers, want.Headers);
  EXPECT_EQ(config->PartitionTool, want.PartitionTool);

  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Also fixes that the path directly follows the message in the log line. The temporary path
  // holds no character that JSON would escape, so it can be compared as it is.
  EXPECT_THAT(lines[0],
              HasSubstr(R"("msg":"Loading configuration file","path":")" +
                        path + "\""));
}

// The same text is written in four encodings and has to give the same values. It holds a two-byte
// and a four-byte UTF-8 character, so both the single unit and the surrogate pair of UTF-16 are
// passed through.
TEST_F(ConfigFileTest, ByteOrderMarks) {
  const std::string text =
      "log-file = \"/var/log/caf\xc3\xa9 \xf0\x9f\x98\x80.log\"\nHeaders = "
      "16\n";
  // UTF-16 of `text`: every ASCII character is one unit; U+00E9 is one unit;
  // U+1F600 is the surrogate pair D83D DE00.
  auto utf16 = [&](bool big_endian) {
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    auto put = [&](uint16_t u) {
      char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      // The braces matter: they make a text of the two characters, while std::string(hi, lo) would
      // take hi as a count and lo as the fill character.
      out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    };
    for (size_t i = 0; i < text.size(); ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      // Works for this text only: 0xC3 and 0xF0 are recognised as the first bytes of its two
      // non-ASCII characters. Adding 1 or 3 to i, together with the loop's own step, passes over
      // the two or four bytes.
      if (c == 0xC3) {
        put(0x00E9);
        i += 1;
      } else if (c == 0xF0) {
        put(0xD83D);
        put(0xDE00);
        i += 3;
      } else {
        put(c);
      }
    }
    return out;
  };
  for (std::string name : {"none", "utf-8", "utf-16be", "utf-16le"}) {
    std::string bytes = name == "none"       ? text
                        : name == "utf-8"    ? "\xEF\xBB\xBF" + text
                        : name == "utf-16be" ? utf16(true)
                                             : utf16(false);
    Config config;
    auto st = config.FromTomlFile(Write(bytes));
    ASSERT_TRUE(st) << name << ": " << st.error().text();
    EXPECT_EQ(config.LogFile, "/var/log/caf\xc3\xa9 \xf0\x9f\x98\x80.log")
        << name;
    EXPECT_EQ(config.Headers, 16) << name;
  }

  // UTF-16 without its mark is not guessed at: it is not TOML.
  Config config;
  // substr(2) cuts off the mark. The bytes then reach the parser unchanged, with a zero byte after
  // each ASCII character, and TOML does not allow that.
  EXPECT_FALSE(config.FromTomlFile(Write(utf16(false).substr(2))));
}

// The shipped sample lists every key with its default, commented out; with
// every key uncommented it must still give exactly the built-in defaults.
TEST(ConfigTest, SampleFileShowsTheDefaults) {
  auto sample = fs::ReadFile(KESTROVA_SAMPLE_CONF);
  ASSERT_TRUE(sample) << sample.error().text();
  std::string uncommented;
  int keys = 0;
  std::istringstream in(*sample);
  for (std::string line; std::getline(in, line);) {
    // "# key = value": the first space after the key starts " = ".
    if (line.starts_with("# ") && line.find(' ', 2) != std::string::npos &&
        line.find(' ', 2) == line.find(" = ", 2)) {
      line.erase(0, 2);
      ++keys;
    }
    uncommented += line + "\n";
  }
  EXPECT_EQ(keys, 40);  // every field of Config

  // Start from values that differ from every default, so a key missing from
  // the sample or showing a wrong default is caught.
  Config c;
  ASSERT_TRUE(c.FromToml(R"(
rpc-port = "x"
packer-port = "x"
vmware-port = "x"
conductor-port = "x"
bind-address = "x"
https-certificate = "x"
log-level = "x"
log-file = "x"
tasks-dir = "x"
max-attach-device-num = 1
transport-ip = "x"
predict-done-time-calculate-period = 1
v2v-debug-log = true
secps-per-tract = 1
Headers = 1
profile-logging-interval = 1
ca-certificate = "x"
client-ca-certificate = "x"
setfiles-path = "x"
unmapped-device-dir = "x"
target-idle-close-seconds = 1
partition-tool = "x"
work-dir = "x"
v2v-log-dir = "x"
boot-image-dir = "x"
post-process-dir = "x"
grub-template = "x"
tool-dir = "x"
v2v-force-tcg = true
max-conversions = 3
max-inflight-mib = 1
idle-timeout-seconds = 1
max-connections = 1
metrics-address = "x"
boot-check = "require"
boot-check-seconds = 1
peer-connect-timeout-seconds = 1
peer-answer-timeout-seconds = 1
progress-wait-seconds = 1
target-firmware = "uefi"
)"));
  auto st = c.FromToml(uncommented);
  ASSERT_TRUE(st) << st.error().text();
  const Config d;
  EXPECT_EQ(c.RpcPort, d.RpcPort);
  EXPECT_EQ(c.PackerPort, d.PackerPort);
  EXPECT_EQ(c.VmwarePort, d.VmwarePort);
  EXPECT_EQ(c.ConductorPort, d.ConductorPort);
  EXPECT_EQ(c.BindAddress, d.BindAddress);
  EXPECT_EQ(c.HTTPSCertificate, d.HTTPSCertificate);
  EXPECT_EQ(c.LogLevel, d.LogLevel);
  EXPECT_EQ(c.LogFile, d.LogFile);
  EXPECT_EQ(c.TasksDir, d.TasksDir);
  EXPECT_EQ(c.MaxAttachDeviceNum, d.MaxAttachDeviceNum);
  EXPECT_EQ(c.TransportIP, d.TransportIP);
  EXPECT_EQ(c.PredictDoneTimeCalculatePeriod, d.PredictDoneTimeCalculatePeriod);
  EXPECT_EQ(c.V2VDebugLog, d.V2VDebugLog);
  EXPECT_EQ(c.MaxConversions, d.MaxConversions);
  EXPECT_EQ(c.SecsPerTrack, d.SecsPerTrack);
  EXPECT_EQ(c.Headers, d.Headers);
  EXPECT_EQ(c.ProfileLoggingInterval, d.ProfileLoggingInterval);
  EXPECT_EQ(c.CaCertificate, d.CaCertificate);
  EXPECT_EQ(c.ClientCaCertificate, d.ClientCaCertificate);
  EXPECT_EQ(c.SetfilesPath, d.SetfilesPath);
  EXPECT_EQ(c.UnmappedDeviceDir, d.UnmappedDeviceDir);
  EXPECT_EQ(c.TargetIdleCloseSeconds, d.TargetIdleCloseSeconds);
  EXPECT_EQ(c.PartitionTool, d.PartitionTool);
  EXPECT_EQ(c.WorkDir, d.WorkDir);
  EXPECT_EQ(c.V2VLogDir, d.V2VLogDir);
  EXPECT_EQ(c.BootImageDir, d.BootImageDir);
  EXPECT_EQ(c.PostProcessDir, d.PostProcessDir);
  EXPECT_EQ(c.GrubTemplate, d.GrubTemplate);
  EXPECT_EQ(c.ToolDir, d.ToolDir);
  EXPECT_EQ(c.V2VForceTcg, d.V2VForceTcg);
  EXPECT_EQ(c.MaxInflightMiB, d.MaxInflightMiB);
  EXPECT_EQ(c.MetricsAddress, d.MetricsAddress);
  EXPECT_EQ(c.IdleTimeoutSeconds, d.IdleTimeoutSeconds);
  EXPECT_EQ(c.MaxConnections, d.MaxConnections);
  EXPECT_EQ(c.BootCheck, d.BootCheck);
  EXPECT_EQ(c.BootCheckSeconds, d.BootCheckSeconds);
  EXPECT_EQ(c.PeerConnectTimeoutSeconds, d.PeerConnectTimeoutSeconds);
  EXPECT_EQ(c.PeerAnswerTimeoutSeconds, d.PeerAnswerTimeoutSeconds);
  EXPECT_EQ(c.ProgressWaitSeconds, d.ProgressWaitSeconds);
  EXPECT_EQ(c.TargetFirmware, d.TargetFirmware);
}

// The error has to carry the system code as well as the text, so callers can test for ENOENT. The
// wording is in lower case, unlike strerror's.
TEST_F(ConfigFileTest, MissingFileNamesThePath) {
  std::string path = dir_ + "/absent.conf";
  auto config = ParseConfig(path, log::Logger());
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().Is(ENOENT));
  EXPECT_EQ(config.error().text(),
            "open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace kestrova::config
