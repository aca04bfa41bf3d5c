#include "server/rpc_handler.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "server/ingest/frame_hasher.h"
#include "wire/frame.h"

namespace kestrova::server {

using log::F;

// Data frames from this size on are hashed while they arrive; below it a
// second thread costs more than it saves.
constexpr size_t kHashWhileReadingFrom = 256 * 1024;
// A frame's type byte and its 64-bit length.
constexpr uint64_t kFrameHeaderBytes = 9;

// Accepting pauses this long after it failed for want of resources, doubling
// up to kMostAcceptPause while it keeps failing.
constexpr std::chrono::milliseconds kFirstAcceptPause{100};
constexpr std::chrono::milliseconds kMostAcceptPause{1000};
// Freed memory goes back to the system this long after the budget drained,
// so at most once per this interval.
constexpr std::chrono::milliseconds kTrimDelay{1000};

// Accept failures that the next attempt would repeat until something else
// ends: descriptors or kernel memory run out.
bool OutOfResources(const Error& e) {
  for (int code : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    if (e.Is(code)) return true;
  }
  return false;
}

bool RPCHandler::Every::Due(uint64_t* quiet) {
  const auto now = std::chrono::steady_clock::now();
  if (last_ && now - *last_ < interval_) {
    ++quiet_;
    return false;
  }
  last_ = now;
  *quiet = quiet_;
  quiet_ = 0;
  return true;
}

RPCHandler::RPCHandler(const Dispatcher* dispatcher, log::Logger logger,
                       ConnLimits limits)
    : dispatcher_(dispatcher),
      idle_timeout_(limits.idle_timeout),
      max_connections_(std::max<size_t>(1, limits.max_connections)),
      metrics_(limits.metrics),
      budget_(limits.inflight_bytes),
      Logger(std::move(logger)) {
  budget_.OnDrained([this] { trim_wanted_.store(true); });
}

RPCHandler::~RPCHandler() { Close(); }

Status RPCHandler::Start(std::unique_ptr<net::Listener> ln) {
  Ln = std::move(ln);
  wg_.Add();
  try {
    std::thread([this] {
      serve();
      wg_.Done();
    }).detach();
  } catch (const std::exception& e) {
    wg_.Done();
    return Error(std::string("start accept loop: ") + e.what());
  }
  return Ok();
}

size_t RPCHandler::ConnectionCount() const {
  std::lock_guard<std::mutex> l(conns_mu_);
  return conns_.size();
}

void RPCHandler::Close() {
  if (Done.exchange(true)) return;
  budget_.Close();
  {
    // Under the lock, so a loop about to wait for a slot sees Done.
    std::lock_guard<std::mutex> l(slots_mu_);
  }
  slots_cv_.notify_all();
  // Closing the listener wakes the pending accept, so an idle daemon stops
  // at once instead of waiting for one more connection.
  if (Ln) Ln->Close();
  {
    std::lock_guard<std::mutex> l(conns_mu_);
    for (net::Conn* c : conns_) c->Shutdown();
  }
  wg_.Wait();
}

bool RPCHandler::TakeSlot() {
  std::unique_lock<std::mutex> l(slots_mu_);
  auto free = [&] { return Done.load() || slots_taken_ < max_connections_; };
  if (!free()) {
    uint64_t quiet = 0;
    if (limit_said_.Due(&quiet)) {
      Logger.Warn("connection limit reached; new connections wait",
                  F("max-connections", static_cast<uint64_t>(max_connections_)),
                  F("times-since-last-said", quiet));
    }
    slots_cv_.wait(l, free);
  }
  if (Done.load()) return false;
  ++slots_taken_;
  return true;
}

void RPCHandler::ReleaseSlot() {
  {
    std::lock_guard<std::mutex> l(slots_mu_);
    --slots_taken_;
  }
  slots_cv_.notify_all();
}

void RPCHandler::Pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(slots_mu_);
  slots_cv_.wait_for(l, d, [&] { return Done.load(); });
}

bool RPCHandler::StartConn(std::unique_ptr<net::Conn> conn) {
  const std::string remote = conn->RemoteAddr();
  wg_.Add();
  try {
    std::thread([this, c = std::move(conn)]() mutable {
      try {
        handleConn(std::move(c));
      } catch (const std::exception& e) {
        Logger.Error("connection handler failed", F("error", e.what()));
      } catch (...) {
        Logger.Error("connection handler failed",
                     F("error", "unknown exception"));
      }
      ReleaseSlot();
      TrimFreedMemory();
      wg_.Done();
    }).detach();
    return true;
  } catch (const std::exception& e) {
    // The connection went with the thread's state, so it is closed; the
    // peer sees it end without an answer.
    ReleaseSlot();
    wg_.Done();
    uint64_t quiet = 0;
    if (start_said_.Due(&quiet)) {
      Logger.Error("unable to start connection thread", F("error", e.what()),
                   F("remoteaddr", remote), F("times-since-last-said", quiet));
    }
    return false;
  }
}

void RPCHandler::serve() {
  std::chrono::milliseconds pause = kFirstAcceptPause;
  // Called when accepting cannot go on for want of resources: waiting lets
  // open connections end and give theirs back.
  auto back_off = [&] {
    Pause(pause);
    pause = std::min(pause * 2, kMostAcceptPause);
  };
  for (;;) {
    if (Done.load()) return;
    if (!TakeSlot()) return;
    auto conn = Ln->Accept();
    if (!conn) {
      ReleaseSlot();
      if (conn.error().Is(Errc::kClosed)) {
        if (!Done.load()) Logger.Error("cluster service accept error", log::Err(conn.error()));
        return;
      }
      if (!OutOfResources(conn.error())) {
        Logger.Error("accept error", log::Err(conn.error()));
        continue;
      }
      uint64_t quiet = 0;
      if (accept_said_.Due(&quiet)) {
        Logger.Error("accept error", log::Err(conn.error()),
                     F("retry-in-ms", static_cast<int64_t>(pause.count())),
                     F("times-since-last-said", quiet));
      }
      back_off();
      continue;
    }
    if (StartConn(std::move(conn).value())) {
      pause = kFirstAcceptPause;
    } else {
      back_off();
    }
  }
}

