// The simulator's own logic: block encoding (zero blocks, compression, MD5,
// running counters), a parallel stream seen from a receiver that rebuilds
// the volume, the progress value parser and the set-up a migration sends.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstring>
#include <map>
#include <mutex>

#include "common/fs.h"
#include "common/testing/temp_dir.h"
#include "peers/testing/scripted_peer.h"
#include "sim/blocks.h"
#include "sim/conductor.h"
#include "sim/image.h"
#include "sim/migrate.h"
#include "sim/server.h"
#include "sim/stream.h"
#include "wire/codes.h"

namespace kestrova::sim {
namespace {

// Rebuilds the logical bytes of a request's blocks into `out` at their offsets.
void Apply(const wire::PushDataRequest& req, bool compressed,
           std::string& out) {
  for (const auto& d : req.Datas) {
    // Blocks may come in any order when several connections feed one volume, so the buffer grows
    // to the furthest block end seen so far. A gap left by a block still on its way reads as zeros
    // until that block is applied.
    if (out.size() < static_cast<size_t>(d.Offset + d.Length))
      out.resize(d.Offset + d.Length);
    // A zero block carries only its offset and length. The resize above supplied its zeros, which
    // holds because each range of a volume is applied once and so nothing was written there
    // before.
    if (d.AllZero) {
      // A fatal assertion returns from this function only. The caller carries on with a partly
      // rebuilt volume, and its own comparison fails as well.
      ASSERT_TRUE(d.Buf.empty());
      continue;
    }
    if (!compressed) {
      // The sizes must match before the replace: a Buf shorter or longer than Length would change
      // the size of the string and shift every byte behind the block.
      ASSERT_EQ(d.Buf.size(), static_cast<size_t>(d.Length));
      out.replace(d.Offset, d.Length, d.Buf);
      continue;
    }
    // The output buffer is exactly one block long, so a block that inflates to more than Length
    // fails with an error. One that inflates to less still succeeds, and only the check of n
    // catches it.
    std::string plain(d.Length, '\0');
    size_t n = 0;
    auto* dec = libdeflate_alloc_decompressor();
    auto r = libdeflate_zlib_decompress(dec, d.Buf.data(), d.Buf.size(),
                                        plain.data(), plain.size(), &n);
    // Freed before the assertions, because a failing one returns at once and would leak the
    // decompressor.
    libdeflate_free_decompressor(dec);
    ASSERT_EQ(r, LIBDEFLATE_SUCCESS);
    ASSERT_EQ(n, static_cast<size_t>(d.Length));
    out.replace(d.Offset, d.Length, plain);
  }
}

// Encodes `length` bytes of `bytes` at `offset`, stamps the request and
// decodes it again; the bytes must be exactly what protobuf makes of the
// decoded record.
wire::PushDataRequest EncodeAndDecode(BlockEncoder& enc, SendCounters& counters,
                                      const std::string& bytes, int64_t offset,
                                      int64_t length, EncodedRequest& out) {
  // The position is absolute within the volume, not relative to the request, and is not
  // bounds-checked here: offset + length must stay inside `bytes`.
  auto read = [&](char* dst, size_t n, int64_t at) -> Status {
    std::memcpy(dst, bytes.data() + at, n);
    return Ok();
  };
  EXPECT_TRUE(enc.Encode("t", "/dev/sda", offset, length, read, &out));
  // The running counts enter the request here, after encoding, so this must come before the decode
  // for AlreadySend and CompressedSend to be seen.
  counters.Stamp(out, enc.options().compress);
  wire::PushDataRequest req;
  EXPECT_TRUE(req.Unmarshal(out.value.view()));
  // Decoding alone would also accept fields in another order. Comparing the bytes of a fresh
  // Marshal pins the exact encoding, stamped counts included.
  EXPECT_EQ(req.Marshal().value(), out.value.view());
  return req;
}

TEST(BlocksTest, EncodesZeroAndDataBlocksWithDigestAndRunningCounts) {
  // 3 MiB + 100 bytes: MiB 1 is zeros, the last block is short.
  testing::TempDir tmp;
  const std::string img = tmp / "src.img";
  const int64_t size = (3 << 20) + 100;
  ASSERT_TRUE(WriteTestImage(img, size, 7));
  const std::string bytes = fs::ReadFile(img).value();
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "zlib" : "raw");
    BlockEncoder enc(
        {.block_size = 1 << 20, .blocks_per_request = 3, .compress = compress});
    // Shared by both requests of one mode and new for the next mode. AlreadySend therefore runs
    // 3145728, then 3145828, and starts over when compression is switched on.
    SendCounters counters;
    // One buffer for both requests, as a stream reuses it.
    EncodedRequest out;
    std::string rebuilt;
    auto first = EncodeAndDecode(enc, counters, bytes, 0, 3 << 20, out);
    ASSERT_EQ(first.Datas.size(), 3u);
    EXPECT_FALSE(first.Datas[0].AllZero);
    EXPECT_TRUE(first.Datas[1].AllZero);
    EXPECT_EQ(first.Datas[1].Length, 1 << 20);
    EXPECT_EQ(first.TaskID, "t");
    EXPECT_EQ(first.SrcVolumePath, "/dev/sda");
    EXPECT_EQ(first.AlreadySend, 3 << 20);
    // Uncompressed, the count follows the logical bytes, zero block included: 3 MiB here, although
    // only two blocks carry data. Compressed, it follows the bytes really carried. One request has
    // been stamped so far, so its own figure equals the running one.
    EXPECT_EQ(first.CompressedSend, compress ? out.carried : first.AlreadySend);
    EXPECT_EQ(out.zero_blocks, 1);
    EXPECT_EQ(out.data_blocks, 2);
    EXPECT_EQ(first.MD5, GetMD5(first.Datas));
    EXPECT_EQ(first.MD5.size(), 32u);
    Apply(first, compress, rebuilt);

