// Tests of the pure pieces of the data path: digest, inflate, profile
// summary and progress arithmetic.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "server/ingest/inflate.h"
#include "server/ingest/md5.h"
#include "server/ingest/profile.h"
#include "server/ingest/progress.h"
#include "server/ingest/testing.h"
#include "task/testing.h"

namespace kestrova::server::ingest {
namespace {

using ::testing::StartsWith;
using testing::Zlib;

// An empty vector must give the digest of the empty message rather than an error or an empty
// string. The other two checks must then agree with each other, because the view and the owning
// form of GetMD5 feed the same three letters.
TEST(GetMD5Test, HashesTheBuffersInOrderAndNothingElse) {
  EXPECT_EQ(GetMD5(std::vector<wire::DataView>{}),
            "d41d8cd98f00b204e9800998ecf8427e");
  // md5("abc"), whatever the block boundaries, offsets and flags.
  std::vector<wire::DataView> split{
      {0, 1, false, "a"}, {4096, 9, true, ""}, {7, 2, false, "bc"}};
  // The middle view has a Length of 9 but an empty Buf, and the digest is still that of "abc", so
  // only Buf bytes count and a missing Buf is not expanded to zeros.
  EXPECT_EQ(GetMD5(split), "900150983cd24fb0d6963f7d28e17f72");
  std::vector<wire::Data> records(2);
  records[0].Buf = "ab";
  records[1].Buf = "c";
  records[1].Offset = 99;
  EXPECT_EQ(GetMD5(records), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(InflateTest, Outcomes) {
  const std::string text(100000, 'k');
  const std::string z = Zlib(text);
  // A zlib stream ends with its Adler-32 checksum, so changing one bit of the last byte leaves the
  // compressed body intact and only the final check can fail.
  std::string bad_sum = z;
  bad_sum.back() ^= 1;
  std::string corrupt = z;
  // The zlib header takes two bytes, so index 2 is the first deflate byte. Its low three bits are
  // the final-block flag and the two type bits, and 0xff sets them all.
  corrupt[2] = static_cast<char>(0xff);  // reserved block type
  struct Case {
    const char* name;
    std::string in;
    int64_t expected;
    // Checked apart from the data: with 4096 announced for 100000 bytes, the call succeeds and
    // reports 100000, but returns no bytes.
    int64_t size;       // -1: fails
    bool data;          // the bytes are returned
    const char* error;  // substring of the failure
  } cases[] = {
      {"exact", z, 100000, 100000, true, ""},
      {"shorter than announced", z, 200000, 100000, true, ""},
      {"longer than announced is measured", z, 4096, 100000, false, ""},
      {"negative length", z, -1, 100000, false, ""},
      {"trailing bytes ignored", z + "junk", 100000, 100000, true, ""},
      {"garbage header", "not zlib at all", 100, -1, false,
       "zlib: invalid header"},
      {"empty", "", 100, -1, false, "EOF"},
      {"truncated", z.substr(0, z.size() / 2), 100000, -1, false,
       "unexpected EOF"},
      {"bad checksum", bad_sum, 100000, -1, false, "zlib: invalid checksum"},
      {"corrupt body", corrupt, 100000, -1, false,
       "flate: corrupt input before offset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Inflater for each case keeps a failed stream from influencing the next one.
    Inflater inf;
    auto r = inf.Inflate(c.in, c.expected);
    if (c.size < 0) {
      ASSERT_FALSE(r);
      // Matched as a prefix, so a case need not spell out whatever detail follows it.
      EXPECT_THAT(r.error().text(), StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size, c.size);
    if (c.data) {
      EXPECT_EQ(r->data, text);
    } else {
      EXPECT_TRUE(r->data.empty());
    }
  }
}

// The stream holds 22 MiB (23068672 bytes) against a bound of 20 MiB (20971520). One announcement
// lies under the bound and one far over it, and both must fail with the same text. The bound
// therefore applies to the bytes produced, even where a block longer than announced would only be
// measured.
TEST(InflateTest, BombsAreBoundedWhateverTheBlockAnnounces) {
  const std::string bomb = Zlib(std::string(22 << 20, '\0'), 9);
  for (int64_t expected :
       {int64_t{1} << 20, int64_t{std::numeric_limits<int32_t>::max()}}) {
    Inflater inf;
    auto r = inf.Inflate(bomb, expected);
    ASSERT_FALSE(r) << expected;
    EXPECT_EQ(r.error().text(), "zlib: inflated block exceeds 20971520 bytes");
  }
}

// The second text is longer than the first, so output cut to the earlier length would show. Each
// result is compared before the next Inflate call, so nothing here promises that an older result
// stays readable once the Inflater is used again.
TEST(InflateTest, ReusesItsBufferAcrossBlocks) {
  Inflater inf;
  auto a = inf.Inflate(Zlib("first"), 5);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data, "first");
  auto b = inf.Inflate(Zlib("second!"), 7);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data, "second!");
}

TEST(ProfileTest, SummaryLine) {
  Profiles p;
  // No sample has been recorded under any name yet, so there is nothing to print.
  EXPECT_EQ(ProfileToString(p, 5), "");
  // 10 writes of 1 MiB, 2 ms on average, 9 ms at most.
  for (int i = 0; i < 9; ++i) UpdateProfile("write", 1 << 20, 1'222'222, p);
  // The latencies are in nanoseconds: 9 * 1222222 + 9000002 = 20000000, which over 10 samples is
  // 2000 us. The maximum of 9000002 ns is cut to 9000 us.
  UpdateProfile("write", 1 << 20, 9'000'002, p);
  // The rate is the 10 samples divided by the 5 passed in. Producing the line also resets the
  // figures, so a second call does not return the same text.
  EXPECT_EQ(ProfileToString(p, 5),
            "write count ps 2.000000, avg write size 1048576, write avg "
            "latency us 2000, "
            "write max lanetcy us 9000");
  // Reset, name kept.
  EXPECT_EQ(ProfileToString(p, 5),
            "write avg latency us 0, write max lanetcy us 0");

  UpdateProfile("write", 0, 3000, p);  // no bytes: no size part
  UpdateProfile("read", 10, 1000, p);
  // An interval of 0 gives one read over zero seconds, printed as +Inf. The write sample has no
  // bytes, which drops its rate as well as its size, and its average of 3 us shows that the
  // earlier writes are gone. Names come out sorted, although write was recorded first.
  EXPECT_EQ(ProfileToString(p, 0),
            "read count ps +Inf, avg read size 10, read avg latency us 1, read "
            "max lanetcy us 1, "
            "write avg latency us 3, write max lanetcy us 3");
}

// Times are passed in, so the test needs no sleeping. The sample at 6 s triggers the summary and
// is part of it: two samples give (1000 + 3000) / 2 ns = 2 us. The rate divides by the configured
// 5 s, not the 6 s that passed: 2 / 5 = 0.4.
TEST(ProfileTest, RecordLogsOneSummaryPerInterval) {
  task::testing::LogCapture logs;
  const auto start = Profiles::Clock::now();
  Profiles p(start);
  p.Record("write", 100, 1000, 5, logs.logger,
           start + std::chrono::seconds(5));  // not more than 5 s
  EXPECT_EQ(logs.Count("profile"), 0u);
  p.Record("write", 100, 3000, 5, logs.logger, start + std::chrono::seconds(6));
  p.Record("write", 100, 1000, 5, logs.logger, start + std::chrono::seconds(7));
  auto lines = logs.With("profile");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0][""],
            "write count ps 0.400000, avg write size 100, write avg latency us "
            "2, write max "
            "lanetcy us 3");
  EXPECT_EQ(p.Snapshot().at("write").Count, 1);  // the sample after the summary
}

TEST(ProgressTest, Arithmetic) {
  constexpr int64_t kNow = 1'700'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    // Cases that list three values leave MaxAlreadySend at its default.
    PredictState before;  // Progress, LastPredictDoneRecordTime,
                          // LastReceivedSize, MaxAlreadySend
    int64_t already, size, period;
    // A doneTime of 0 means finished and -1 means no estimate. In "estimate", 200000000 bytes in
    // 20 s make 10000000 per second, so the remaining 500000000 take 50 s. In "fewer bytes than
    // seconds", 10 bytes in 20 s round down to a speed of 0, which must not become a divisor.
    int64_t progress, doneTime, sent;
    bool report;
    // The record time and LastReceivedSize move together, as the starting point of the next speed.
    // A rise within the period is reported but leaves both alone, and so does a percentage above
    // 100, even when the period is over.
    PredictState after;
  } cases[] = {
      // clang-format off
      {"finished again", {100, kNow - 3, 900}, 1000, 1000, 10,
       100, 0, 1000, true, {100, kNow, 1000, 1000}},
      {"estimate", {30, kNow - 20, 300'000'000}, 500'000'000, 1'000'000'000, 10,
       50, 50, 500'000'000, true, {50, kNow, 500'000'000, 500'000'000}},
      {"within period, raised", {30, kNow - 5, 3}, 500, 1000, 10,
       50, -1, 500, true, {50, kNow - 5, 3, 500}},
      {"within period, not raised: the higher percentage stands",
       {60, kNow - 5, 3}, 500, 1000, 10,
       60, -1, 500, false, {60, kNow - 5, 3, 500}},
      {"above 100", {99, kNow - 1, 0}, 1500, 1000, 10,
       150, -1, 1500, true, {150, kNow - 1, 0, 1500}},
      // Requests of parallel streams arriving out of order.
      {"late request within the period", {70, kNow - 5, 300, 700},
       400, 1000, 10,
       70, -1, 700, false, {70, kNow - 5, 300, 700}},
      {"late request makes the estimate from the largest amount",
       {70, kNow - 20, 300, 700}, 400, 1000, 10,
       70, 15, 700, true, {70, kNow, 700, 700}},
      {"late request of a finished cycle", {100, kNow - 5, 1000, 1000},
       700, 1000, 10,
       100, 0, 1000, true, {100, kNow, 1000, 1000}},
      {"late request after a restart: the last estimate's amount stands",
       {50, kNow - 20, 600}, 400, 1000, 10,
       60, -1, 600, true, {60, kNow, 600, 600}},
      // The undefined divisions.
      {"size unknown, within period", {0, kNow - 1, 0}, 500, 0, 10,
       0, -1, 500, false, {0, kNow - 1, 0, 500}},
      {"size unknown, period over", {0, kNow - 20, 0}, 500, 0, 10,
       0, -1, 500, true, {0, kNow, 500, 500}},
      {"negative size", {0, kNow - 20, 0}, 500, -7, 10,
       0, -1, 500, true, {0, kNow, 500, 500}},
      {"no time passed, period 0", {0, kNow, 0}, 500, 1000, 0,
       50, -1, 500, true, {50, kNow, 500, 500}},
      {"fewer bytes than seconds", {10, kNow - 20, 100}, 110, 1000, 10,
       11, -1, 110, true, {11, kNow, 110, 110}},
      {"absurd amounts", {0, kNow - 20, -kMax}, kMax, 1, 10,
       kMax, -1, kMax, true, {kMax, kNow - 20, -kMax, kMax}},
      {"absurd backwards", {0, kNow - 20, kMax}, -kMax, kMax, 10,
       100, 0, kMax, true, {100, kNow, kMax, kMax}},
      {"absurd negative amounts", {0, kNow - 20, -kMax, -kMax}, -kMax, kMax, 10,
       0, -1, -kMax, true, {0, kNow, -kMax, -kMax}},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // UpdateProgress changes the state in place, so each case works on a copy.
    PredictState st = c.before;
    ProgressUpdate u = UpdateProgress(st, c.already, c.size, kNow, c.period);
    EXPECT_EQ(u.progress, c.progress);
    EXPECT_EQ(u.doneTime, c.doneTime);
    // In each case this is the largest of the amount just passed in, LastReceivedSize and
    // MaxAlreadySend, so a late request cannot lower it.
    EXPECT_EQ(u.sent, c.sent);
    EXPECT_EQ(u.report, c.report);
    EXPECT_EQ(st.Progress, c.after.Progress);
    EXPECT_EQ(st.LastPredictDoneRecordTime, c.after.LastPredictDoneRecordTime);
    EXPECT_EQ(st.LastReceivedSize, c.after.LastReceivedSize);
    EXPECT_EQ(st.MaxAlreadySend, c.after.MaxAlreadySend);
    // Guards the table too: a negative time other than -1 fails even if a case lists it as
    // expected.
    EXPECT_GE(u.doneTime, -1);
  }
}

// Two streams of one cycle: stream B's last request is answered after stream
// A's final one. The conductor must see neither the percentage nor the amount
// go back, and no negative speed.
TEST(ProgressTest, TwoStreamsWhoseLastRequestsArriveOutOfOrder) {
  constexpr int64_t kStart = 1'700'000'000;
  // The period starts at kStart with nothing received, so the first arrival is reported only
  // because it raises the percentage, without an estimate.
  PredictState st{0, kStart, 0, 0};
  struct Arrival {
    int64_t at, already;
  } arrivals[] = {
      {kStart, 300},        // A
      {kStart + 12, 600},   // B, after the period: an estimate
      {kStart + 13, 1000},  // A, last: done
      {kStart + 25, 800},   // B, last, late and after the period
  };
  std::vector<std::string> reported;
  for (const auto& a : arrivals) {
    ProgressUpdate u = UpdateProgress(st, a.already, 1000, a.at, 10);
    if (u.report) {
      reported.push_back(std::to_string(u.progress) + "," +
                         std::to_string(u.doneTime) + "," +
                         std::to_string(u.sent));
    }
  }
  // At 12 s, 600 bytes make 50 per second, so the remaining 400 take 8 s. The last arrival brings
  // only 800, but the stored 1000 stands in for it, so the finished state is reported again
  // instead of a drop to 80.
  EXPECT_THAT(reported, ::testing::ElementsAre("30,-1,300", "60,8,600",
                                               "100,0,1000", "100,0,1000"));
  EXPECT_EQ(st.Progress, 100);
  EXPECT_EQ(st.MaxAlreadySend, 1000);
}

}  // namespace
}  // namespace kestrova::server::ingest
