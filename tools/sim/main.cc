// kestrova-sim: the peers of the transport service, simulated through the
// project's own wire and net libraries, for the demo, the end-to-end tests
// and the benchmarks. See Usage() for the verbs.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "net/selfsigned.h"
#include "sim/conductor.h"
#include "sim/control.h"
#include "sim/image.h"
#include "sim/migrate.h"
#include "sim/packer.h"
#include "sim/vmware.h"

namespace kestrova::sim {
namespace {

// Turns a command line into one simulated peer action and an exit status. main sets process-wide
// signal and allocator behaviour, then Run takes the first word as the verb, parses the rest into
// an Args and hands it to the verb's function. Step sends one control request, Migrate drives a
// whole migration and judges it, and Serve keeps listeners open until a signal arrives. Option
// values stay text until a verb converts them, so range checks and defaults sit with each verb.
// Print serialises output, because callbacks on connection threads write lines too.
int Usage() {
  std::fputs(R"(usage:
  kestrova-sim gencert <pem-file> [name...]
      self-signed ECDSA certificate and key (names default to 127.0.0.1 localhost)
  kestrova-sim attach-num <host:port> [--ca <pem>]
  kestrova-sim free-port [host]      prints a TCP port free on host (127.0.0.1)
  kestrova-sim migrate --transport <host:port> --ca <pem> [--cert <pem>]
      --conductor-port <p> --packer-port <p> --image <file>[:<target>] ...
                                 <target> "uuid=<id>": sent as MappedUuid, the
                                 transport's disk whose serial begins <id>
      [--target-dir <dir>] [--create-targets] [--compress] [--streams <n>]
      [--block-size <bytes>] [--blocks-per-request <n>] [--task <id>]
      [--relay-via <host:port>] [--keep] [--verify] [--timeout <secs>]
      [--convert [--need-v2v]]   ask for the boot conversion after 100 %
      [--layout disk|part [--fs <type>]]   part: the first image is the root
                                 partition, written into <target>1
      [--root-path <dev>]        part: the root's source path (/dev/sda1)
      [--boot-image <file> [--boot-fs <type>] [--boot-path <dev>]]
                                 part: a separate /boot volume (ext4,
                                 /dev/sda1), written into <target>1 and the
                                 root then into <target>2
      [--esp-image <file> [--esp-path <dev>] [--esp-use-type <use>]]
                                 part: the source's EFI System Partition as
                                 a volume of its own on the root's target
                                 (vfat, /boot/efi, /dev/sda1, UseType boot);
                                 the root's path then counts it (/dev/sda2)
      [--root-partition <n>]     disk: the root disk's RootPartitionNum, the
                                 partition holding its root file system (0)
      [--os-type <t>] [--os-name <name>]   (linux, Debian GNU/Linux 12 ...)
      [--kernel-ver <v>]         the guest's kernel version (6.1.0-sim)
      [--after-setup <program>]  run after the set-up answer, before the
                                 snapshot; a non-zero exit fails the migration
      [--before-convert <program>]   the same once every block has landed,
                                 before the conversion request
  kestrova-sim serve --cert <pem> [--ca <pem>] [--host <ip>]
      [--conductor-port <p> [--refuse <code>[:<text>]]
       [--down-for <secs> [--down-at <n>]]]   closes its port after the n-th
                                              notification (1) for secs
      [--packer-port <p> --transport <host:port> --image <volume>=<file> ...
       [--task <id>] [--streams <n>] [--block-size <bytes>]
       [--blocks-per-request <n>] [--delay <ms>]]
      [--vmware-port <p>]
  kestrova-sim conductor|packer|vmware --port <p> ...   one role of serve
  kestrova-sim setup --transport <host:port> --ca <pem> --task <id>
      --image <file>:<target> ...        set-up (code 6), as migrate sends it
  kestrova-sim snapshot --transport <host:port> --ca <pem> --task <id>
      [--volumes <n>] [--compress] [--times <n>] [--relay-to <host>]
      [--host-addr <ip>]                 snapshot command (code 8)
  kestrova-sim remove --transport <host:port> --ca <pem> --task <id>
Sizes take K, M or G suffixes (powers of 1024).
)",
             stderr);
  // Status 2 stands for a command line that was not understood. Fail returns 1 instead, which also
  // covers an option lacking its value or a size that does not parse.
  return 2;
}

// --name value options and --flag switches; repeated options keep every value.
struct Args {
  // Keyed by the option name without its dashes. A flag is stored as the value "true", so Has
  // works alike for flags and for options with a value.
  std::map<std::string, std::vector<std::string>> values;
  std::vector<std::string> positional;

