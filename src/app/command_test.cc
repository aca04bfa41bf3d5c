#include "app/command.h"

#include <gtest/gtest.h>

namespace kestrova::app {
namespace {

TEST(ParseFlagsTest, Spellings) {
  struct Case {
    std::vector<std::string> args;
    std::string want;       // value when ok
    std::string want_error; // error text when not ok
  } cases[] = {
      {{}, "", ""},
      {{"-config", "/a.conf"}, "/a.conf", ""},
      {{"-config=/b.conf"}, "/b.conf", ""},
      {{"--config", "/c.conf"}, "/c.conf", ""},
      {{"--config=/d.conf", "ignored", "-x"}, "/d.conf", ""},
      {{"/dev/null"}, "", ""},  // arguments after the options are ignored
      {{"-x"}, "", "flag provided but not defined: -x"},
      {{"-config"}, "", "flag needs an argument: -config"},
  };
  for (const auto& c : cases) {
    auto got = ParseFlags(c.args);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace kestrova::app
