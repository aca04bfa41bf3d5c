/*
 * Tests the metrics at three levels: how a listening address is parsed, what text Render makes of
 * known events and state, and how a live endpoint behaves. The endpoint tests bind port 0 on
 * loopback and ask Port() for the real number, so they need no fixed free port. The HTTP test runs
 * curl and is skipped without it; promtool adds a format check where it is installed.
 */
#include "server/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "proc/runner.h"

namespace kestrova::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(MetricsListenAddressTest, LoopbackUnlessAHostIsGiven) {
  static const struct {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"9100", "127.0.0.1:9100"},
      {":9100", "127.0.0.1:9100"},
      {"localhost:9100", "127.0.0.1:9100"},
      {"0.0.0.0:9100", "0.0.0.0:9100"},
      {"10.1.2.3:0", "10.1.2.3:0"},
      {"[::1]:9100", "[::1]:9100"},
      {"[::]:9100", "[::]:9100"},
      {"", nullptr},
      {"host.example:9100", nullptr},  // names are not resolved
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:91s", nullptr},  // civetweb's TLS suffix
      {"127.0.0.1:1,0.0.0.0:2", nullptr},
      {"[::1]9100", nullptr},
      {"[nonsense]:9100", nullptr},
  };
  for (const auto& c : cases) {
    // Names the failing input in the output, since the rows share the same assertions.
    SCOPED_TRACE(c.in);
    Result<std::string> got = MetricsListenAddress(c.in);
    if (c.out == nullptr) {
      // An ASSERT ends the whole test, so rows after a failing one are not tried. It also guards
      // the error() call below, which needs a failed Result.
      ASSERT_FALSE(got);
      // The address is repeated as it was given, so the empty input must yield "metrics-address :
      // " and then the reason.
      EXPECT_THAT(
          got.error().text(),
          ::testing::StartsWith(std::string("metrics-address ") + c.in + ": "));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.out);
    }
  }
}

// The numbers are chosen so that mixed-up counters would show. The runs of 90 and 400 seconds fall
// on either side of the bound 300, giving cumulative buckets of 0 at 60, 1 at 300 and 2 at 600,
// with a sum of 490.
TEST(MetricsTest, RenderCarriesEventsAndState) {
  Metrics m;
  m.Request(22, Metrics::Outcome::kOk);
  m.Request(22, Metrics::Outcome::kOk);
  m.Request(22, Metrics::Outcome::kError);
  m.Request(5, Metrics::Outcome::kOk);
  m.Received(1000);
  m.Written(4096);
  m.MD5Mismatch();
  m.IdleClosed();
  m.RelayCall(true);
  m.RelayCall(false);
  m.ConversionStarted();
  // Two starts and the two ends below bring the running gauge back to 0.
  m.ConversionStarted();
  m.ConversionEnded(true, 90);
  m.ConversionEnded(false, 400);
  // Without a reader the task, connection and budget families would be missing from the text. The
  // quote in the second task ID is there to test label escaping.
  m.SetStateReader([] {
    Metrics::State st;
    st.tasks = {{"t1", 42, 1 << 20, 440401}, {"t\"2", 100, 10, 10}};
    st.connections = 3;
    st.budget_in_use_bytes = 5 << 20;
    st.budget_capacity_bytes = 64 << 20;
    st.budget_waits = 7;
    return st;
  });
  const std::string text = m.Render();
  for (const char* line : {
           "kestrova_requests_total{code=\"22\",outcome=\"ok\"} 2\n",
           "kestrova_requests_total{code=\"22\",outcome=\"error\"} 1\n",
           "kestrova_requests_total{code=\"5\",outcome=\"ok\"} 1\n",
           "kestrova_received_bytes_total 1000\n",
           "kestrova_written_bytes_total 4096\n",
           "kestrova_md5_mismatches_total 1\n",
           "kestrova_idle_connections_closed_total 1\n",
           "kestrova_relay_calls_total 2\n",
           "kestrova_relay_failures_total 1\n",
           "kestrova_conversions_running 0\n",
           "kestrova_conversions_total{outcome=\"succeeded\"} 1\n",
           "kestrova_conversions_total{outcome=\"failed\"} 1\n",
           "kestrova_conversion_duration_seconds_bucket{le=\"60\"} 0\n",
           "kestrova_conversion_duration_seconds_bucket{le=\"300\"} 1\n",
           "kestrova_conversion_duration_seconds_bucket{le=\"600\"} 2\n",
           "kestrova_conversion_duration_seconds_bucket{le=\"+Inf\"} 2\n",
           "kestrova_conversion_duration_seconds_count 2\n",
           "kestrova_conversion_duration_seconds_sum 490\n",
           "kestrova_tasks 2\n",
           "kestrova_connections 3\n",
           "kestrova_inflight_bytes 5242880\n",
           "kestrova_inflight_capacity_bytes 67108864\n",
           "kestrova_inflight_waits_total 7\n",
           "kestrova_task_progress_percent{task=\"t1\"} 42\n",
           "kestrova_task_snapshot_bytes{task=\"t1\"} 1048576\n",
           "kestrova_task_received_bytes{task=\"t1\"} 440401\n",
           // A label value is escaped, whatever the task ID holds.
           "kestrova_task_progress_percent{task=\"t\\\"2\"} 100\n",
       }) {
    // The expected lines end in a newline, so a value must match to its last digit: "sum 490"
    // would not be satisfied by 4900.
    EXPECT_THAT(text, HasSubstr(line));
  }
  // Codes never seen are not listed.
  EXPECT_THAT(text, Not(HasSubstr("code=\"0\"")));
}

