/*
 * Tests Platform and GetTransportInfo at two levels. Most Platform tests redirect the paths in Env
 * to a temporary directory and script the commands through a fake runner; others use the real
 * runner and compare with what the system calls report. GetTransportInfo is tested with a stub
 * host that fails at a chosen step, and then end to end with a real Platform. A Platform receives
 * its own Env, so a test has to change env_ before it creates one.
 */
#include "platform/linux_platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include "platform/testing.h"
#include "platform/text.h"

namespace kestrova::platform {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TempDir;
using testing::TestData;

// Supplies an Env whose files live under tmp_ and whose processor count is fixed at 8, which makes
// the scaled results predictable. None of the files exist at the start, so a test begins without
// offline flag, release files or dmidecode.
class PlatformTest : public ::testing::Test {
 protected:
  PlatformTest() {
    env_.runner = fake_;
    env_.paths.dmidecode_dirs = {tmp_ / "sbin", tmp_ / "usr/sbin"};
    env_.paths.offline_flag = tmp_ / "offline_flag";
    env_.paths.system_release = tmp_ / "etc/system-release";
    env_.paths.issue = tmp_ / "etc/issue";
    env_.paths.boot_dir = tmp_ / "boot/";
    env_.processors = 8;
  }
  // Puts a dmidecode into the search path and scripts its report.
  void Dmidecode(proc::FakeRunner::Answer answer) {
    // The file is empty but has to exist with execute permission to be found in the search path;
    // the fake runner supplies the output, keyed by the file's full path.
    std::string bin = tmp_.Write("usr/sbin/dmidecode", "", 0755);
    fake_->Script(bin, {std::move(answer)});
  }
  Platform Make() { return Platform(log_.logger, env_); }

  TempDir tmp_;
  LogCapture log_;
  std::shared_ptr<proc::FakeRunner> fake_ =
      std::make_shared<proc::FakeRunner>();
  Env env_;
};

// The wanted values are 8 processors times the Core Count of the first record: 8 * 4 = 32 for the
// QEMU report and 8 * 20 = 160 for the rack server. A missing or non-numeric count leaves 8 and
// logs the text that could not be parsed.
TEST_F(PlatformTest, LogicProcessorsScaleByCoreCount) {
  struct Case {
    const char* file;
    const char* core_count;  // replaces "4" in the report when set
    int32_t want;
    const char* warned_str;  // nullptr: no warning
  } cases[] = {
      {"dmidecode_written_qemu_kvm.txt", nullptr, 32, nullptr},
      {"dmidecode_written_rack_server_2socket.txt", nullptr, 160, nullptr},
      {"dmidecode_written_vmware_smbios24.txt", nullptr, 8,
       ""},  // no Core Count
      {"dmidecode_written_qemu_kvm.txt", "Unknown", 8, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string report = TestData(c.file);
    if (c.core_count)
      report = ReplaceAll(report, "Core Count: 4",
                          std::string("Core Count: ") + c.core_count);
    // A new capture per case keeps the warning count from including earlier cases.
    LogCapture log;
    Dmidecode({report});
    Result<int32_t> n = Platform(log.logger, env_).GetLogicProcessors();
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, c.want);
    auto warned = log.With("get logic processors ");
    ASSERT_EQ(warned.size(), c.warned_str ? 1u : 0u);
    if (c.warned_str) {
      EXPECT_EQ(warned[0]["str"], c.warned_str);
    }
  }
}

// Walks through the errors in the order the query can meet them: no binary, a binary that exits
// with 1, and a successful run whose report holds nothing to parse. The same report serves the
// last two, so the exit code alone decides which error appears.
TEST_F(PlatformTest, LogicProcessorsFailures) {
  Result<int32_t> missing = Make().GetLogicProcessors();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Unable to find the 'dmidecode' binary");

  Dmidecode({TestData("dmidecode_no_smbios_microvm.txt"), 1});
  Result<int32_t> failed = Make().GetLogicProcessors();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "exit status 1");

  Dmidecode({TestData("dmidecode_no_smbios_microvm.txt")});
  Result<int32_t> unparsable = Make().GetLogicProcessors();
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().text(), "unable to parse 'dmidecode' output");
}

