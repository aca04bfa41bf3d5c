/*
 * Exercises the logger from outside by logging entries, reading back what was written and parsing
 * it as JSON. Tests on format, levels, child loggers and sampling write to a MemorySink. The
 * LoggerFileTest cases open real files in a temporary directory and check appending, file mode,
 * rotation under load and failed opens. Lines are parsed with ordered_json, so key order can be
 * tested as well as values. Sampling counts entries per second, level and message, so tests that
 * log a lot either vary the message or wait for a new second.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "common/fs.h"

namespace kestrova::log {
namespace {

using nlohmann::ordered_json;

// With exceptions off, a broken line yields a discarded value. The EXPECT records the failure but
// does not stop the caller, so callers that go on to index the result in a loop check
// is_discarded() themselves.
ordered_json ParseLine(const std::string& line) {
  auto j = ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(j.is_discarded()) << line;
  return j;
}

// Returns keys in the order they stand in the line. This works because ordered_json keeps
// insertion order, where the plain json type would sort them.
std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// Sampling counts per wall-clock second; start a burst early in a second so
// that it cannot straddle two.
void WaitForFreshSecond() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // The cast truncates to whole seconds, so this is the part of the current second already gone.
  // At 0.300 s into a second the sleep is 0.705 s, which ends about 5 ms into the next one.
  auto into = now - std::chrono::duration_cast<std::chrono::seconds>(now);
  std::this_thread::sleep_for(std::chrono::seconds(1) - into +
                              std::chrono::milliseconds(5));
}

TEST(LoggerTest, EntryHasKeysInOrderAndTypedValues) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger = Logger(sink, Level::kDebug).With({F("service", "transport")});
  // The call has to start on the very next line, because this number is compared with the entry's
  // caller field. Putting anything between the two breaks the test.
  int line = __LINE__ + 1;
  logger.Info("hello", F("s", "x"), F("i", int32_t{-5}),
              F("u", std::numeric_limits<uint64_t>::max()), F("b", true),
              F("d", 1.5), F("type", Bytes{std::string(1, '\x02')}),
              Err(Error("boom")));

  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto j = ParseLine(lines[0]);
  EXPECT_THAT(Keys(j),
              testing::ElementsAre("level", "ts", "caller", "msg", "service",
                                   "s", "i", "u", "b", "d", "type", "error"));
  EXPECT_EQ(j["level"], "info");
  // Milliseconds take exactly three digits, and the zone is either Z or an offset without a colon,
  // such as +0100.
  EXPECT_TRUE(std::regex_match(
      j["ts"].get<std::string>(),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}([+-]\d{4}|Z))")))
      << j["ts"];
  EXPECT_EQ(j["caller"], "log/logger_test.cc:" + std::to_string(line));
  EXPECT_EQ(j["msg"], "hello");
  EXPECT_EQ(j["service"], "transport");
  EXPECT_EQ(j["i"], -5);
  // Checked apart from the value, since the JSON library also treats -5.0 as equal to -5.
  EXPECT_TRUE(j["i"].is_number_integer());
  // This value fits neither a signed 64-bit integer nor, exactly, a double, so it survives only if
  // written out as an unsigned integer.
  EXPECT_EQ(j["u"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(j["b"], true);
  EXPECT_EQ(j["d"], 1.5);
  // Bytes are written as base64. The single byte 0x02 gives the bit groups 000000 and 100000,
  // which are A and g, plus two padding signs.
  EXPECT_EQ(j["type"], "Ag==");
  EXPECT_EQ(j["error"], "boom");
}

TEST(LoggerTest, StacktraceOnlyAtErrorLevel) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink, Level::kDebug);
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e", F("k", 1));

  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 4u);
  // Parses the debug, info and warn lines, none of which may carry a trace. The fourth line is the
  // error entry.
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(ParseLine(lines[i]).contains("stacktrace")) << lines[i];
  auto j = ParseLine(lines[3]);
  EXPECT_EQ(j["level"], "error");
  EXPECT_THAT(Keys(j), testing::ElementsAre("level", "ts", "caller", "msg", "k",
                                            "stacktrace"));
  // Innermost frame first, the logger's own frames left out.
  EXPECT_THAT(j["stacktrace"].get<std::string>(),
              testing::StartsWith(
                  "kestrova::log::(anonymous "
                  "namespace)::LoggerTest_StacktraceOnlyAtErrorLevel_Test::"
                  "TestBody()\n\t"));
}

TEST(LoggerTest, ValuesAreEscapedIntoValidJson) {
  // Each invalid byte is replaced on its own by U+FFFD (ef bf bd), so the surrogate ed a0 80
  // becomes three of them and the cut sequence e2 82 two. The literals are split because a hex
  // escape swallows all hex digits that follow, and b, c and d are hex digits. NaN and infinities
  // have no JSON number and are expected as strings.
  static const struct {
    Field field;
    ordered_json want;
  } cases[] = {
      {F("s", "quote\" backslash\\ nl\n tab\t ctl\x01 del\x7f"),
       "quote\" backslash\\ nl\n tab\t ctl\x01 del\x7f"},
      {F("s", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Invalid UTF-8: stray byte, overlong '/', surrogate, truncated sequence.
      {F("s",
         "a\xff"
         "b\xc0\xaf"
         "c\xed\xa0\x80"
         "d\xe2\x82"),
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd"
       "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "d\xef\xbf\xbd\xef\xbf\xbd"},
      {F("s", std::string("nul\0in", 6)), std::string("nul\0in", 6)},
      {F("b", Bytes{""}), ""},
      {F("b", Bytes{"ab"}), "YWI="},
      {F("b", Bytes{"abc"}), "YWJj"},
      {F("b", Bytes{"\xff\xfe\xfd\xfc"}), "//79/A=="},
      {F("d", std::nan("")), "NaN"},
      {F("d", -std::numeric_limits<double>::infinity()), "-Inf"},
      {F("d", 1e300), 1e300},
      {F("i", std::numeric_limits<int64_t>::min()),
       std::numeric_limits<int64_t>::min()},
      {F("k\"ey", 1), 1},
  };
  for (const auto& c : cases) {
    // A sink per case keeps lines[0] the line of this case.
    auto sink = std::make_shared<MemorySink>();
    Logger(sink, Level::kInfo).Info("m", c.field);
    auto lines = sink->Lines();
    ASSERT_EQ(lines.size(), 1u);
    auto j = ParseLine(lines[0]);
    // Parsing undoes the escaping, so the lookup uses the raw key. The case with a quote in its
    // key therefore tests key escaping too.
    EXPECT_EQ(j[c.field.key], c.want) << lines[0];
  }
}

TEST(LoggerTest, ParseLevelIsExactLowerCase) {
  // Unmatched text falls back to info. "INFO" alone could not show that case matters, but "DEBUG"
  // can, as it gives kInfo and not kDebug.
  static const struct {
    const char* text;
    Level want;
  } cases[] = {
      {"debug", Level::kDebug},  {"info", Level::kInfo},
      {"warn", Level::kWarn},    {"error", Level::kError},
      {"INFO", Level::kInfo},    {"DEBUG", Level::kInfo},
      {"verbose", Level::kInfo}, {"warning", Level::kInfo},
      {"", Level::kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
}

TEST(LoggerTest, LevelFilterAndDiscardingLogger) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink, Level::kWarn);
  EXPECT_FALSE(logger.Enabled(Level::kInfo));
  EXPECT_TRUE(logger.Enabled(Level::kWarn));
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(ParseLine(lines[0])["msg"], "w");
  EXPECT_EQ(ParseLine(lines[1])["msg"], "e");

  // Built without a sink, this logger reports even the error level as disabled. Logging through it
  // or through a child of it must simply return.
  Logger discard;
  EXPECT_FALSE(discard.Enabled(Level::kError));
  discard.Error("nothing", F("k", "v"));
  discard.With({F("a", 1)}).Error("nothing");
}

TEST(LoggerTest, WithDoesNotAffectParent) {
  auto sink = std::make_shared<MemorySink>();
  Logger parent(sink, Level::kInfo);
  // Inherited fields come before those of the call, oldest ancestor first, so the grandchild
  // writes a, b, x. The parent, logged after both children exist, must show neither a nor b.
  Logger child = parent.With({F("a", 1)});
  Logger grandchild = child.With({F("b", 2)});
  parent.Info("p");
  child.Info("c", F("x", 0));
  grandchild.Info("g", F("x", 0));

  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(Keys(ParseLine(lines[0])),
              testing::ElementsAre("level", "ts", "caller", "msg"));
  EXPECT_THAT(Keys(ParseLine(lines[1])),
              testing::ElementsAre("level", "ts", "caller", "msg", "a", "x"));
  EXPECT_THAT(
      Keys(ParseLine(lines[2])),
      testing::ElementsAre("level", "ts", "caller", "msg", "a", "b", "x"));
}

TEST(LoggerTest, SamplingPerLevelAndMessageSharedByChildren) {
  auto sink = std::make_shared<MemorySink>();
  Logger parent(sink, Level::kDebug);
  Logger child = parent.With({F("service", "transport")});
  // Counts over everything the sink has received so far, so the results add up across bursts.
  auto count = [&](std::string_view level, std::string_view msg) {
    int n = 0;
    for (const auto& l : sink->Lines()) {
      auto j = ParseLine(l);
      if (j["level"] == level && j["msg"] == msg) ++n;
    }
    return n;
  };

  // The counted bursts below, 420 entries in all, have to finish within the second that starts
  // here. Otherwise the count would restart midway and let more through.
  WaitForFreshSecond();
  for (int i = 0; i < 150; ++i) parent.Info("same");
  for (int i = 0; i < 100; ++i)
    child.Info("same");  // entries 151..250 of the same key
  for (int i = 0; i < 50; ++i) child.Info("other");
  for (int i = 0; i < 120; ++i) parent.Warn("same");
  EXPECT_EQ(count("info", "same"), 101);  // the first 100, then the 200th
  EXPECT_EQ(count("info", "other"), 50);
  // Warn entries have a count of their own. Had they continued the info count of 250, they would
  // be numbers 251 to 370 and only the 300th would pass.
  EXPECT_EQ(count("warn", "same"), 100);

  // A new second starts the count again.
  WaitForFreshSecond();
  for (int i = 0; i < 100; ++i) parent.Info("same");
  // The 101 from the first second plus all 100 of this burst.
  EXPECT_EQ(count("info", "same"), 201);
}

class LoggerFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array, and dir_ is taken from
    // it only after the call.
    char tmpl[] = "/tmp/logger_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(LoggerFileTest, ConcurrentWritersProduceWholeLines) {
  std::string path = dir_ + "/transport.log";
  // A fixed umask makes the mode check independent of the environment; with 077 the file would
  // come out as 0600. The umask belongs to the whole process, so it is put back right after the
  // open.
  mode_t old_mask = ::umask(022);
  auto opened = Logger::Open(path, Level::kInfo);
  ::umask(old_mask);
  ASSERT_TRUE(opened) << opened.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  const std::string big(
      8192, 'x');  // larger than PIPE_BUF, so torn writes would show
  {
    // jthread joins when destroyed, so the enclosing scope ends only after all writers are done
    // and the file can be read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop changes it while the threads run. The rest is captured by
      // reference and outlives them.
      threads.emplace_back([&, t] {
        Logger logger = opened->With({F("thread", t)});
        for (int i = 0; i < kPerThread; ++i) {
          std::string msg =
              "entry " +
              std::to_string(i);  // distinct, so none is sampled away
          // Children share the sampling count and the threads use the same texts, but each text
          // occurs just 8 times, far below 100.
          logger.Info(msg, F("payload", big));
        }
      });
    }
  }

  auto content = fs::ReadFile(path);
  ASSERT_TRUE(content);
  std::istringstream in(*content);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    auto j = ParseLine(line);
    // Stops here, since indexing a value that is not an object would throw.
    ASSERT_FALSE(j.is_discarded());
    ASSERT_EQ(j["payload"], big);
    ++n;
  }
  EXPECT_EQ(n, kThreads * kPerThread);
  // getline returns the last line with or without its newline, so the terminator needs its own
  // check.
  EXPECT_EQ(content->back(), '\n');
}

// Rotation as logrotate does it (rename, then the service reopens) while
// threads keep logging: every line lands whole in exactly one of the files.
TEST_F(LoggerFileTest, ReopenUnderLoadLosesAndTearsNoLine) {
  const std::string path = dir_ + "/transport.log";
  auto opened = Logger::Open(path, Level::kInfo);
  ASSERT_TRUE(opened) << opened.error().text();

  constexpr int kThreads = 4;
  constexpr int kRotations = 5;
  // Beyond PIPE_BUF, so a write cut by the swap would show as a torn line.
  const std::string payload(5000, 'p');
  // The writers run until every rotation is done, however fast they are.
  std::atomic<bool> stop{false};
  // Each thread writes its own element once, and the main thread reads them after the join, so no
  // lock is needed.
  std::vector<int> written(kThreads, 0);
  std::vector<std::string> rotated;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Logger logger = opened->With({F("thread", t)});
        int i = 0;
        for (; !stop; ++i) {
          logger.Info("entry " + std::to_string(i), F("payload", payload));
        }
        // Entries 0 to i-1 were logged, so i is also their count.
        written[t] = i;
      });
    }
    // A failure breaks out and does not assert, because returning here would leave stop false and
    // the jthread destructors would wait forever. A rename that fails leaves rotated short, which
    // the check after the scope reports.
    for (int r = 1; r <= kRotations; ++r) {
      // Gives the writers time to fill the current file, as every file is later required to hold
      // at least one line.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::string moved = path + "." + std::to_string(r);
      if (::rename(path.c_str(), moved.c_str()) != 0) break;
      rotated.push_back(moved);
      if (!opened->Reopen()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
  }
  ASSERT_EQ(rotated.size(), size_t{kRotations});

  // Every line of every file whole, each (thread, entry) exactly once.
  std::map<std::pair<int, std::string>, int> seen;
  // The live file joins the five renamed ones after their number was checked.
  rotated.push_back(path);
  for (const auto& file : rotated) {
    auto content = fs::ReadFile(file);
    ASSERT_TRUE(content) << file;
    ASSERT_FALSE(content->empty()) << file << " received no line";
    EXPECT_EQ(content->back(), '\n') << file;
    std::istringstream in(*content);
    std::string line;
    while (std::getline(in, line)) {
      auto j = ParseLine(line);
      ASSERT_FALSE(j.is_discarded()) << file;
      ASSERT_EQ(j["payload"], payload) << file;
      ++seen[{j["thread"].get<int>(), j["msg"].get<std::string>()}];
    }
  }
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    total += written[t];
    for (int i = 0; i < written[t]; ++i) {
      auto it = seen.find({t, "entry " + std::to_string(i)});
      ASSERT_NE(it, seen.end()) << "lost: thread " << t << " entry " << i;
      ASSERT_EQ(it->second, 1) << "thread " << t << " entry " << i;
    }
  }
  // Every expected entry was found once, so equal sizes also rule out entries nobody wrote.
  EXPECT_EQ(seen.size(), total);

  // After the last reopen new lines go to the new file only.
  opened->Info("after rotation");
  auto last = fs::ReadFile(path);
  ASSERT_TRUE(last);
  EXPECT_THAT(*last, testing::HasSubstr("after rotation"));
}

TEST_F(LoggerFileTest, ReopenFailureKeepsTheOldFile) {
  const std::string dir = dir_ + "/logs";
  // The log gets a subdirectory, so it can be renamed away while the fixture's directory stays.
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  auto logger = Logger::Open(dir + "/t.log", Level::kInfo);
  ASSERT_TRUE(logger);
  // The directory is gone from under the service.
  ASSERT_EQ(::rename(dir.c_str(), (dir_ + "/moved").c_str()), 0);
  auto st = logger->Reopen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "open " + dir + "/t.log: no such file or directory");
  // An open descriptor follows the file and not its path, so this line turns up under the new
  // directory name.
  logger->Info("still logged");
  auto content = fs::ReadFile(dir_ + "/moved/t.log");
  ASSERT_TRUE(content);
  EXPECT_THAT(*content, testing::HasSubstr("still logged"));

  // Nothing to reopen: borrowed streams and the discarding logger.
  EXPECT_TRUE(Logger().Reopen());
  auto out = Logger::Open("stdout", Level::kInfo);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Reopen());
  // fcntl returns -1 for a closed descriptor, so this shows that stdout is still open.
  EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);
}

TEST_F(LoggerFileTest, OpenAppendsAndReportsErrors) {
  std::string path = dir_ + "/a.log";
  ASSERT_TRUE(fs::WriteFile(path, "existing\n", 0644));
  {
    // The logger is destroyed at the end of this scope, before the file is read back.
    auto logger = Logger::Open(path, Level::kInfo);
    ASSERT_TRUE(logger);
    logger->Info("appended");
  }
  auto content = fs::ReadFile(path);
  ASSERT_TRUE(content);
  EXPECT_THAT(*content, testing::StartsWith("existing\n{\"level\":\"info\""));

  auto missing = Logger::Open(dir_ + "/nodir/x.log", Level::kInfo);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ENOENT));
  EXPECT_EQ(missing.error().text(),
            "open " + dir_ + "/nodir/x.log: no such file or directory");

  // The standard streams are borrowed, never closed.
  for (const char* name : {"stdout", "stderr"}) {
    // The opened logger is a temporary destroyed at the end of this statement, so a descriptor it
    // closed would show in the checks below.
    ASSERT_TRUE(Logger::Open(name, Level::kError));
  }
  EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);
  EXPECT_NE(::fcntl(STDERR_FILENO, F_GETFD), -1);
}

}  // namespace
}  // namespace kestrova::log