// The endpoint over HTTP with a real client, its text checked by
// Prometheus's own checker where it is installed.
TEST(MetricsEndpointTest, ServesTheTextOverHttp) {
  auto runner = proc::NewRealRunner();
  if (runner->LookPath("curl").empty()) GTEST_SKIP() << "curl is not installed";
  auto m = std::make_shared<Metrics>();
  m->Request(22, Metrics::Outcome::kOk);
  m->Written(123);
  // The metrics were counted before the endpoint existed; the scrape must still show them, as
  // values are read when it arrives.
  auto e = MetricsEndpoint::Start("127.0.0.1:0", m);
  ASSERT_TRUE(e) << e.error().text();
  const int port = (*e)->Port();
  ASSERT_GT(port, 0);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/metrics";

  // --fail makes curl exit with an error on an HTTP error status, so r.ok() covers the status as
  // well as the connection.
  proc::RunResult r =
      runner->Run({.program = "curl",
                   .args = {"-sS", "--max-time", "10", "--fail", url},
                   .separate_stderr = true});
  ASSERT_TRUE(r.ok()) << r.stderr_output;
  EXPECT_THAT(r.output, HasSubstr("kestrova_written_bytes_total 123\n"));
  EXPECT_THAT(
      r.output,
      HasSubstr("kestrova_requests_total{code=\"22\",outcome=\"ok\"} 1\n"));

  // Nothing but /metrics is served.
  proc::RunResult other =
      runner->Run({.program = "curl",
                   .args = {"-sS", "--max-time", "10", "-o", "/dev/null", "-w",
                            "%{http_code}",
                            "http://127.0.0.1:" + std::to_string(port) + "/"},
                   .separate_stderr = true});
  // That request leaves out --fail, so curl prints the status code instead of failing on it.
  EXPECT_EQ(other.output, "404");

  if (runner->LookPath("promtool").empty()) {
    std::cout
        << "promtool is not installed: the text format is not checked by it\n";
    // Returns rather than skips, because the checks above have already run and should count as a
    // pass.
    return;
  }
  // With bash -c the first argument after the script becomes $0, so the URL is passed without
  // being pasted into the script. pipefail makes a failed curl fail the pipeline even if promtool
  // succeeds.
  proc::RunResult check =
      runner->Run({.program = "/bin/bash",
                   .args = {"-c",
                            "set -o pipefail; curl -sS --max-time 10 --fail "
                            "\"$0\" | promtool check metrics",
                            url}});
  EXPECT_TRUE(check.ok()) << check.output;
}

// The first endpoint stays alive to the end of the test and so keeps its port taken while the
// second one tries it.
TEST(MetricsEndpointTest, RefusesAnAddressItCannotBind) {
  auto m = std::make_shared<Metrics>();
  auto first = MetricsEndpoint::Start("127.0.0.1:0", m);
  ASSERT_TRUE(first) << first.error().text();
  const std::string taken = "127.0.0.1:" + std::to_string((*first)->Port());
  auto second = MetricsEndpoint::Start(taken, m);
  ASSERT_FALSE(second);
  // Only the prefix is compared, because the reason after it is the text of the library's
  // exception.
  EXPECT_THAT(second.error().text(),
              ::testing::StartsWith("metrics-address " + taken + ": "));
}

}  // namespace
}  // namespace kestrova::server