    auto last = EncodeAndDecode(enc, counters, bytes, 3 << 20, 100, out);
    ASSERT_EQ(last.Datas.size(), 1u);
    EXPECT_EQ(last.Datas[0].Length, 100);
    EXPECT_EQ(last.AlreadySend, size);
    // The request's own figure, not a running one: 100 is left from a buffer that held 3 MiB
    // before, so Encode must reset what the previous request stored.
    EXPECT_EQ(out.logical, 100);
    Apply(last, compress, rebuilt);
    // Equality also covers the length, so a short last block padded to a full MiB would fail here.
    EXPECT_EQ(rebuilt, bytes);
  }
  // An empty list still yields a full digest, not an empty string.
  EXPECT_EQ(GetMD5({}), "d41d8cd98f00b204e9800998ecf8427e");
  // Five blocks of 4 MiB would make a 20 MiB request and are refused; eight of 1 MiB make 8 MiB
  // and pass.
  EXPECT_FALSE(Validate({.block_size = 4 << 20, .blocks_per_request = 5}));
  EXPECT_TRUE(Validate({.block_size = 1 << 20, .blocks_per_request = 8}));
}

TEST(BlocksTest, ZeroDetectionSeesEveryByte) {
  // The sizes sit on and around multiples of 16, where a check that works in wider steps could
  // miss a tail: 17 and 33 each leave a single byte over.
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17},
                      size_t{33}, size_t{1} << 20}) {
    std::string bytes(size, '\0');
    EXPECT_TRUE(IsAllZero(bytes)) << size;
    for (size_t at : {size_t{0}, size_t{15}, size_t{16}, size / 2, size - 1}) {
      // Drops positions outside the buffer. For size 0 this includes size - 1, which wraps around
      // to the largest size_t.
      if (at >= size) continue;
      bytes[at] = 1;
      EXPECT_FALSE(IsAllZero(bytes)) << size << " at " << at;
      // Cleared again so that the next position is tested with one non-zero byte in the whole
      // buffer.
      bytes[at] = 0;
    }
  }
}

