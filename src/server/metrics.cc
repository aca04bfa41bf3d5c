/*
 * Turns the service's atomic counters into Prometheus families and serves them as text. Counting
 * only updates atomics; a MetricsCollectable reads them when asked, so nothing is formatted until
 * a scrape or a Render call. Both go through the same Collect, which adds the families about
 * tasks, connections and the memory budget only when a state reader is installed.
 * MetricsEndpoint::Start checks the address, opens the HTTP listener and then registers the
 * collectable with it. The reader must be set before that, because scrapes use it without a lock.
 */
#include "server/metrics.h"

#include <arpa/inet.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

namespace kestrova::server {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Used by MetricsCollectable; inside Metrics' own methods the class constant of the same name
// hides this one. Relaxed order is enough because the counters publish no other data.
constexpr auto kRelaxed = std::memory_order_relaxed;

MetricFamily Family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// A type other than Counter is stored as a gauge, so a histogram cannot be made here and Collect
// fills one by hand.
ClientMetric Value(MetricType type, double v,
                   std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  return m;
}

// One family holding a single unlabelled value.
MetricFamily Single(std::string name, std::string help, MetricType type,
                    double v) {
  MetricFamily f = Family(std::move(name), std::move(help), type);
  f.metric.push_back(Value(type, v));
  return f;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Pairs with one ConversionStarted; an unpaired call would take the running gauge below zero. The
// updates are separate atomics, so a scrape may land between them and see only some.
void Metrics::ConversionEnded(bool ok, double seconds) {
  conversions_running_.fetch_sub(1, kRelaxed);
  (ok ? conversions_succeeded_ : conversions_failed_).fetch_add(1, kRelaxed);
  // A negative duration counts as zero, since casting a negative double to uint64_t below would be
  // undefined.
  seconds = std::max(seconds, 0.0);
  // Buckets are stored cumulatively: 90 seconds skips the bound 60 and bumps 300 up to 14400. A
  // run longer than 14400 bumps none and shows only in the count and the sum.
  for (size_t i = 0; i < kDurationBounds.size(); ++i) {
    if (seconds <= kDurationBounds[i])
      duration_buckets_[i].fetch_add(1, kRelaxed);
  }
  duration_count_.fetch_add(1, kRelaxed);
  // The fraction of a millisecond is cut off, so 1.2345 seconds adds 1234.
  duration_sum_ms_.fetch_add(static_cast<uint64_t>(seconds * 1000), kRelaxed);
}

// Builds the families from a Metrics at scrape time.
class MetricsCollectable : public prometheus::Collectable {
 public:
  explicit MetricsCollectable(std::shared_ptr<const Metrics> m)
      : m_(std::move(m)) {}

  std::vector<MetricFamily> Collect() const override {
    const Metrics& m = *m_;
    std::vector<MetricFamily> out;
    const auto counter = MetricType::Counter;
    const auto gauge = MetricType::Gauge;
    auto load = [](const auto& a) {
      return static_cast<double>(a.load(kRelaxed));
    };

    MetricFamily requests =
        Family("kestrova_requests_total",
               "Requests answered, by type code and outcome "
               "(error: the answer carried an error).",
               counter);
    for (size_t code = 0; code < m.requests_.size(); ++code) {
      // Indexed by the value of Metrics::Outcome, so the order must match the enum: kOk is 0,
      // kError is 1.
      static constexpr const char* kOutcomes[] = {"ok", "error"};
      for (size_t o = 0; o < 2; ++o) {
        const uint64_t n = m.requests_[code][o].load(kRelaxed);
        // Without this a scrape would list 256 codes times 2 outcomes, 512 series, whether seen or
        // not.
        if (n == 0) continue;
        requests.metric.push_back(
            Value(counter, static_cast<double>(n),
                  {{"code", std::to_string(code)}, {"outcome", kOutcomes[o]}}));
      }
    }
    out.push_back(std::move(requests));
    out.push_back(Single("kestrova_unknown_requests_total",
                         "Requests of a type code the service does not serve.",
                         counter, load(m.unknown_requests_)));
    out.push_back(Single("kestrova_received_bytes_total",
                         "Bytes of requests read (frame headers and values).",
                         counter, load(m.received_bytes_)));
    out.push_back(
        Single("kestrova_written_bytes_total",
               "Bytes landed on target devices (all-zero blocks included).",
               counter, load(m.written_bytes_)));
    out.push_back(
        Single("kestrova_md5_mismatches_total",
               "Data requests refused because their MD5 did not match.",
               counter, load(m.md5_mismatches_)));
    out.push_back(
        Single("kestrova_idle_connections_closed_total",
               "Connections closed for moving no byte within the idle timeout.",
               counter, load(m.idle_closed_)));
    out.push_back(Single("kestrova_relay_calls_total",
                         "Requests relayed to the next transport.", counter,
                         load(m.relay_calls_)));
    out.push_back(Single("kestrova_relay_failures_total",
                         "Relays to the next transport that failed.", counter,
                         load(m.relay_failures_)));
    out.push_back(Single("kestrova_conversions_running",
                         "Boot conversions running.", gauge,
                         load(m.conversions_running_)));
    MetricFamily conversions =
        Family("kestrova_conversions_total",
               "Boot conversions ended, by outcome.", counter);
    // Both outcomes are listed even at zero, unlike the request codes above.
    conversions.metric.push_back(Value(counter, load(m.conversions_succeeded_),
                                       {{"outcome", "succeeded"}}));
    conversions.metric.push_back(
        Value(counter, load(m.conversions_failed_), {{"outcome", "failed"}}));
    out.push_back(std::move(conversions));

    MetricFamily duration =
        Family("kestrova_conversion_duration_seconds",
               "Duration of ended boot conversions.", MetricType::Histogram);
    ClientMetric h;
    // The count first: a bucket read after it can only be larger, and the
    // +Inf bucket must not be below any other.
    h.histogram.sample_count = m.duration_count_.load(kRelaxed);
    h.histogram.sample_sum =
        static_cast<double>(m.duration_sum_ms_.load(kRelaxed)) / 1000;
    // Keeps the buckets from falling as the bound grows. When a run ends during the scrape, a
    // lower bucket may be read after its bump and a higher one before it: reads of 1 then 0 are
    // reported as 1 and 1.
    uint64_t below = 0;
    for (size_t i = 0; i < Metrics::kDurationBounds.size(); ++i) {
      // The min holds a bucket to the count read earlier: with a count of 2 and a bucket already
      // at 3, 2 is reported.
      below = std::max(below,
                       std::min<uint64_t>(m.duration_buckets_[i].load(kRelaxed),
                                          h.histogram.sample_count));
      h.histogram.bucket.push_back({below, Metrics::kDurationBounds[i]});
    }
    h.histogram.bucket.push_back(
        {h.histogram.sample_count, std::numeric_limits<double>::infinity()});
    duration.metric.push_back(std::move(h));
    out.push_back(std::move(duration));

    if (!m.state_) return out;
    // Called once per scrape, so the families below all describe the same State value.
    const Metrics::State st = m.state_();
    out.push_back(Single("kestrova_tasks", "Tasks registered.", gauge,
                         static_cast<double>(st.tasks.size())));
    out.push_back(Single("kestrova_connections", "Connections open.", gauge,
                         static_cast<double>(st.connections)));
    out.push_back(Single(
        "kestrova_inflight_bytes",
        "Bytes of request values held in memory (the in-flight budget in use).",
        gauge, static_cast<double>(st.budget_in_use_bytes)));
    out.push_back(Single("kestrova_inflight_capacity_bytes",
                         "The in-flight budget.", gauge,
                         static_cast<double>(st.budget_capacity_bytes)));
    out.push_back(
        Single("kestrova_inflight_waits_total",
               "Requests that waited for the in-flight memory budget.", counter,
               static_cast<double>(st.budget_waits)));
    MetricFamily progress =
        Family("kestrova_task_progress_percent",
               "Percent of the snapshot landed in the task's cycle.", gauge);
    MetricFamily snapshot = Family("kestrova_task_snapshot_bytes",
                                   "Size of the task's snapshot.", gauge);
    MetricFamily received =
        Family("kestrova_task_received_bytes",
               "Bytes of the cycle the source reports sent.", gauge);
    for (const Metrics::TaskView& t : st.tasks) {
      progress.metric.push_back(Value(
          gauge, static_cast<double>(t.progress_percent), {{"task", t.id}}));
      snapshot.metric.push_back(Value(
          gauge, static_cast<double>(t.snapshot_bytes), {{"task", t.id}}));
      received.metric.push_back(Value(
          gauge, static_cast<double>(t.received_bytes), {{"task", t.id}}));
    }
    out.push_back(std::move(progress));
    out.push_back(std::move(snapshot));
    out.push_back(std::move(received));
    return out;
  }

 private:
  std::shared_ptr<const Metrics> m_;
};

// Gives the text without an HTTP endpoint, from the same Collect that scrapes use.
std::string Metrics::Render() const {
  // A non-owning handle: the collectable lives only for this call.
  std::shared_ptr<const Metrics> self(this, [](const Metrics*) {});
  return prometheus::TextSerializer().Serialize(
      MetricsCollectable(self).Collect());
}

// Accepts one plain address and port. Civetweb's own syntax also allows comma-separated lists and
// a TLS suffix on the port; the checks below refuse both.
Result<std::string> MetricsListenAddress(const std::string& address) {
  auto bad = [&](const std::string& why) -> Error {
    return Error("metrics-address " + address + ": " + why, Errc::kInvalid);
  };
  std::string host, port;
  if (AllDigits(address)) {
    port = address;
  } else if (!address.empty() && address.front() == '[') {
    // For "[::1]:9100" the match is at 4, so the host is the 3 characters from 1, "::1", and the
    // port starts at 6.
    const size_t close = address.find("]:");
    if (close == std::string::npos) return bad("expected [address]:port");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    in6_addr a6;
    if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1)
      return bad("not an IPv6 address");
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return bad("expected host:port");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host == "localhost") host = "127.0.0.1";
    in_addr a4;
    if (!host.empty() && ::inet_pton(AF_INET, host.c_str(), &a4) != 1)
      return bad(
          "not an IPv4 address (names other than localhost are not resolved)");
  }
  if (!AllDigits(port) || std::stoi(port) > 65535)
    return bad("not a port number");
  // Reached with an empty host for "9100" and ":9100", so listening beyond loopback has to be
  // asked for by name.
  if (host.empty()) host = "127.0.0.1";
  // front() is valid here: an empty address has already been refused for lacking a colon.
  if (address.front() == '[') return "[" + host + "]:" + port;
  return host + ":" + port;
}

Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::Start(
    const std::string& address, std::shared_ptr<const Metrics> metrics) {
  ASSIGN_OR_RETURN(std::string listen, MetricsListenAddress(address));
  std::unique_ptr<MetricsEndpoint> e(new MetricsEndpoint());
  e->metrics_ = std::move(metrics);
  // Takes the member, because the parameter was moved from on the line above.
  e->collectable_ = std::make_shared<MetricsCollectable>(e->metrics_);
  try {
    // The constructor opens the port and throws when it cannot, for example when the port is
    // taken; the catch turns that into an error Result.
    e->exposer_ =
        std::make_unique<prometheus::Exposer>(std::vector<std::string>{
            "listening_ports", listen, "num_threads", "2"});
  } catch (const std::exception& ex) {
    return Error("metrics-address " + address + ": " + ex.what(),
                 Errc::kInvalid);
  }
  // The exposer keeps only a weak pointer, so collectable_ must hold the object for as long as
  // scrapes are served.
  e->exposer_->RegisterCollectable(e->collectable_);
  return e;
}

// Defined here because the header only forward-declares Exposer. exposer_ is declared last and so
// destroyed first, which stops the server before the collectable and the metrics are released.
MetricsEndpoint::~MetricsEndpoint() = default;

// With port 0 in the address this is the port the system chose; 0 means no port is listening.
int MetricsEndpoint::Port() const {
  std::vector<int> ports = exposer_->GetListeningPorts();
  return ports.empty() ? 0 : ports.front();
}

}  // namespace kestrova::server
