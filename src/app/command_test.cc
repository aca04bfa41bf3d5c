/*
 * Checks ParseFlags alone, with a table that pairs each argument list with either the option value
 * or the exact error text it must give.
 */
#include "app/command.h"

#include <gtest/gtest.h>

namespace kestrova::app {
namespace {

// An empty want_error marks a row that must parse. The first row therefore expects success with an
// empty value, which is how ParseFlags reports an absent option.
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
      {{"--config=/d.conf", "--"}, "/d.conf", ""},
      // Nothing but options: a typo never starts the service.
      {{"statsu"}, "", "unknown command \"statsu\""},
      {{"/dev/null"}, "", "unknown command \"/dev/null\""},
      {{"--config=/d.conf", "extra", "-x"}, "", "unexpected argument \"extra\""},
      {{"-config", "/a.conf", "--", "extra"}, "", "unexpected argument \"extra\""},
      {{"-x"}, "", "flag provided but not defined: -x"},
      {{"--verbose=1"}, "", "flag provided but not defined: -verbose"},
      {{"-config"}, "", "flag needs an argument: -config"},
  };
  for (const auto& c : cases) {
    auto got = ParseFlags(c.args);
    // The ASSERT forms leave the test before a result is read as the wrong kind, value or error.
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
