/*
 * Tests the notification messages against a real datagram socket that plays the service manager.
 * The fixture binds the socket and points NOTIFY_SOCKET at it, the functions under test send
 * through sd_notify, and the tests read the datagrams back. The environment variable is
 * process-wide state, so each test that sets it also clears it before it ends.
 */
#include "app/notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "common/fd.h"
#include "common/testing/temp_dir.h"

namespace kestrova::app::notify {
namespace {

// A stand-in for the service manager's notification socket: a datagram
// socket bound in a temporary directory and named in NOTIFY_SOCKET while
// the object lives.
class FakeNotifySocket {
 public:
  FakeNotifySocket() : dir_("kestrova-notify") {
    path_ = dir_ / "notify";
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copying at most one byte less than the array leaves the last byte of the zeroed struct
    // alone, so the path stays NUL-terminated.
    path_.copy(sa.sun_path, sizeof sa.sun_path - 1);
    // A constructor cannot use ASSERT, so the outcome is kept for the tests to check through
    // bound().
    bound_ = fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa),
                                   sizeof sa) == 0;
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~FakeNotifySocket() { ::unsetenv("NOTIFY_SOCKET"); }

  bool bound() const { return bound_; }
  // The next datagram, or "" when none arrives within a second.
  std::string Next() {
    // The receive timeout turns a lost message into a failed comparison instead of a test that
    // hangs.
    timeval tv{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // True when a datagram is waiting.
  bool Pending() {
    // MSG_PEEK leaves the datagram queued and MSG_DONTWAIT returns at once when there is none.
    // Comparing with >= 0 counts even an empty datagram as waiting.
    char c;
    return ::recv(fd_.get(), &c, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }

 private:
  // Members are destroyed in reverse order, so dir_ outlives the descriptor of the socket bound
  // inside it.
  testing::TempDir dir_;
  std::string path_;
  UniqueFd fd_;
  bool bound_ = false;
};

TEST(NotifyTest, MessagesReachTheNotificationSocket) {
  FakeNotifySocket manager;
  ASSERT_TRUE(manager.bound());

  const struct {
    // The three senders share one signature, so a plain function pointer lets one loop cover them.
    Result<bool> (*send)(std::string_view);
    std::string status;
    std::string want;
  } kCases[] = {
      {Ready, "Serving: 2 tasks, 1 connection",
       "READY=1\nSTATUS=Serving: 2 tasks, 1 connection"},
      {UpdateStatus, "two\nlines", "STATUS=two lines"},  // one field, one line
      {Stopping, "Shutting down", "STOPPING=1\nSTATUS=Shutting down"},
  };
  for (const auto& c : kCases) {
    auto sent = c.send(c.status);
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_TRUE(*sent);
    EXPECT_EQ(manager.Next(), c.want);
  }
}

// The socket stays bound while only the variable is removed, so Pending() can show that nothing
// was sent, beyond the false result.
TEST(NotifyTest, NothingSentWithoutNotifySocket) {
  FakeNotifySocket manager;
  ASSERT_TRUE(manager.bound());
  ::unsetenv("NOTIFY_SOCKET");
  for (auto send : {Ready, UpdateStatus, Stopping}) {
    auto sent = send("x");
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_FALSE(*sent);
  }
  EXPECT_FALSE(manager.Pending());
}

// The directory exists but nothing is bound at the path, so the send fails with ENOENT. The
// variable is cleared before the assertions, so a failing one cannot leave it set for later tests.
TEST(NotifyTest, UnreachableSocketIsAnError) {
  testing::TempDir dir("kestrova-notify");
  ::setenv("NOTIFY_SOCKET", (dir / "nobody").c_str(), 1);
  auto sent = Ready("x");
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(ENOENT)) << sent.error().text();
}

// Zero takes the plural; only exactly one drops the "s".
TEST(NotifyTest, ServingStatusLine) {
  EXPECT_EQ(ServingStatus(0, 0), "Serving: 0 tasks, 0 connections");
  EXPECT_EQ(ServingStatus(1, 1), "Serving: 1 task, 1 connection");
}

}  // namespace
}  // namespace kestrova::app::notify