void RPCHandler::TrimFreedMemory() {
  if (!trim_wanted_.load() || trimming_.exchange(true)) return;
  // Connections of a burst end together: waiting a little lets the rest of
  // them free their memory first, so one trim takes it all.
  Pause(kTrimDelay);
  trim_wanted_.store(false);
  if (!Done.load() && budget_.in_use() == 0) {
    ::malloc_trim(0);
    Logger.Debug("freed memory given back to the system");
  }
  trimming_.store(false);
}

void RPCHandler::handleConn(std::unique_ptr<net::Conn> conn) {
  {
    std::lock_guard<std::mutex> l(conns_mu_);
    if (Done.load()) return;  // shutdown began while this thread started
    conns_.insert(conn.get());
  }
  // Leaves the open set (and closes the connection) on every path.
  struct Closer {
    RPCHandler* h;
    net::Conn* c;
    ~Closer() {
      h->Logger.Debug("close remote connection", F("remoteaddr", c->RemoteAddr()));
      std::lock_guard<std::mutex> l(h->conns_mu_);
      h->conns_.erase(c);
    }
  } closer{this, conn.get()};
  Logger.Debug("accept remote connection", F("remoteaddr", conn->RemoteAddr()));
  if (idle_timeout_.count() > 0) {
    if (auto st = conn->SetIdleTimeout(idle_timeout_); !st) {
      Logger.Error("unable to set idle timeout", log::Err(st.error()));
      return;
    }
  }
  // Said once per connection, whichever read found it idle.
  auto idle = [&](const Error& e) {
    if (!e.Is(ETIMEDOUT)) return false;
    if (metrics_) metrics_->IdleClosed();
    Logger.Info("close idle connection", F("remoteaddr", conn->RemoteAddr()),
                F("idle-timeout-seconds",
                  std::chrono::duration_cast<std::chrono::seconds>(idle_timeout_).count()));
    return true;
  };

  auto type = wire::ReadType(*conn);
  if (!type) {
    if (idle(type.error())) return;
    // A peer that closes without sending anything is no news.
    if (!type.error().Is(Errc::kEof) && !type.error().Is(Errc::kUnexpectedEof) &&
        !type.error().Is(Errc::kClosed)) {
      Logger.Info("unable to read type", log::Err(type.error()));
    }
    return;
  }
  const Route* route = dispatcher_->Find(*type);
  if (!route) {
    if (metrics_) metrics_->UnknownRequest();
    Logger.Info("transport service message type not found",
                F("type", log::Bytes{std::string(1, static_cast<char>(*type))}));
    return;
  }
  auto length = wire::ReadLength(*conn);
  if (!length) {
    if (idle(length.error())) return;
    Logger.Error("unable to read length-value", log::Err(length.error()));
    return;
  }
  // Held until the answer is written: the handler works on the value in place.
  auto claim = budget_.Begin(*length);
  if (!claim) return;  // shutting down
  bool budget_closed = false;
  const std::function<Result<size_t>(size_t)> window =
      [&claim, &budget_closed](size_t got) -> Result<size_t> {
    auto end = claim->Window(got);
    if (end) return *end;
    budget_closed = true;
    return Error("in-flight budget closed", Errc::kClosed);
  };
  auto buf = buffers_.Acquire();
  Status read = Ok();
  std::optional<ingest::FrameHasher> hasher;
  struct HashingSlot {
    std::atomic<unsigned>* count = nullptr;
    ~HashingSlot() {
      if (count != nullptr) count->fetch_sub(1);
    }
  } slot;
  if (route->datas_field != 0 && *length >= kHashWhileReadingFrom) {
    if (hashing_.fetch_add(1) < max_hashing_) {
      slot.count = &hashing_;
    } else {
      hashing_.fetch_sub(1);
    }
  }
  if (slot.count != nullptr) {
    // Sized first, so the hasher's view of the value stays valid.
    buf->Resize(*length);
    try {
      hasher.emplace(
          std::string_view(buf->data(), *length), route->datas_field,
          route->inflate_ahead ? ingest::FrameHasher::kInflateAheadLimit : 0);
    } catch (const std::system_error&) {
      // No thread to spare: the handler hashes the frame once it is in.
    }
  }
  if (hasher) {
    const std::function<void(size_t)> arrived = [&](size_t n) {
      hasher->Arrived(n);
    };
    read = wire::ReadValue(*conn, *length, buf.get(), window, &arrived);
    if (!read) hasher->Abort();
  } else {
    read = wire::ReadValue(*conn, *length, buf.get(), window, nullptr);
  }
  if (!read) {
    if (budget_closed) return;  // shutting down
    if (idle(read.error())) return;
    Logger.Error("unable to read length-value", log::Err(read.error()));
    return;
  }
  Request req{std::string_view(buf->data(), buf->size()), ""};
  if (hasher) req.hasher = &*hasher;
  if (route->needs_remote_host) req.remote_host = net::RemoteHost(conn->RemoteAddr());
  if (metrics_) metrics_->Received(kFrameHeaderBytes + *length);
  const bool ok = route->serve(*conn, req, Logger);
  if (metrics_)
    metrics_->Request(*type,
                      ok ? Metrics::Outcome::kOk : Metrics::Outcome::kError);
}

}  // namespace kestrova::server
