/*
 * Tests the dmidecode report parser on stored and inline reports, then the DMI class that finds
 * the tool, runs it and searches the parsed records. The parser tests call ParseDmidecodeOutput
 * and inspect the returned map, where First and CountNamed look sections up by title instead of by
 * handle. The DMI tests use a FakeRunner in place of a real process and temporary directories as
 * the search path. Data has to be filled, by Run or ParseDmidecode, before a search can succeed.
 */
#include "platform/dmidecode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing.h"

namespace kestrova::platform {
namespace {

using testing::TempDir;
using testing::TestData;

// The result points into `data`, so it is valid only while that map lives unchanged. Handles are
// visited in the map's string order, not in report order. at() throws on a record without DMIName,
// so the helper relies on the parser setting a title in each record.
const Record* First(const DmiData& data, const std::string& name) {
  for (const auto& [handle, records] : data) {
    for (const Record& r : records) {
      if (r.at("DMIName") == name) return &r;
    }
  }
  return nullptr;
}

// Counts across all handles, because sections with the same title can have different handles; each
// comparison adds 0 or 1.
size_t CountNamed(const DmiData& data, const std::string& name) {
  size_t n = 0;
  for (const auto& [handle, records] : data) {
    for (const Record& r : records) n += r.at("DMIName") == name;
  }
  return n;
}

// The written reports follow dmidecode 3.4's documented text format (this
// machine kind has no SMBIOS table to capture).
TEST(ParseDmidecodeTest, ReportsOfSeveralMachineKinds) {
  struct Case {
    const char* file;
    size_t processors;
    const char* core_count;  // nullptr: the key is absent
    const char* product;
  } cases[] = {
      {"dmidecode_written_qemu_kvm.txt", 1, "4",
       "Standard PC (i440FX + PIIX, 1996)"},
      {"dmidecode_written_vmware_smbios24.txt", 2, nullptr,
       "VMware Virtual Platform"},
      {"dmidecode_written_rack_server_2socket.txt", 2, "20", "PowerEdge R740"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Result<DmiData> data = ParseDmidecodeOutput(TestData(c.file));
    // Stops here on a parse failure, since the lines below dereference `data`.
    ASSERT_TRUE(data) << data.error().text();
    EXPECT_EQ(CountNamed(*data, "Processor Information"), c.processors);
    const Record* cpu = First(*data, "Processor Information");
    ASSERT_NE(cpu, nullptr);
    // Numbers from the handle line are kept as text, hence the string comparison. SMBIOS gives
    // processor sections type 4 and system sections type 1.
    EXPECT_EQ(cpu->at("DMIType"), "4");
    if (c.core_count) {
      EXPECT_EQ(cpu->at("Core Count"), c.core_count);
    } else {
      // count() is used because at() would throw for the absent key.
      EXPECT_EQ(cpu->count("Core Count"), 0u);
    }
    const Record* system = First(*data, "System Information");
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->at("Product Name"), c.product);
    EXPECT_EQ(system->at("DMIType"), "1");
    EXPECT_EQ(system->at("DMISize"), "27");
    // The closing two-line section carries no property and is skipped.
    EXPECT_EQ(First(*data, "End Of Table"), nullptr);
  }
}

// A line with one tab has to close the list before it: Version must not join Flags, and "64-bit
// capable" belongs to Characteristics alone. "Empty List" is followed directly by another
// property, so it never receives an item.
TEST(ParseDmidecodeTest, ListElementsCollectOnlyTheirOwnItems) {
  Result<DmiData> data = ParseDmidecodeOutput(
      "Handle 0x0400, DMI type 4, 48 bytes\n"
      "Processor Information\n"
      "\tFlags:\n"
      "\t\tFPU (Floating-point unit on-chip)\n"
      "\t\tVME (Virtual mode extension)\n"
      "\tVersion: Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz\n"
      "\tCharacteristics:\n"
      "\t\t64-bit capable\n"
      "\tEmpty List:\n"
      "\tCore Count: 4\n");
  ASSERT_TRUE(data) << data.error().text();
  // Checked first so that a missing handle fails as an assertion and not as an exception from
  // at().
  ASSERT_EQ(data->count("0x0400"), 1u);
  const Record& r = data->at("0x0400").at(0);
  EXPECT_EQ(r.at("DMIName"), "Processor Information");
  EXPECT_EQ(r.at("DMIType"), "4");
  EXPECT_EQ(r.at("DMISize"), "48");
  // The separator stands only between the two items, with none before the first or after the last.
  EXPECT_EQ(
      r.at("Flags"),
      "FPU (Floating-point unit on-chip)\t\tVME (Virtual mode extension)");
  EXPECT_EQ(r.at("Version"), "Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz");
  EXPECT_EQ(r.at("Characteristics"), "64-bit capable");
  EXPECT_EQ(r.count("Empty List"), 0u);  // a list without items sets nothing
  EXPECT_EQ(r.at("Core Count"), "4");
}

// The section added to the stored report reuses handle 0x0400. It must become a second record and
// not overwrite or merge with the first; its Core Count of 2 identifies it at index 1.
TEST(ParseDmidecodeTest, BIOSCharacteristicsAndRecordsOfOneHandle) {
  Result<DmiData> data =
      ParseDmidecodeOutput(TestData("dmidecode_written_qemu_kvm.txt") +
                           "Handle 0x0400, DMI type 4, 48 bytes\nProcessor "
                           "Information\n\tCore Count: 2\n");
  ASSERT_TRUE(data);
  EXPECT_EQ(First(*data, "BIOS Information")->at("Characteristics"),
            "BIOS characteristics not supported\t\tTargeted content "
            "distribution is supported");
  ASSERT_EQ(data->at("0x0400").size(),
            2u);  // same handle: appended in report order
  EXPECT_EQ(data->at("0x0400")[1].at("Core Count"), "2");
}

// A section that cannot be used is skipped without an error, so the parse fails only when no
// record is left. The third input covers both ways to lose a section: a valid handle line without
// properties, and a property under an invalid handle line.
TEST(ParseDmidecodeTest, NothingParsable) {
  for (const std::string& output :
       {TestData("dmidecode_no_smbios_microvm.txt"), std::string(),
        // Two-line section, and a section whose first line is no handle line.
        std::string("Handle 0x0000, DMI type 0, 24 bytes\nBIOS Information\n\n"
                    "Handle zero\nBIOS Information\n\tVendor: X\n")}) {
    Result<DmiData> data = ParseDmidecodeOutput(output);
    ASSERT_FALSE(data) << output;
    EXPECT_EQ(data.error().text(), "unable to parse 'dmidecode' output");
  }
}

// Separates two outcomes: searching empty Data is an error, while a search of filled Data that
// matches nothing succeeds with an empty vector.
TEST(DmiTest, SearchNeedsData) {
  DMI dmi(std::make_shared<proc::FakeRunner>(), {});
  Result<std::vector<Record>> r = dmi.SearchByName("System Information");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "DMI data is empty; make sure to .Run() first");