TEST(BlocksTest, ReadErrorIsReturned) {
  BlockEncoder enc({.block_size = 4096, .blocks_per_request = 2});
  EncodedRequest out;
  auto st = enc.Encode(
      "t", "/dev/sda", 0, 8192,
      [](char*, size_t, int64_t) -> Status {
        return Error("read src.img: unexpected EOF");
      },
      &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "read src.img: unexpected EOF");
}

TEST(StreamTest, ParallelStreamsLandEveryByteAndEndAtTheTotal) {
  testing::TempDir tmp;
  peers::testing::TestCertificate cert;
  ASSERT_TRUE(cert.ok());
  const std::string a = tmp / "a.img", b = tmp / "b.img";
  ASSERT_TRUE(WriteTestImage(a, (5 << 20) + 4096, 1));
  ASSERT_TRUE(WriteTestImage(b, 2 << 20, 2));

  // The handler runs on several connection threads at once, so the lock guards both the map and
  // the maximum. These locals are declared before the receiver so that they outlive it.
  std::mutex mu;
  std::map<std::string, std::string> volumes;
  int64_t max_sent = 0;
  auto ctx = ServerContext(cert.pem());
  ASSERT_TRUE(ctx);
  PeerServer receiver(
      *ctx, [&](uint8_t type, std::string_view value) -> std::optional<Frame> {
        wire::PushDataRequest req;
        wire::PushDataResponse resp;
        // The order matters: the digest can only be recomputed from a request that decoded. A
        // non-zero ErrCode ends the stream, so a damaged request surfaces as the failure of
        // StreamVolumes below.
        if (type != wire::kPushDataRequest || !req.Unmarshal(value) ||
            req.MD5 != GetMD5(req.Datas)) {
          resp.ErrCode = 101;
        } else {
          std::lock_guard lock(mu);
          Apply(req, true, volumes[req.SrcVolumePath]);
          // Requests from three connections can be handled in a different order than they were
          // stamped, so the last one seen need not hold the highest count.
          max_sent = std::max(max_sent, req.AlreadySend);
        }
        return Frame{wire::kPushDataResponse, resp.Marshal().value()};
      });
  ASSERT_TRUE(receiver.Start("127.0.0.1", "0"));
  auto client = ClientContext(cert.pem());
  ASSERT_TRUE(client);
  std::vector<SourceVolume> vols = {{"/dev/sda", a}, {"/dev/sdb", b}};
  auto stats = StreamVolumes(
      *client, receiver.Addr(), "t", vols,
      {.block_size = 1 << 20, .blocks_per_request = 2, .compress = true}, 3);
  ASSERT_TRUE(stats) << stats.error().text();
  EXPECT_EQ(stats->logical, (7 << 20) + 4096);
  // The first volume has five full blocks and one of 4096 bytes, six in all and so three requests
  // of two; the second has two blocks and needs one. A request does not mix volumes.
  EXPECT_EQ(stats->requests, 3 + 1);
  EXPECT_EQ(max_sent, stats->logical);
  EXPECT_EQ(volumes["/dev/sda"], fs::ReadFile(a).value());
  EXPECT_EQ(volumes["/dev/sdb"], fs::ReadFile(b).value());
  // Addr() keeps the address of the last successful Start, so the next stream dials a port where
  // nobody listens any more.
  receiver.Stop();
  auto refused = StreamVolumes(*client, receiver.Addr(), "t", vols, {}, 2);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ECONNREFUSED)) << refused.error().text();
}

