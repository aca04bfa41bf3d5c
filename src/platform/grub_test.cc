/*
 * Tests the GRUB readers on stored configuration files and short inline lines. The GrubBootEntry
 * tests read grub.cfg into an entry first and, where grubenv matters, pass the same entry on to
 * ParseGrubEnv. This order shows which values the second reader may add and which it must leave
 * alone.
 */
#include "platform/grub.h"

#include <gtest/gtest.h>

#include "platform/testing.h"

namespace kestrova::platform {
namespace {

using testing::TestData;

TEST(ParseUefiGrubCfgTest, SearchLineOfTheBootFileSystem) {
  struct Case {
    const char* file;
    const char* uuid;
    // True only when the command word is exactly "search"; a line with another word beginning
    // "search" can still supply the UUID.
    bool plain;
  } cases[] = {
      {"grub_written_rhel7_efi_full.cfg",
       "1c2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5", true},
      {"grub_written_rhel7_bios.cfg", "7e1f5a2c-9d3b-4c6e-8a0f-2b4d6e8f0a1c",
       true},
      {"grub_written_ubuntu_efi_stub.cfg",
       "4b5c6d7e-8f90-4a1b-9c2d-3e4f5a6b7c8d", false},
      // "--set=dev" names no root: nothing found.
      {"grub_written_rhel9_efi_stub.cfg", "", false},
  };
  for (const Case& c : cases) {
    UefiGrubSearch s = ParseUefiGrubCfg(TestData(c.file));
    EXPECT_EQ(s.uuid, c.uuid) << c.file;
    EXPECT_EQ(s.plain_search, c.plain) << c.file;
  }
  // The UUID and "root" would both match, so only the comment rule can reject this line.
  EXPECT_EQ(ParseUefiGrubCfg(
                "# search --set=root 0a1b2c3d-1111-2222-3333-444455556666\n")
                .uuid,
            "");
}

TEST(GrubBootEntryTest, FromGrubCfgThenGrubenv) {
  struct Case {
    const char* cfg;
    const char* env;  // nullptr: no grubenv staged
    // Values are in member order: kernel, root, prefix. The first two rhel8_bls rows form a pair:
    // grub.cfg alone yields nothing, and the grubenv then supplies all three.
    GrubBootEntry want;
  } cases[] = {
      {"grub_written_rhel7_bios.cfg",
       nullptr,
       {"3.10.0-957.el7.x86_64", "0a1b2c3d-1111-2222-3333-444455556666",
        "root=UUID="}},
      // Commented "kernel ... root=" lines of the header are skipped.
      {"grub_written_centos6_legacy.conf",
       nullptr,
       {"2.6.32-754.el6.x86_64", "/dev/mapper/VolGroup-lv_root", "root="}},
      {"grub_written_sles_label.cfg",
       nullptr,
       {"4.12.14-120-default", "ROOT", "root=LABEL="}},
      {"grub_written_rhel7_efi_full.cfg",
       nullptr,
       {"3.10.0-1160.el7.x86_64", "/dev/mapper/rhel-root", "root="}},
      {"grub_written_rhel8_bls.cfg", nullptr, {"", "", ""}},
      {"grub_written_rhel8_bls.cfg",
       "grub_written_rhel8.grubenv",
       {"4.18.0-305.el8.x86_64", "/dev/mapper/rhel-root", "root="}},
      // "saved_entry=0" has no '-': the kernel stays missing.
      {"grub_written_rhel8_bls.cfg",
       "grub_written_uuid_kernelopts.grubenv",
       {"", "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a", "root=UUID="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cfg) + " " + (c.env ? c.env : ""));
    GrubBootEntry e;
    ParseGrubCfgBootLine(TestData(c.cfg), &e);
    // Receives the entry as grub.cfg left it, so the expected values are the combined result of
    // both readers.
    if (c.env) ParseGrubEnv(TestData(c.env), &e);
    EXPECT_EQ(e.kernel, c.want.kernel);
    EXPECT_EQ(e.root, c.want.root);
    EXPECT_EQ(e.root_prefix, c.want.root_prefix);
  }
}

// Both root forms are on one line. The LABEL test runs last and sets the prefix, and only the
// field starting with "root=LABEL=" is then read, so /dev/sda2 is ignored.
TEST(GrubBootEntryTest, LaterRootFormDecidesThePrefix) {
  GrubBootEntry e;
  ParseGrubCfgBootLine("linux /vmlinuz-5.3 root=/dev/sda2 root=LABEL=sys ro\n",
                       &e);
  EXPECT_EQ(e.root_prefix, "root=LABEL=");
  EXPECT_EQ(e.root, "sys");
  EXPECT_EQ(e.kernel, "5.3");
}

// "root=UUID=" without a value sets the prefix but leaves the root empty, so the entry is
// incomplete and ParseGrubEnv has work to do.
TEST(GrubBootEntryTest, GrubenvFillsOnlyWhatIsMissing) {
  GrubBootEntry e;
  ParseGrubCfgBootLine("linux /vmlinuz-5.14.0-70.el9.x86_64 root=UUID= ro\n",
                       &e);
  EXPECT_EQ(e.kernel, "5.14.0-70.el9.x86_64");
  EXPECT_FALSE(e.complete());
  // The saved entry would give kernel "9.9.9", but a kernel is already set and stays. The root is
  // cut from the middle of the kernelopts field, after "root=UUID=".
  ParseGrubEnv("saved_entry=abc-9.9.9\nkernelopts=root=UUID=feed-beef ro\n",
               &e);
  EXPECT_EQ(e.kernel, "5.14.0-70.el9.x86_64");
  EXPECT_EQ(e.root, "feed-beef");
}

}  // namespace
}  // namespace kestrova::platform