  // Fills Data directly, so this test needs neither a binary nor a scripted command.
  ASSERT_TRUE(dmi.ParseDmidecode(
      TestData("dmidecode_written_rack_server_2socket.txt")));
  EXPECT_EQ(dmi.SearchByName("Processor Information")->size(), 2u);
  EXPECT_TRUE(dmi.GenericSearchBy("Core Count", "21")->empty());
  // The report has two processors but only one with this socket name, so the filter must compare
  // the value and not just the key.
  EXPECT_EQ(dmi.GenericSearchBy("Socket Designation", "CPU2")->size(), 1u);
}

TEST(DmiTest, FindBinSkipsDirectoriesAndMissingDirs) {
  TempDir tmp;
  std::filesystem::create_directories(
      tmp / "sbin/dmidecode");  // a directory is not the tool
  tmp.Write("usr/local/sbin/dmidecode", "", 0755);
  // The order matters: the first entry holds a directory of the right name and the second does not
  // exist. The lookup has to pass both without failing to reach the third.
  DMI dmi(std::make_shared<proc::FakeRunner>(),
          {tmp / "sbin", tmp / "missing", tmp / "usr/local/sbin"});
  Result<std::string> bin = dmi.FindBin("dmidecode");
  ASSERT_TRUE(bin) << bin.error().text();
  EXPECT_EQ(*bin, tmp / "usr/local/sbin/dmidecode");

  Result<std::string> none = dmi.FindBin("biosdecode");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Unable to find the 'biosdecode' binary");
  EXPECT_TRUE(none.error().Is(Errc::kNotFound));
}

TEST(DmiTest, RunExecutesTheFoundPathInTheCLocale) {
  TempDir tmp;
  std::string bin = tmp.Write("dmidecode", "", 0755);
  auto fake = std::make_shared<proc::FakeRunner>();
  // The output is scripted for the full path, which Run must obtain from FindBin.
  fake->Script(bin, {{.output = TestData("dmidecode_written_qemu_kvm.txt"),
                      .stderr_output = "# warnings go to standard error\n"}});
  DMI dmi(fake, {tmp.path()});
  ASSERT_TRUE(dmi.Run());
  EXPECT_EQ(dmi.SearchByName("Processor Information")->at(0).at("Core Count"),
            "4");
  // A single command shows that the lookup itself starts no process.
  ASSERT_EQ(fake->Commands().size(), 1u);
  EXPECT_EQ(fake->Commands()[0].program, bin);
  EXPECT_TRUE(fake->Commands()[0].args.empty());
  EXPECT_TRUE(fake->Commands()[0].c_locale);
  // Keeps the warning scripted above out of the text that is parsed.
  EXPECT_TRUE(fake->Commands()[0].separate_stderr);

  // This output holds no section, so parsing it would give the "unable to parse" error. Getting
  // "exit status 1" shows that Run returns the run error before it parses.
  fake->Script(bin, {{.output = "# dmidecode 3.4\n", .exit_status = 1}});
  Status failed = dmi.Run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "exit status 1");
}

}  // namespace
}  // namespace kestrova::platform