TEST(ConductorTest, ParsesProgressValues) {
  struct {
    std::string text;
    bool ok;
    int64_t percent, left, sent;
  } cases[] = {
      {"100,0,1000", true, 100, 0, 1000},
      {"50,-1,5", true, 50, -1, 5},
      {"1,2", false, 0, 0, 0},
      {"1,2,3,", false, 0, 0, 0},
      {"a,b,c", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = ParseProgress(c.text);
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    // A text that is expected to be refused has no values to compare.
    if (!p) continue;
    EXPECT_EQ(p->percent, c.percent) << c.text;
    EXPECT_EQ(p->seconds_left, c.left) << c.text;
    EXPECT_EQ(p->sent, c.sent) << c.text;
  }
}

// A partition root must reach the transport as the partition the source's
// fstab names ("/dev/sda1"), or the conversion finds no line to rewrite; data
// disks stay whole.
TEST(MigrateTest, PartLayoutSetsUpTheFirstImageAsRootPartition) {
  testing::TempDir tmp("sim-setup");
  MigrateOptions o;
  o.task = "t1";
  o.layout = SourceLayout::kPart;
  o.fs = "xfs";
  o.os_name = "Some Linux 9";
  o.images = {{tmp.Write("root.img", std::string(3000, 'r')), "/d/vdb"},
              {tmp.Write("data.img", std::string(100, 'd')), "/d/vdc"}};
  auto req = SetupRequest(o);
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->HostOsType, "linux");
  EXPECT_EQ(req->HostOsName, "Some Linux 9");
  ASSERT_EQ(req->VolumeInfos.size(), 2u);
  const auto& root = req->VolumeInfos[0];
  EXPECT_EQ(root.Path, "/dev/sda1");
  EXPECT_EQ(root.Type, "part");
  EXPECT_EQ(root.UseType, "root");
  EXPECT_EQ(root.MountPoint, "/");
  EXPECT_EQ(root.FileSystem, "xfs");
  EXPECT_EQ(root.Capacity, 3000);
  // The target names a whole disk; the partition number is added to it, giving /d/vdb1 for a root
  // without a separate /boot.
  EXPECT_EQ(WrittenDevice(root), "/d/vdb1");
  const auto& data = req->VolumeInfos[1];
  EXPECT_EQ(data.Path, "/dev/sdb");
  EXPECT_EQ(data.Type, "disk");
  EXPECT_EQ(data.UseType, "data");
  EXPECT_EQ(WrittenDevice(data), "/d/vdc");

  // A separate /boot: partition 1 of the root's disk, the root partition 2,
  // the root named as the source's fstab names it.
  o.boot_image = tmp.Write("boot.img", std::string(500, 'b'));
  o.root_path = "/dev/mapper/vg0-root";
  auto split = SetupRequest(o);
  ASSERT_TRUE(split) << split.error().text();
  ASSERT_EQ(split->VolumeInfos.size(), 3u);
  EXPECT_EQ(split->VolumeInfos[0].Path, "/dev/mapper/vg0-root");
  // The root's path changes only how the source is described. Where it is written follows from the
  // partition count, which the second argument raises by one for the /boot partition.
  EXPECT_EQ(WrittenDevice(split->VolumeInfos[0], true), "/d/vdb2");
  // The boot volume follows all images, so with a root and a data disk it sits at index 2.
  const auto& boot = split->VolumeInfos[2];
  EXPECT_EQ(boot.Path, "/dev/sda1");
  EXPECT_EQ(boot.Type, "part");
  EXPECT_EQ(boot.UseType, "boot");
  EXPECT_EQ(boot.MountPoint, "/boot");
  EXPECT_EQ(boot.FileSystem, "ext4");
  EXPECT_EQ(boot.Capacity, 500);
  EXPECT_EQ(boot.MappedDevice, "/d/vdb");
  EXPECT_EQ(WrittenDevice(boot, true), "/d/vdb1");
  // Named by MappedUuid: the boot volume goes where the root goes.
  o.images[0].target.clear();
  o.images[0].uuid = "KESTROVAMACHINE00001-0";
  auto by_uuid = SetupRequest(o);
  ASSERT_TRUE(by_uuid) << by_uuid.error().text();
  for (size_t i : {size_t{0}, size_t{2}}) {
    EXPECT_EQ(by_uuid->VolumeInfos[i].MappedUuid, "KESTROVAMACHINE00001-0");
    EXPECT_EQ(by_uuid->VolumeInfos[i].MappedDevice, "");
  }
  EXPECT_EQ(by_uuid->VolumeInfos[1].MappedUuid, "");
  o.images[0].uuid.clear();
  o.images[0].target = "/d/vdb";
  // Without a given path the root is numbered after /boot, which makes it /dev/sda2.
  o.root_path.clear();
  EXPECT_EQ(SetupRequest(o)->VolumeInfos[0].Path, "/dev/sda2");
  o.layout = SourceLayout::kDisk;
  auto whole = SetupRequest(o);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().text(),
            "a boot volume needs the part layout and a root image");
  o.layout = SourceLayout::kPart;
  // With the layout restored and the boot image gone, the missing root file is the one fault left
  // to report.
  o.boot_image.clear();

  o.images[0].source = tmp / "missing.img";
  auto missing = SetupRequest(o);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing.img"), std::string::npos)
      << missing.error().text();
}