  // Splits the words after the verb in one pass. Only names listed in `flags` stand alone; any
  // other option takes the next word as its value, even one that starts with "--". Unknown names
  // are stored rather than refused, so a new switch must be added to the caller's list or it
  // swallows the word after it.
  static Result<Args> Parse(const std::vector<std::string>& argv,
                            const std::vector<std::string>& flags) {
    Args a;
    for (size_t i = 0; i < argv.size(); ++i) {
      const std::string& s = argv[i];
      // "-ca" with a single dash is accepted as another spelling of "--ca"; every other word
      // without a leading "--" is positional.
      if (s.rfind("--", 0) != 0 && s != "-ca") {
        a.positional.push_back(s);
        continue;
      }
      std::string name = s == "-ca" ? "ca" : s.substr(2);
      if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
        a.values[name].push_back("true");
        continue;
      }
      if (i + 1 >= argv.size()) return Error("option " + s + " needs a value");
      // The increment consumes the value, so the loop does not look at it again as a word of its
      // own.
      a.values[name].push_back(argv[++i]);
    }
    return a;
  }
  bool Has(const std::string& k) const { return values.count(k) != 0; }
  // The last occurrence wins when an option is repeated, and `def` applies only when the option is
  // absent. back() is valid because Parse creates a key only together with a value. Repeatable
  // options such as --image are read through All instead.
  std::string Get(const std::string& k, const std::string& def = "") const {
    auto it = values.find(k);
    return it == values.end() ? def : it->second.back();
  }
  std::vector<std::string> All(const std::string& k) const {
    auto it = values.find(k);
    return it == values.end() ? std::vector<std::string>{} : it->second;
  }
};

// Reads a non-negative decimal number with an optional binary suffix: "64K" leaves the digits "64"
// and the multiplier 1024, giving 65536. Only one suffix letter is removed, so "1MB" is refused at
// its 'M' and "1.5G" at its point.
Result<int64_t> ParseSize(const std::string& s) {
  // Must come first, since back() on an empty string is undefined.
  if (s.empty()) return Error("empty size");
  int64_t mult = 1;
  std::string digits = s;
  switch (s.back()) {
    case 'K':
    case 'k':
      mult = int64_t{1} << 10;
      digits.pop_back();
      break;
    case 'M':
    case 'm':
      mult = int64_t{1} << 20;
      digits.pop_back();
      break;
    case 'G':
    case 'g':
      mult = int64_t{1} << 30;
      digits.pop_back();
      break;
    default:
      break;
  }
  char* end = nullptr;
  long long v = std::strtoll(digits.c_str(), &end, 10);
  // A lone "K" leaves no digits, and strtoll then stops at the terminator as if all were well, so
  // emptiness is tested separately from trailing characters.
  if (digits.empty() || *end != '\0' || v < 0)
    return Error("invalid size: " + s);
  return v * mult;
}

