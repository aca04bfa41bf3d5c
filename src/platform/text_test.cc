#include "platform/text.h"

#include <gtest/gtest.h>

#include "platform/testing.h"

namespace kestrova::platform {
namespace {

using testing::TestData;

TEST(OsNameTest, CleaningOfReleaseAndIssueTexts) {
  struct Case {
    const char* file;
    bool offline;
    const char* want;
  } cases[] = {
      // Product name, blank, \n, blank, \l, then an empty line: two blanks
      // stay.
      {"issue_debian12.txt", false, "Debian GNU/Linux 12  "},
      // Only the \n and \l escapes go; \r and \m stay.
      {"issue_written_centos6.txt", false,
       "CentOS release 6.10 (Final)Kernel \\r on an \\m"},
      {"release_written_centos7_system_release.txt", false,
       "CentOS Linux release 7.9.2009 (Core)"},
      {"release_written_suse_brand.txt", true, "openSUSE 15.0"},
      {"release_written_suse_brand.txt", false, "openSUSEVERSION = 15.0"},
  };
  for (const Case& c : cases) {
    std::string text = TestData(c.file);
    EXPECT_EQ(c.offline ? CleanOfflineOsName(text) : CleanOsName(text), c.want)
        << c.file;
  }
}

TEST(NetworkFileHostNameTest, LastUncommentedHostnameLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"NETWORKING=yes\nHOSTNAME=web01.example.com\n", "web01.example.com"},
      {"HOSTNAME=a\n#HOSTNAME=commented\nHOSTNAME=b\nGATEWAY=10.0.0.1\n", "b"},
      {"HOSTNAME=a\nHOSTNAME\n", "a"},  // a line without '=' is passed over
      {"HOSTNAME=a=b\n", "a=b"},        // text after the first '='
      {"NETWORKING=yes\n# HOSTNAME=x\n", ""},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NetworkFileHostName(c.text), c.want) << c.text;
}

TEST(TextTest, FieldsAndLines) {
  EXPECT_EQ(Fields("\tlinux16  /vmlinuz-x\troot=/dev/sda2 \n"),
            (std::vector<std::string_view>{"linux16", "/vmlinuz-x",
                                           "root=/dev/sda2"}));
  EXPECT_EQ(Lines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(Lines("a\n"), (std::vector<std::string_view>{"a"}));
}

}  // namespace
}  // namespace kestrova::platform