TEST_F(PlatformTest, HostType) {
  Dmidecode({TestData("dmidecode_written_vmware_smbios24.txt")});
  EXPECT_EQ(Make().GetHostType().value_or("?"), "VMware Virtual Platform");
  // The record is present but its Product Name is blank, which must give the same fallback as a
  // missing record.
  Dmidecode(
      {"Handle 0x0100, DMI type 1, 27 bytes\nSystem Information\n\tProduct "
       "Name: \n"
       "\tManufacturer: QEMU\n"});
  EXPECT_EQ(Make().GetHostType().value_or("?"), "UnknownHostType");
  // This report parses but has no "System Information" record, so the search result offers no
  // product name.
  Dmidecode(
      {"Handle 0x0400, DMI type 4, 48 bytes\nProcessor Information\n\tCore "
       "Count: 1\n"});
  EXPECT_EQ(Make().GetHostType().value_or("?"), "UnknownHostType");
}

TEST_F(PlatformTest, OsNamePrefersSystemRelease) {
  env_.runner = proc::NewRealRunner();  // real cat through bash
  tmp_.Write("etc/issue", TestData("issue_debian12.txt"));
  // Just the issue file exists at this point, so it is the fallback. The two trailing spaces are
  // part of the expected name: cleaning does not trim them.
  EXPECT_EQ(Make().GetOsName().value_or("?"), "Debian GNU/Linux 12  ");
  tmp_.Write("etc/system-release",
             TestData("release_written_centos7_system_release.txt"));
  EXPECT_EQ(Make().GetOsName().value_or("?"),
            "CentOS Linux release 7.9.2009 (Core)");
  // One debug entry for each of the two successful queries so far.
  EXPECT_EQ(log_.With("get os name").size(), 2u);

  // The file holds nothing but escapes and a line break, so cleaning leaves an empty name although
  // cat succeeded.
  tmp_.Write("etc/system-release", "\\n\\l\n");
  Result<std::string> empty = Make().GetOsName();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Os name is empty!");

  // With both files gone the query still picks the issue path, and the failure comes from cat
  // itself.
  std::filesystem::remove(tmp_ / "etc/system-release");
  std::filesystem::remove(tmp_ / "etc/issue");
  Result<std::string> unreadable = Make().GetOsName();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "exit status 1");
  // The count is 1, not 2, because the empty-name case returns its error without logging this
  // message.
  EXPECT_EQ(log_.With("get os name failed").size(), 1u);
}

TEST_F(PlatformTest, KernelMemoryAndHostNameOfThisMachine) {
  env_.runner = proc::NewRealRunner();
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(Make().GetKernelVer().value_or("?"), u.release);
  EXPECT_EQ(Make().GetHostName().value_or("?"), u.nodename);

  struct sysinfo si;
  ASSERT_EQ(::sysinfo(&si), 0);
  Result<int32_t> mib = Make().GetPhysicalMemory();
  ASSERT_TRUE(mib);
  // Repeats the conversion from sysinfo units to MiB, so the test holds on machines of different
  // sizes.
  EXPECT_EQ(*mib,
            static_cast<int32_t>(
                (static_cast<uint64_t>(si.totalram) * si.mem_unit) >> 20));
  EXPECT_EQ(log_.With("get pyhsical memory").at(0)["physical memory"], *mib);
}

TEST_F(PlatformTest, OfflineFlag) {
  EXPECT_FALSE(Make().IsOfflineMigration());
  tmp_.Write("offline_flag", "");
  EXPECT_TRUE(Make().IsOfflineMigration());
}

TEST_F(PlatformTest, NeedV2VOnTheRunningSystem) {
  // The fake is keyed by the complete command, which shows that the query goes through bash. The
  // trailing line break in the answer must be removed, or the image created below would not be
  // found.
  fake_->Script("/bin/bash -c uname -r", {{"5.14.0-70.el9.x86_64\n"}});
  tmp_.Write("boot/initramfs-5.14.0-70.el9.x86_64.img", "");
  fake_->Script(
      "lsinitrd",
      {{"usr/lib/modules/5.14.0-70.el9.x86_64/kernel/drivers/virtio/\n"}});
  // value_or(true) turns an error into a mismatch, so the check passes only on a real "false".
  EXPECT_EQ(Make().GetHostNeedV2V().value_or(true), false);

  fake_->Script("/bin/bash -c uname -r", {{"", 1}});
  Result<bool> failed = Make().GetHostNeedV2V();
  ASSERT_FALSE(failed);
  // The two messages differ in case and wording: this one comes from GetHostNeedV2V, the next from
  // GetKernelVer, and one failure must log both.
  EXPECT_EQ(log_.With("Get kernel version failed!").size(), 1u);
  EXPECT_EQ(log_.With("get kernel version failed").size(), 1u);
}

