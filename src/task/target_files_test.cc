#include "task/target_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "task/testing.h"

namespace kestrova::task {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteText;

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class TargetFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(tmp_ / "vdb", "");
    WriteText(tmp_ / "vdc", "");
  }

  // Opens plain files and counts the opens per path and MappedUuid.
  TargetFiles::Opener open_ = [this](
                                  const std::string& path,
                                  const std::string& uuid) -> Result<UniqueFd> {
    ++opens_[path + "|" + uuid];
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) return SysError("open", path, errno);
    return fd;
  };

  TempDir tmp_;
  std::map<std::string, int> opens_;
};

TEST_F(TargetFilesTest, OpensEachTargetOnceAndKeepsHandedOutDescriptors) {
  TargetFiles files;
  const std::string vdb = tmp_ / "vdb", vdc = tmp_ / "vdc";
  auto a = files.Acquire(vdb, "u1", open_, 0ms);
  auto b = files.Acquire(vdb, "u1", open_, 0ms);
  auto c = files.Acquire(vdc, "", open_, 0ms);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());  // one descriptor, shared
  EXPECT_EQ((std::map<std::string, int>{{vdb + "|u1", 1}, {vdc + "|", 1}}),
            opens_);
  EXPECT_EQ(files.Size(), 2u);

  // The volume now names another disk: opened (and checked) anew.
  auto moved = files.Acquire(vdb, "u2", open_, 0ms);
  ASSERT_TRUE(moved);
  EXPECT_EQ(opens_[vdb + "|u2"], 1);
  EXPECT_EQ(files.Size(), 2u);
  EXPECT_TRUE(IsOpen((*a)->get())) << "a holder keeps the replaced descriptor";

  // A failed open keeps nothing and says why.
  auto gone = files.Acquire(tmp_ / "gone", "", open_, 0ms);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(),
            "open " + (tmp_ / "gone") + ": no such file or directory");
  EXPECT_EQ(files.Size(), 2u);

  // Dropped by the cache, closed with the last holder.
  const int held = (*c)->get();
  files.CloseAll();
  EXPECT_EQ(files.Size(), 0u);
  EXPECT_TRUE(IsOpen(held));
  c = Result<TargetFiles::Handle>(TargetFiles::Handle());
  EXPECT_FALSE(IsOpen(held));
  ASSERT_TRUE(files.Acquire(vdc, "", open_, 0ms));
  EXPECT_EQ(opens_[vdc + "|"], 2);
}

TEST_F(TargetFilesTest, ClosesWhatWasIdleForTheSetTime) {
  TargetFiles files;
  const std::string vdb = tmp_ / "vdb";
  for (int round = 1; round <= 2; ++round) {  // the closer starts again
    SCOPED_TRACE(round);
    int fd = -1;
    {
      auto h = files.Acquire(vdb, "", open_, 50ms);
      ASSERT_TRUE(h);
      fd = (*h)->get();
    }
    for (int i = 0; i < 500 && files.Size() > 0; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(files.Size(), 0u);
    EXPECT_FALSE(IsOpen(fd));
    EXPECT_EQ(opens_[vdb + "|"], round);
  }

  // Without an idle time it stays until closed.
  ASSERT_TRUE(files.Acquire(vdb, "", open_, 0ms));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(files.Size(), 1u);
}

}  // namespace
}  // namespace kestrova::task