// A UEFI source's EFI System Partition travels as a volume of its own on the
// root's disk, described as the source mounts it; the root partition's path
// then counts it, as the source's partition table does.
TEST(MigrateTest, EspImageIsSentAsAFatVolumeOnTheRootsDisk) {
  testing::TempDir tmp("sim-esp");
  MigrateOptions o;
  o.task = "t1";
  o.layout = SourceLayout::kPart;
  o.images = {{tmp.Write("root.img", std::string(3000, 'r')), "/d/vdb"}};
  o.esp_image = tmp.Write("esp.img", std::string(700, 'e'));
  auto req = SetupRequest(o);
  ASSERT_TRUE(req) << req.error().text();
  ASSERT_EQ(req->VolumeInfos.size(), 2u);
  EXPECT_EQ(req->VolumeInfos[0].Path, "/dev/sda2");
  EXPECT_EQ(req->VolumeInfos[0].UseType, "root");
  const auto& esp = req->VolumeInfos[1];
  EXPECT_EQ(esp.Path, "/dev/sda1");
  EXPECT_EQ(esp.Type, "part");
  EXPECT_EQ(esp.FileSystem, "vfat");
  EXPECT_EQ(esp.MountPoint, "/boot/efi");
  EXPECT_EQ(esp.UseType, "boot");
  EXPECT_EQ(esp.Capacity, 700);
  EXPECT_EQ(esp.MappedDevice, "/d/vdb");

  // Beside a separate /boot as well: the ESP comes last, the root is third.
  o.boot_image = tmp.Write("boot.img", std::string(500, 'b'));
  // With the ESP as partition 1, /boot is named partition 2, and the root's default path counts
  // both and becomes /dev/sda3.
  o.boot_path = "/dev/sda2";
  o.esp_use_type = "data";
  auto three = SetupRequest(o);
  ASSERT_TRUE(three) << three.error().text();
  ASSERT_EQ(three->VolumeInfos.size(), 3u);
  EXPECT_EQ(three->VolumeInfos[0].Path, "/dev/sda3");
  EXPECT_EQ(three->VolumeInfos[1].MountPoint, "/boot");
  EXPECT_EQ(three->VolumeInfos[2].MountPoint, "/boot/efi");
  EXPECT_EQ(three->VolumeInfos[2].UseType, "data");

  o.layout = SourceLayout::kDisk;
  // The ESP image stays set, so the refusal below is the one for the ESP and not the one for
  // /boot.
  o.boot_image.clear();
  auto whole = SetupRequest(o);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().text(),
            "an EFI System Partition volume needs the part layout and a root "
            "image");
  // The whole GPT disk instead: the agent says which partition is the root.
  o.esp_image.clear();
  o.root_partition = 2;
  auto disk = SetupRequest(o);
  ASSERT_TRUE(disk) << disk.error().text();
  ASSERT_EQ(disk->VolumeInfos.size(), 1u);
  EXPECT_EQ(disk->VolumeInfos[0].Type, "disk");
  EXPECT_EQ(disk->VolumeInfos[0].Path, "/dev/sda");
  EXPECT_EQ(disk->VolumeInfos[0].RootPartitionNum, 2);
  o.root_partition = 0;
  o.layout = SourceLayout::kPart;
  o.esp_image = tmp / "missing-esp.img";
  auto missing = SetupRequest(o);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing-esp.img"), std::string::npos)
      << missing.error().text();
}

}  // namespace
}  // namespace kestrova::sim