std::mutex print_mu;
// Flushing after each line lets a script that reads stdout through a pipe see it at once; stdio
// would otherwise hold the text back until its buffer fills.
void Print(const std::string& line) {
  std::lock_guard lock(print_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// A port the kernel picks for host:0, released again (the caller races
// other programs for it, which is good enough for tests and the demo).
Result<std::string> FreePort(const std::string& host) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Only dotted IPv4 text passes; a name such as "localhost" is refused because nothing here
  // resolves names.
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
    return Error("not an IPv4 address: " + host);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SysError("socket", errno);
  // The port is still 0 from the value initialisation, which asks the kernel to choose a free one.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return SysError("bind", host, errno);
  // bind does not report the chosen port, so it is read back into the same structure. It arrives
  // in network byte order, hence the ntohs below, and the socket closes when `fd` goes out of
  // scope.
  socklen_t len = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return SysError("getsockname", errno);
  return std::to_string(ntohs(a.sin_port));
}

int Fail(const std::string& verb, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", verb.c_str(), e.text().c_str());
  return 1;
}

// Builds the block options shared by migrate and serve, keeping the BlockOptions defaults for
// whatever is not given. Compression is not set here, so Validate judges the sizes alone.
Result<BlockOptions> Blocks(const Args& a) {
  BlockOptions b;
  if (a.Has("block-size")) {
    ASSIGN_OR_RETURN(int64_t n, ParseSize(a.Get("block-size")));
    // The upper bound of 16 MiB also guarantees that the cast to int32_t below keeps the value.
    if (n <= 0 || n > (int64_t{1} << 24))
      return Error("block size out of range: " + a.Get("block-size"));
    b.block_size = static_cast<int32_t>(n);
  }
  if (a.Has("blocks-per-request"))
    b.blocks_per_request = std::atoi(a.Get("blocks-per-request").c_str());
  // Checks the two sizes together, since each may be fine while their product exceeds the frame
  // limit. It also catches a --blocks-per-request that is not a number: atoi makes it 0, which is
  // not positive.
  RETURN_IF_ERROR(Validate(b));
  return b;
}

// One conductor command at a time, for driving a daemon by hand with the
// roles of `serve` running elsewhere.
int Step(const std::string& verb, const Args& a) {
  const std::string task = a.Get("task", "sim-task");
  auto control = TransportControl::New(a.Get("ca"), a.Get("transport"));
  if (!control || a.Get("transport").empty()) return Usage();
  // Each branch copies its answer's code and text here, because the three answers are different
  // types. A refusal by the transport comes back as a successful call with a non-zero ErrCode,
  // whereas a connection or decoding error leaves through Fail.
  int32_t code = 0;
  std::string msg;
  if (verb == "setup") {
    std::vector<MigrateImage> images;
    for (const auto& spec : a.All("image")) {
      // The first colon separates the two parts, so "a.img:/dev/sdb" gives the source "a.img" and
      // the target "/dev/sdb". Here the target is mandatory; there is no --target-dir to fall back
      // on.
      auto colon = spec.find(':');
      if (colon == std::string::npos) return Usage();
      images.push_back({spec.substr(0, colon), spec.substr(colon + 1)});
    }
    auto req = SetupRequest(task, images);
    if (!req) return Fail(verb, req.error());
    auto r = control->Setup(*req);
    if (!r) return Fail(verb, r.error());
    code = r->ErrCode;
    msg = r->ErrMsg;
  } else if (verb == "snapshot") {
    wire::CreateTransportSnapshotRequest req;
    req.TaskID = task;
    req.HostAddr = a.Get("host-addr", "127.0.0.1");
    req.SnapshotTimes = std::atoi(a.Get("times", "1").c_str());
    req.Compressed = a.Has("compress");
    req.TransportAddr = a.Get("relay-to");
    req.Agent = true;
    const int volumes = std::atoi(a.Get("volumes", "1").c_str());
    // Volumes are numbered from 0: --volumes 2 names SourceVolumePath(0) and SourceVolumePath(1).
    for (int i = 0; i < volumes; ++i)
      req.SrcVolumePaths.push_back(SourceVolumePath(i));
    auto r = control->Snapshot(req);
    if (!r) return Fail(verb, r.error());
    code = r->ErrCode;
    msg = r->ErrMsg;
  } else {
    // Run passes only setup, snapshot and remove, so what is left here is remove. Another verb
    // routed to Step would need its own branch, or it would remove the task.
    wire::RemoveTaskTransportRequest req;
    req.TaskID = task;
    req.Agent = true;
    auto r = control->Remove(req);
    if (!r) return Fail(verb, r.error());
    code = r->ErrCode;
    msg = r->ErrMsg;
  }
  Print(fmt::format("{}: ErrCode {} ErrMsg \"{}\"", verb, code, msg));
  return code == 0 ? 0 : 1;
}

// Translates the options into MigrateOptions, resolves a target for each image, runs the migration
// and prints a verdict line. Returns 2 for a bad layout or image specification, and 1 when the
// block options, the target creation, the migration or the conversion fail.
int Migrate(const Args& a) {
  MigrateOptions o;
  o.transport = a.Get("transport");
  o.relay_via = a.Get("relay-via");
  o.ca = a.Get("ca");
  o.cert = a.Get("cert");
  o.conductor_port = a.Get("conductor-port");
  o.packer_port = a.Get("packer-port");
  o.task = a.Get("task", "sim-task");
  o.compress = a.Has("compress");
  o.streams = std::atoi(a.Get("streams", "2").c_str());
  o.remove = !a.Has("keep");
  o.verify = a.Has("verify");
  o.convert = a.Has("convert");
  o.need_v2v = a.Has("need-v2v");
  const std::string layout = a.Get("layout", "disk");
  if (layout == "part") {
    o.layout = SourceLayout::kPart;
  } else if (layout != "disk") {
    std::fprintf(stderr, "migrate: --layout must be disk or part, not %s\n",
                 layout.c_str());
    return 2;
  }
  // Passing the field's present value as the default leaves MigrateOptions as the one place where
  // these defaults are defined.
  o.fs = a.Get("fs", o.fs);
  o.root_path = a.Get("root-path");
  o.boot_image = a.Get("boot-image");
  o.boot_fs = a.Get("boot-fs", o.boot_fs);
  o.boot_path = a.Get("boot-path", o.boot_path);
  o.esp_image = a.Get("esp-image");
  o.esp_path = a.Get("esp-path", o.esp_path);
  o.esp_use_type = a.Get("esp-use-type", o.esp_use_type);
  o.root_partition = std::atoi(a.Get("root-partition", "0").c_str());
  o.os_type = a.Get("os-type", o.os_type);
  o.os_name = a.Get("os-name", o.os_name);
  o.kernel_ver = a.Get("kernel-ver", o.kernel_ver);
  if (a.Has("after-setup")) o.after_setup = {a.Get("after-setup")};
  if (a.Has("before-convert")) o.before_convert = {a.Get("before-convert")};
  o.timeout = std::chrono::seconds(std::atoi(a.Get("timeout", "600").c_str()));
  o.print = Print;
  auto blocks = Blocks(a);
  if (!blocks) return Fail("migrate", blocks.error());
  o.blocks = *blocks;
  if (o.transport.empty() || o.ca.empty() || a.All("image").empty())
    return Usage();
  const std::string target_dir = a.Get("target-dir");
  for (const auto& spec : a.All("image")) {
    MigrateImage img;
    // Without a colon `colon` is npos, and substr(0, npos) then yields the whole specification as
    // the source.
    auto colon = spec.find(':');
    img.source = spec.substr(0, colon);
    const std::string uuid_prefix = "uuid=";
    if (colon != std::string::npos &&
        spec.compare(colon + 1, uuid_prefix.size(), uuid_prefix) == 0) {
      // "a.img:uuid=36f0" sets uuid to "36f0" and leaves target empty, so this image is identified
      // by disk serial instead of by path.
      img.uuid = spec.substr(colon + 1 + uuid_prefix.size());
      // Only the transport knows which of its disks that is.
      if (img.uuid.empty() || o.verify || a.Has("create-targets")) {
        std::fprintf(stderr,
                     "migrate: image %s: a uuid= target needs a value and "
                     "goes with neither --verify nor --create-targets\n",
                     spec.c_str());
        return 2;
      }
    } else if (colon != std::string::npos) {
      img.target = spec.substr(colon + 1);
    } else if (!target_dir.empty()) {
      // Only the file name is kept: "/src/a.img" with --target-dir /out becomes "/out/a.img". For
      // a bare "a.img" rfind returns npos, and adding 1 wraps to 0, so the whole name is used.
      img.target =
          target_dir + "/" + img.source.substr(img.source.rfind('/') + 1);
    } else {
      std::fprintf(stderr,
                   "migrate: image %s has no target (use <file>:<target> or "
                   "--target-dir)\n",
                   spec.c_str());
      return 2;
    }
    if (a.Has("create-targets")) {
      // Measures this one source by passing it as a single volume with an empty name, so the
      // target gets the size of its own image.
      auto size = TotalBytes({{"", img.source}});
      if (!size) return Fail("migrate", size.error());
      // CreateTarget truncates, so whatever a file at this path held is gone before the migration
      // starts.
      if (auto st = CreateTarget(img.target, *size); !st)
        return Fail("migrate", st.error());
    }
    o.images.push_back(img);
  }
  // The qualified name selects the function declared in the namespace itself, which takes
  // MigrateOptions, rather than this one in the unnamed namespace.
  auto r = kestrova::sim::Migrate(o);
  if (!r) {
    Print("verdict: FAILED: " + r.error().text());
    return 1;
  }
  // The rate counts volume bytes, not bytes on the wire, in units of 10^6: 200,000,000 bytes in 4
  // s print as 50.0 MB/s. HumanBytes uses binary units, so the two figures in the line differ
  // slightly. The test avoids dividing by a zero duration.
  const double mbps =
      r->seconds > 0 ? static_cast<double>(r->bytes) / 1e6 / r->seconds : 0;
  Print(
      fmt::format("migrated {} in {:.2f} s: {:.1f} MB/s ({} stream(s), {}, {} "
                  "on the wire in {} requests), "
                  "{} progress notification(s), final \"{}\"",
                  HumanBytes(r->bytes), r->seconds, mbps, o.streams,
                  o.compress ? "zlib" : "raw", HumanBytes(r->carried),
                  r->requests, r->progress_notifications, r->final_progress));
  // `converted` alone does not mean success; the error text decides. A failed conversion fails the
  // run even though the blocks were migrated.
  if (r->converted && !r->conversion_error.empty()) {
    Print("verdict: FAILED: conversion: " + r->conversion_error);
    return 1;
  }
  Print(std::string("verdict: OK") +
        (o.verify ? " (every target identical to its source)" : "") +
        (r->converted ? " (converted)" : ""));
  return 0;
}

// Runs the roles whose ports are given until SIGINT or SIGTERM.
int Serve(const Args& a) {
  // Without --ca the listener's own PEM file also serves as the CA handed to the packer, which
  // suits peers sharing one self-signed certificate.
  const std::string cert = a.Get("cert"), ca = a.Get("ca", a.Get("cert")),
                    host = a.Get("host", "127.0.0.1");
  if (cert.empty()) return Usage();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Has to happen before any role starts: new threads inherit the mask, so neither signal can end
  // the process through its default action, and the sigwait below receives it instead.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // --down-for: the conductor closes its port for that long after its
  // --down-at'th notification (default the first). Declared before the roles
  // so that their threads never outlive it.
  std::atomic<int> seen{0};
  const int down_at = std::atoi(a.Get("down-at", "1").c_str());
  std::mutex down_mu;
  std::condition_variable down_cv;
  // Both are guarded by down_mu and wake the `downer` thread: the first from the notification
  // callback, the second from the shutdown at the end.
  bool down_now = false, stopping = false;
  std::thread downer;
  std::unique_ptr<Conductor> conductor;
  std::unique_ptr<PackerAgent> packer;
  std::unique_ptr<VmwareConnector> vmware;
  if (a.Has("conductor-port")) {
    auto c = Conductor::Start(cert, host, a.Get("conductor-port"));
    if (!c) return Fail("conductor", c.error());
    conductor = std::move(*c);
    if (a.Has("refuse")) {
      // "13:disk full" answers with code 13 and the text "disk full", while "13" alone uses the
      // stock text. Only the first colon splits, so the text may contain more of them.
      std::string r = a.Get("refuse");
      auto colon = r.find(':');
      conductor->Refuse(std::atoi(r.substr(0, colon).c_str()),
                        colon == std::string::npos
                            ? "refused by the simulated conductor"
                            : r.substr(colon + 1));
    }
    conductor->OnNotification([&](const Notification& n) {
      Print(fmt::format(
          "conductor: task {} code {} value \"{}\" error {} \"{}\" -> {}",
          n.msg.TaskID, n.msg.Code, n.msg.CodeValue, n.msg.ErrorCode, n.msg.Msg,
          n.answered));
      // Notifications may arrive on several threads, but the atomic increment gives each its own
      // number, so exactly one can match. With --down-at 3 the third triggers the outage and later
      // ones do not repeat it.
      if (++seen == down_at) {
        std::lock_guard lock(down_mu);
        down_now = true;
        down_cv.notify_all();
      }
    });
    if (a.Has("down-for")) {
      const int secs = std::atoi(a.Get("down-for").c_str());
      // Not from the callback itself: going down waits for the connection
      // that runs it.
      downer = std::thread([&, secs] {
        std::unique_lock lock(down_mu);
        down_cv.wait(lock, [&] { return down_now || stopping; });
        // Shutdown takes precedence, even if an outage was requested at the same moment.
        if (stopping) return;
        // Released before going down, so that the main thread can take the mutex for shutdown
        // meanwhile. The thread ends after this one outage.
        lock.unlock();
        Print(fmt::format("conductor: down for {} s", secs));
        conductor->DownFor(std::chrono::seconds(secs));
      });
    }
    Print("conductor listening on " + conductor->Addr());
  }
  if (a.Has("packer-port")) {
    auto p = PackerAgent::Start(cert, ca, host, a.Get("packer-port"));
    if (!p) return Fail("packer", p.error());
    packer = std::move(*p);
    auto blocks = Blocks(a);
    if (!blocks) return Fail("packer", blocks.error());
    StreamPlan plan;
    plan.transport = a.Get("transport");
    plan.blocks = *blocks;
    plan.streams = std::atoi(a.Get("streams", "2").c_str());
    plan.auto_start =
        std::chrono::milliseconds(std::atoi(a.Get("delay", "500").c_str()));
    for (const auto& spec : a.All("image")) {
      // The separator is '=' here, not the ':' of migrate, and the left side is a volume name:
      // "/dev/sda=a.img" serves a.img as /dev/sda.
      auto eq = spec.find('=');
      if (eq == std::string::npos) return Usage();
      plan.volumes.push_back({spec.substr(0, eq), spec.substr(eq + 1)});
    }
    // A packer without images may do without a transport address; one that has volumes to send
    // needs it.
    if (!plan.volumes.empty() && plan.transport.empty()) return Usage();
    // Without --task the plan serves whatever task the transport names in
    // its snapshot command.
    packer->Plan(a.Get("task"), plan);
    Print("packer agent listening on " + packer->Addr());
  }
  if (a.Has("vmware-port")) {
    auto v = VmwareConnector::Start(cert, host, a.Get("vmware-port"));
    if (!v) return Fail("vmware", v.error());
    vmware = std::move(*v);
    Print("vmware connector listening on " + vmware->Addr());
  }
  if (!conductor && !packer && !vmware) return Usage();
  int sig = 0;
  // A signal that arrived during start-up is still pending because it was blocked, so it is taken
  // here at once rather than lost.
  sigwait(&set, &sig);
  Print("stopping");
  {
    std::lock_guard lock(down_mu);
    // Set under the mutex so that the change cannot slip in between the waiting thread's check of
    // its condition and its going to sleep, which would leave the join below hanging.
    stopping = true;
    down_cv.notify_all();
  }
  // The thread uses `conductor`, so it must finish before the roles are destroyed on return.
  // Destroying a thread that is still joinable would also terminate the process. It is not
  // joinable when --down-for was not given.
  if (downer.joinable()) downer.join();
  return 0;
}

// Takes its argument by value because the verb is cut off the front before parsing.
int Run(std::vector<std::string> argv) {
  if (argv.empty()) return Usage();
  std::string verb = argv[0];
  argv.erase(argv.begin());
  // One flag list serves all verbs. A switch missing from it would be parsed as an option that
  // takes a value.
  auto parsed = Args::Parse(argv, {"compress", "keep", "verify",
                                   "create-targets", "convert", "need-v2v"});
  if (!parsed) return Fail(verb, parsed.error());
  Args& a = *parsed;
  if (verb == "gencert") {
    if (a.positional.empty()) return Usage();
    std::vector<std::string> names(a.positional.begin() + 1,
                                   a.positional.end());
    if (names.empty()) names = {"127.0.0.1", "localhost"};
    if (auto st = net::WriteSelfSignedPem(a.positional[0], names); !st)
      return Fail(verb, st.error());
    return 0;
  }
  if (verb == "attach-num") {
    if (a.positional.size() != 1) return Usage();
    auto control = TransportControl::New(a.Get("ca"), a.positional[0]);
    if (!control) return Fail(verb, control.error());
    auto r = control->FreeAttachNum();
    if (!r) return Fail(verb, r.error());
    // The answer is printed even when the transport refuses, and the exit status then tells a
    // script which case it was.
    std::printf("ErrCode=%d ErrMsg=%s Num=%d\n", r->ErrCode, r->ErrMsg.c_str(),
                r->Num);
    return r->ErrCode == 0 ? 0 : 1;
  }
  if (verb == "free-port") {
    auto port = FreePort(a.positional.empty() ? "127.0.0.1" : a.positional[0]);
    if (!port) return Fail(verb, port.error());
    std::printf("%s\n", port->c_str());
    return 0;
  }
  if (verb == "migrate") return Migrate(a);
  if (verb == "setup" || verb == "snapshot" || verb == "remove")
    return Step(verb, a);
  if (verb == "serve") return Serve(a);
  if (verb == "conductor" || verb == "packer" || verb == "vmware") {
    if (!a.Has("port")) return Usage();
    // "conductor --port 9000" becomes "serve --conductor-port 9000". The rest of the options pass
    // through unchanged, so another role starts as well if its own port option is given.
    a.values[verb + "-port"] = a.values["port"];
    return Serve(a);
  }
  return Usage();
}

}  // namespace
}  // namespace kestrova::sim

int main(int argc, char** argv) {
  // A peer that hangs up early must fail the write, not kill the simulator.
  signal(SIGPIPE, SIG_IGN);
  // The streams allocate and free request buffers of several MiB all the
  // time. Kept in the heap instead of going back to the kernel after each
  // request, their pages are not faulted in and zeroed afresh every time:
  // that was a fifth of the sender's CPU.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Requests below 32 MiB are served from the heap, and free memory at its top goes back to the
  // kernel only beyond 512 MiB. Both limits are set before Run starts any thread.
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  return kestrova::sim::Run(std::vector<std::string>(argv + 1, argv + argc));
}