// A HostInfo whose queries fail from a chosen step on.
class StepHost : public HostInfo {
 public:
  // Steps 1 to 3 follow the order in which GetTransportInfo asks: logic processors, OS name,
  // memory. With 0 no step fails.
  explicit StepHost(int fail_at) : fail_at_(fail_at) {}
  Result<std::string> GetHostName() override { return std::string("h"); }
  Result<bool> GetHostNeedV2V() override { return false; }
  Result<std::string> GetHostType() override { return std::string("t"); }
  Result<std::string> GetKernelVer() override { return std::string("k"); }
  Result<int32_t> GetLogicProcessors() override {
    if (fail_at_ == 1) return Error("step 1 failed");
    return 16;
  }
  Result<std::string> GetOsName() override {
    if (fail_at_ == 2) return Error("step 2 failed");
    return std::string("CentOS");
  }
  Result<int32_t> GetPhysicalMemory() override {
    if (fail_at_ == 3) return Error("step 3 failed");
    return 4096;
  }
  bool IsOfflineMigration() override { return false; }
  Status SetPostProcessScriptAutoStart() override { return Ok(); }
  Status SetSystemVolume(bool) override { return Ok(); }

 private:
  int fail_at_;
};

// With fail_at 2, for example, the processor values 4 and 16 are kept while OsName stays empty and
// PhysicalMemory stays 0, because the memory query is not reached.
TEST(GetTransportInfoTest, FieldsFilledBeforeTheFailure) {
  struct Case {
    int fail_at;
    TransportInfo want;
    const char* error;
  } cases[] = {
      {0, {4, 16, "CentOS", 4096, ""}, nullptr},
      {1, {4, 0, "", 0, ""}, "step 1 failed"},
      {2, {4, 16, "", 0, ""}, "step 2 failed"},
      {3, {4, 16, "CentOS", 0, ""}, "step 3 failed"},
  };
  for (const Case& c : cases) {
    StepHost host(c.fail_at);
    TransportInfoAnswer a = GetTransportInfo(host, 4);
    EXPECT_EQ(a.info.Processors, c.want.Processors);
    EXPECT_EQ(a.info.LogicProcessors, c.want.LogicProcessors);
    EXPECT_EQ(a.info.OsName, c.want.OsName);
    EXPECT_EQ(a.info.PhysicalMemory, c.want.PhysicalMemory);
    EXPECT_EQ(a.info.Manufacturer, "");
    if (c.error) {
      ASSERT_FALSE(a.status);
      EXPECT_EQ(a.status.error().text(), c.error);
    } else {
      EXPECT_TRUE(a.status);
    }
  }
}

// The real Platform with real tools: without dmidecode the answer carries the
// processors and the error; with a dmidecode that prints a report, every field.
TEST(GetTransportInfoTest, ThisMachine) {
  TempDir tmp;
  LogCapture log;
  Env env;
  env.runner = proc::NewRealRunner();
  env.paths.offline_flag = tmp / "no_flag";
  env.paths.dmidecode_dirs = {tmp / "sbin"};
  {
    // The sbin directory has no dmidecode yet, so the first host query fails and the later fields
    // keep their defaults.
    Platform p(log.logger, env);
    TransportInfoAnswer a = GetTransportInfo(p, AvailableProcessors());
    EXPECT_EQ(a.info.Processors, AvailableProcessors());
    EXPECT_GT(a.info.Processors, 0);
    ASSERT_FALSE(a.status);
    EXPECT_EQ(a.status.error().text(), "Unable to find the 'dmidecode' binary");
    EXPECT_EQ(a.info.OsName, "");
    EXPECT_EQ(a.info.PhysicalMemory, 0);
  }
  tmp.Write("report", TestData("dmidecode_written_qemu_kvm.txt"));
  // A small shell script plays dmidecode by printing the stored report, so the real runner, the
  // search path and the parser all take part.
  tmp.Write("sbin/dmidecode",
            "#!/bin/sh\nexec cat '" + (tmp / "report") + "'\n", 0755);
  Platform p(log.logger, env);
  TransportInfoAnswer a = GetTransportInfo(p, AvailableProcessors());
  ASSERT_TRUE(a.status) << a.status.error().text();
  // The scaling uses env.processors, not the count passed to GetTransportInfo, and the report's
  // Core Count is 4.
  EXPECT_EQ(a.info.LogicProcessors, env.processors * 4);
  EXPECT_FALSE(a.info.OsName.empty());
  EXPECT_GT(a.info.PhysicalMemory, 0);
  EXPECT_EQ(a.info.Manufacturer, "");
}

}  // namespace
}  // namespace kestrova::platform
