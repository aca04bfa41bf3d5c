// Metrics: what operators' monitoring reads from the service, and the
// optional Prometheus text endpoint that serves it at /metrics.
//
// The request path only bumps relaxed atomics here (no lock, no allocation);
// everything that is state rather than an event (tasks and their progress,
// open connections, the in-flight budget) is read when a scrape asks for it.
//
// Thread-safety: every counting method may be called from any thread at any
// time. Render and the endpoint's scrapes read concurrently with them; a
// scrape sees each counter at some recent value.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace prometheus {
class Exposer;
}

namespace kestrova::server {

class Metrics {
 public:
  // How a dispatched request ended.
  enum class Outcome : uint8_t { kOk, kError };

  // Values read at scrape time from their owners.
  struct TaskView {
    std::string id;
    int64_t progress_percent = 0;
    int64_t snapshot_bytes = 0;
    int64_t received_bytes = 0;  // the cycle's bytes the sender reports sent
  };
  struct State {
    std::vector<TaskView> tasks;
    int64_t connections = 0;
    int64_t budget_in_use_bytes = 0;
    int64_t budget_capacity_bytes = 0;
    uint64_t budget_waits = 0;
  };
  using StateReader = std::function<State()>;

  // --- Events (hot path: relaxed atomics only) ---
  void Request(uint8_t code, Outcome outcome) {
    requests_[code][static_cast<size_t>(outcome)].fetch_add(1, kRelaxed);
  }
  void UnknownRequest() { unknown_requests_.fetch_add(1, kRelaxed); }
  void Received(uint64_t bytes) { received_bytes_.fetch_add(bytes, kRelaxed); }
  void Written(uint64_t bytes) { written_bytes_.fetch_add(bytes, kRelaxed); }
  void MD5Mismatch() { md5_mismatches_.fetch_add(1, kRelaxed); }
  void IdleClosed() { idle_closed_.fetch_add(1, kRelaxed); }
  void RelayCall(bool ok) {
    relay_calls_.fetch_add(1, kRelaxed);
    if (!ok) relay_failures_.fetch_add(1, kRelaxed);
  }
  void ConversionStarted() { conversions_running_.fetch_add(1, kRelaxed); }
  // `ok`: the run ended in success; `seconds`: how long it ran.
  void ConversionEnded(bool ok, double seconds);

  // Installs the reader of the scrape-time state (set once, before the
  // endpoint starts; without one those families are absent).
  void SetStateReader(StateReader reader) { state_ = std::move(reader); }

  // Every family in Prometheus's text exposition format.
  std::string Render() const;

  // Upper bounds (seconds) of the conversion duration histogram.
  static constexpr std::array<double, 9> kDurationBounds = {
      60, 300, 600, 900, 1200, 1800, 3600, 7200, 14400};

 private:
  friend class MetricsCollectable;
  static constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

  std::array<std::array<std::atomic<uint64_t>, 2>, 256> requests_{};
  std::atomic<uint64_t> unknown_requests_{0};
  std::atomic<uint64_t> received_bytes_{0};
  std::atomic<uint64_t> written_bytes_{0};
  std::atomic<uint64_t> md5_mismatches_{0};
  std::atomic<uint64_t> idle_closed_{0};
  std::atomic<uint64_t> relay_calls_{0};
  std::atomic<uint64_t> relay_failures_{0};
  std::atomic<int64_t> conversions_running_{0};
  std::atomic<uint64_t> conversions_succeeded_{0};
  std::atomic<uint64_t> conversions_failed_{0};
  // Cumulative counts per bound, plus the sum in milliseconds.
  std::array<std::atomic<uint64_t>, kDurationBounds.size()> duration_buckets_{};
  std::atomic<uint64_t> duration_count_{0};
  std::atomic<uint64_t> duration_sum_ms_{0};
  StateReader state_;
};

// The HTTP endpoint serving `metrics` at /metrics.
class MetricsEndpoint {
 public:
  // Listens on `address` ("host:port"; a bare ":port" or "port" means the
  // loopback address 127.0.0.1; "[v6]:port" for IPv6). Fails with
  // "metrics-address <address>: <reason>" when the address is malformed or
  // cannot be bound.
  static Result<std::unique_ptr<MetricsEndpoint>> Start(
      const std::string& address, std::shared_ptr<const Metrics> metrics);
  ~MetricsEndpoint();

  // The port actually bound (useful with port 0).
  int Port() const;

 private:
  MetricsEndpoint() = default;
  std::shared_ptr<const Metrics> metrics_;
  std::shared_ptr<class MetricsCollectable> collectable_;
  std::unique_ptr<prometheus::Exposer> exposer_;
};

// The listening address civetweb is given for a metrics-address value (see
// MetricsEndpoint::Start), or an error text.
Result<std::string> MetricsListenAddress(const std::string& address);

}  // namespace kestrova::server
