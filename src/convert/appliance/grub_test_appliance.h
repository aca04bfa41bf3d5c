// GrubTestAppliance: an in-memory Appliance for the GRUB step's unit tests
// (the general fake with several devices is fake_appliance.h).
//
// One file tree stands for the mounted guest (paths as the appliance sees
// them); links are followed inside that tree the way the appliance follows
// a guest's links (absolute targets from the guest's root). Mount checks the
// device and the mount point and records the mount; it does not swap trees.
// Programs (Command, GrubInstall) do what the test scripts them to do,
// usually change the tree and return output or an error. Every call is
// recorded as one line ("mount /dev/sda1 /", "command grub-install ...") in
// `calls`, and any operation can be made to fail by its first word and
// subject (FailOn).
//
// Thread-safety: none; one test thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "convert/appliance/appliance.h"

namespace kestrova::convert::testing {

// Answers the Appliance calls from a map of absolute paths to nodes, so a test can set up a guest,
// run a step and look at the result. Operations such as Mount and WriteFile first go through
// Record, which logs the call and may return an injected failure, and only then touch the tree.
// Paths become map keys through Resolve, ResolveParent or ResolveForCreate, which share Walk and
// differ in how they treat a last link and a missing last name. Scripted programs get the object
// itself, so they can change the same tree in the middle of a call.
class GrubTestAppliance : public Appliance {
 public:
  // The operations store and hand on `mode` but do not check it: a file with mode 0 still reads.
  struct Node {
    enum Kind { kFile, kDir, kLink } kind = kFile;
    std::string content;  // a file's bytes, a link's target
    int mode = 0644;
  };
  using Program = std::function<Result<std::string>(
      GrubTestAppliance&, const std::vector<std::string>& argv)>;

  // The root must be an entry of its own: Walk returns "/" without looking it up, and the callers
  // then read that node's kind.
  GrubTestAppliance() { tree_["/"] = Node{Node::kDir, "", 0755}; }

  // --- Setting up ---
  void AddDir(const std::string& path, int mode = 0755) {
    // Ancestors come from the top down and those already present stay as they are. The path is
    // taken literally, so a link in it is not followed.
    for (const std::string& p : Ancestors(path)) {
      if (!tree_.count(p)) tree_[p] = Node{Node::kDir, "", 0755};
    }
    // The path's own entry is replaced, so adding a directory again leaves it with the mode given
    // last.
    tree_[path] = Node{Node::kDir, "", mode};
  }
  void AddFile(const std::string& path, std::string content, int mode = 0644) {
    // Making the parents keeps the tree walkable: Walk stops at the first component that has no
    // entry.
    AddDir(Parent(path));
    tree_[path] = Node{Node::kFile, std::move(content), mode};
  }
  void AddLink(const std::string& path, std::string target) {
    AddDir(Parent(path));
    tree_[path] = Node{Node::kLink, std::move(target), 0777};
  }
  // The program run for argv[0] (or, with "grub-install@appliance", the
  // appliance's own installer). Unscripted programs fail.
  void SetProgram(const std::string& name, Program p) {
    // The name must equal the program's word in argv exactly: "grub-install" does not match
    // "/usr/sbin/grub-install".
    programs_[name] = std::move(p);
  }
  // Makes the operation `op` on `subject` fail with `text` ("write",
  // "/boot/grub2/grub.cfg").
  void FailOn(const std::string& op, const std::string& subject,
              std::string text = "injected failure") {
    // The key has the form that Record builds. An operation without a subject takes "", which
    // gives "umount-all " with the space on both sides. The failure stays set, so repeated calls
    // fail too.
    failures_[op + " " + subject] = std::move(text);
  }

  // Mount refuses a device that is not in this list, so a test with a separate boot partition has
  // to add it here.
  std::vector<std::string> partitions = {"/dev/sda1"};
  std::map<std::string, std::string> uuids;
  std::map<std::string, std::string> types;
  // Partition table type of a drive, GPT type of a partition ("/dev/sda1").
  std::map<std::string, std::string> part_types;
  std::map<std::string, std::string> gpt_types;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::string>> mounts;  // device, point
  // Filled after Record succeeds: a run that fails by injection has a line in `calls` but no limit
  // here.
  std::vector<std::chrono::seconds> limits;  // of each program run

  // --- Inspecting ---
  const std::map<std::string, Node>& tree() const { return tree_; }
  // Looks up the exact key, so a link comes back as the link node, where Content would give the
  // file behind it.
  std::optional<Node> Raw(const std::string& path) const {
    auto it = tree_.find(path);
    if (it == tree_.end()) return std::nullopt;
    return it->second;
  }
  // The content of the file `path` (links followed), or nullopt.
  std::optional<std::string> Content(const std::string& path) const {
    // Nothing is recorded here, so a test can check a file without adding to `calls`. A directory
    // or a dangling link gives nullopt.
    auto r = Resolve(path);
    if (!r) return std::nullopt;
    auto it = tree_.find(*r);
    if (it == tree_.end() || it->second.kind != Node::kFile)
      return std::nullopt;
    return it->second.content;
  }
  // Calls whose line starts with `prefix`.
  std::vector<std::string> CallsStarting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }

  // --- Appliance ---
  std::string Drive(size_t index) const override {
    // Index 0 is "/dev/sda" and index 1 is "/dev/sdb".
    return std::string("/dev/sd") + static_cast<char>('a' + index);
  }
  // Names programs get for a device (ProgramDevice); unlisted: the same.
  std::map<std::string, std::string> program_devices;
  std::string ProgramDevice(const std::string& device) const override {
    auto it = program_devices.find(device);
    return it == program_devices.end() ? device : it->second;
  }
  Result<std::vector<std::string>> Partitions() override {
    RETURN_IF_ERROR(Record("list-partitions", ""));
    return partitions;
  }
  Result<std::string> VfsType(const std::string& device) override {
    RETURN_IF_ERROR(Record("vfs-type", device));
    // The count comes first because operator[] would add an empty entry to the test's map. An
    // unlisted device gives an empty string, not an error.
    return types.count(device) ? types[device] : std::string();
  }
  Result<std::string> VfsUuid(const std::string& device) override {
    RETURN_IF_ERROR(Record("vfs-uuid", device));
    return uuids.count(device) ? uuids[device] : std::string();
  }
  Status Mount(const std::string& device,
               const std::string& mountpoint) override {
    // With both words in the subject, a failure set for "/dev/sda1" hits at whatever mount point,
    // and one set for "/dev/sda1 /" only there.
    RETURN_IF_ERROR(Record("mount", device + " " + mountpoint));
    if (std::find(partitions.begin(), partitions.end(), device) ==
        partitions.end()) {
      return Error("mount " + device + " on " + mountpoint + ": no device");
    }
    auto dir = Resolve(mountpoint);
    // A path from Resolve is a key of the tree, so operator[] finds a node here and does not
    // create one.
    if (!dir || tree_[*dir].kind != Node::kDir) {
      return Error("mount " + device + " on " + mountpoint +
                   ": mount point is not a directory");
    }
    mounts.emplace_back(device, mountpoint);
    return Ok();
  }
  Status UmountAll() override {
    RETURN_IF_ERROR(Record("umount-all", ""));
    mounts.clear();
    return Ok();
  }
  Result<std::string> ReadFile(const std::string& path) override {
    RETURN_IF_ERROR(Record("read", path));
    auto c = Content(path);
    if (!c) return Fail(Error("read " + path + ": No such file or directory"));
    return *c;
  }
  Status WriteFile(const std::string& path, std::string_view content) override {
    RETURN_IF_ERROR(Record("write", path));
    // The write goes through a last link, even a dangling one, as long as the directory it leads
    // to exists.
    auto target = ResolveForCreate(path);
    if (!target) return Error("write " + path + ": No such file or directory");
    auto it = tree_.find(*target);
    // Replacing a directory by a file would leave its children in the map under a parent that is
    // no directory.
    if (it != tree_.end() && it->second.kind == Node::kDir) {
      return Error("write " + path + ": Is a directory");
    }
    // An existing file keeps its mode when it is rewritten, as a script with 0755 would; a new one
    // gets 0644.
    int mode = it != tree_.end() ? it->second.mode : 0644;
    tree_[*target] = Node{Node::kFile, std::string(content), mode};
    return Ok();
  }
  Result<bool> Exists(const std::string& path) override {
    RETURN_IF_ERROR(Record("exists", path));
    // Links are followed to the end, so a dangling link does not exist by this test although
    // IsSymlink is true for it.
    return Resolve(path).has_value();
  }
  Result<bool> IsDir(const std::string& path) override {
    RETURN_IF_ERROR(Record("is-dir", path));
    auto r = Resolve(path);
    return r && tree_[*r].kind == Node::kDir;
  }
  Result<bool> IsFile(const std::string& path) override {
    RETURN_IF_ERROR(Record("is-file", path));
    auto r = Resolve(path);
    return r && tree_[*r].kind == Node::kFile;
  }
  Result<bool> IsSymlink(const std::string& path) override {
    RETURN_IF_ERROR(Record("is-symlink", path));
    // The last link must stay unfollowed here, or the answer would be about its target.
    auto p = ResolveParent(path);
    if (!p) return false;
    auto it = tree_.find(*p);
    return it != tree_.end() && it->second.kind == Node::kLink;
  }
  Result<std::vector<std::string>> List(const std::string& path) override {
    RETURN_IF_ERROR(Record("ls", path));
    auto r = Resolve(path);
    if (!r || tree_[*r].kind != Node::kDir) {
      return Fail(Error("ls " + path + ": Not a directory"));
    }
    std::vector<std::string> out;
    // Only direct children count: for "/boot", "/boot/grub2" is listed and "/boot/grub2/grub.cfg"
    // is not. The root is its own Parent, hence the first test. The map's order makes the names
    // come out sorted.
    for (const auto& [p, n] : tree_) {
      if (p != *r && Parent(p) == *r) out.push_back(p.substr(p.rfind('/') + 1));
    }
    return out;
  }
  Status MkdirP(const std::string& path) override {
    RETURN_IF_ERROR(Record("mkdir-p", path));
    // Each missing directory on the way, as mkdir -p makes them.
    for (size_t slash = 1; slash != std::string::npos;) {
      // Searching from slash + 1 skips the leading slash. "/boot/grub2/fonts" gives "/boot", then
      // "/boot/grub2", then the whole path, where find returns npos and the loop ends.
      slash = path.find('/', slash + 1);
      const std::string part = path.substr(0, slash);
      if (Resolve(part)) continue;
      // The earlier turns made the parents, so only the last name can be missing. For a dangling
      // link the directory is made where the link points.
      auto r = ResolveForCreate(part);
      if (!r) return Error("mkdir -p " + path + ": No such file or directory");
      AddDir(*r);
    }
    return Ok();
  }
  Status Rename(const std::string& from, const std::string& to) override {
    RETURN_IF_ERROR(Record("mv", from + " " + to));
    // A link as the source is moved itself and its target stays where it is.
    auto src = ResolveParent(from);
    auto dst = ResolveForCreate(to);
    if (!src || !tree_.count(*src) || !dst) {
      return Error("mv " + from + " " + to + ": No such file or directory");
    }
    MoveTree(*src, *dst);
    return Ok();
  }
  Status Copy(const std::string& from, const std::string& to) override {
    RETURN_IF_ERROR(Record("cp-a", from + " " + to));
    auto src = ResolveParent(from);
    auto dst = ResolveForCreate(to);
    if (!src || !tree_.count(*src) || !dst) {
      return Error("cp -a " + from + " " + to + ": No such file or directory");
    }
    tree_[*dst] = tree_[*src];  // a link is copied as a link (cp -a)
    return Ok();
  }
  Status CopyContent(const std::string& from, const std::string& to) override {
    RETURN_IF_ERROR(Record("cp", from + " " + to));
    auto src = Resolve(from);
    auto dst = ResolveForCreate(to);
    if (!src || !tree_.count(*src) || tree_[*src].kind != Node::kFile || !dst) {
      return Error("cp " + from + " " + to + ": No such file or directory");
    }
    // Only the bytes are taken over. The new node has mode 0644 whatever the source had, while
    // Copy takes the whole node with its mode.
    tree_[*dst] = Node{Node::kFile, tree_[*src].content, 0644};
    return Ok();
  }
  Status RemoveAll(const std::string& path) override {
    RETURN_IF_ERROR(Record("rm-rf", path));
    auto p = ResolveParent(path);
    // The root is left alone, and a path that is not there counts as removed, as with rm -rf. A
    // last link is removed without its target.
    if (!p || *p == "/") return Ok();
    EraseTree(*p);
    return Ok();
  }
  Status Symlink(const std::string& target,
                 const std::string& linkname) override {
    RETURN_IF_ERROR(Record("ln-s", target + " " + linkname));
    auto dst = ResolveForCreate(linkname);
    if (!dst || tree_.count(*dst)) {
      return Error("ln -s " + target + " " + linkname + ": File exists");
    }
    tree_[*dst] = Node{Node::kLink, target, 0777};
    return Ok();
  }
  Status Chmod(int mode, const std::string& path) override {
    RETURN_IF_ERROR(Record("chmod", path));
    auto r = Resolve(path);
    if (!r) return Error("chmod " + path + ": No such file or directory");
    // Resolve has followed a last link, so the mode lands on the target.
    tree_[*r].mode = mode;
    return Ok();
  }
  Status Upload(const std::string& host_path,
                const std::string& path) override {
    RETURN_IF_ERROR(Record("upload", host_path + " " + path));
    // WriteFile records as well, so one upload leaves an "upload" and a "write" line, and a
    // failure set for either stops it. The content names the host path so that a test can tell
    // what was uploaded.
    return WriteFile(path, "uploaded:" + host_path);
  }
  Result<std::string> Command(const std::vector<std::string>& argv,
                              std::chrono::seconds limit) override {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    // Recorded before the program is looked up, so `calls` shows unscripted commands too. The
    // first word of the subject is argv[0], so FailOn("command", "grub-install") fails that
    // program with whatever arguments.
    RETURN_IF_ERROR(Record("command", line));
    limits.push_back(limit);
    // A program is found by its name after an env and its assignments.
    size_t i = 0;
    // For {"/usr/bin/env", "-i", "LANG=C", "grub2-mkconfig"} the loop stops at 3 and the program
    // is "grub2-mkconfig". With nothing after the assignments, i reaches the end and the call
    // fails below.
    if (!argv.empty() && argv[0].ends_with("/env")) {
      for (i = 1; i < argv.size() &&
                  (argv[i] == "-i" || argv[i].find('=') != std::string::npos);
           ++i) {
      }
    }
    if (i >= argv.size()) return Fail(Error("command: no program"));
    auto it = programs_.find(argv[i]);
    if (it == programs_.end()) {
      return Fail(Error("command " + argv[0] + ": not scripted"));
    }
    // The program sees the whole argv, env and assignments included, so it can check them.
    return it->second(*this, argv);
  }
  // Not used by the GRUB step.
  Status Download(const std::string& path, const std::string&) override {
    return Error("download " + path + ": not scripted");
  }
  Result<int64_t> DeviceSize(const std::string& device) override {
    return Fail(Error("blockdev-getsize64 " + device + ": not scripted"));
  }
  Result<std::string> PartType(const std::string& device) override {
    RETURN_IF_ERROR(Record("part-get-parttype", device));
    if (!part_types.count(device)) {
      return Fail(Error("part-get-parttype " + device + ": not scripted"));
    }
    return part_types[device];
  }
  Result<std::string> PartGetGptType(const std::string& device,
                                     int partnum) override {
    // "/dev/sda" and 1 make "/dev/sda1", which is the key in `gpt_types`, in FailOn and in the
    // recorded line.
    const std::string part = device + std::to_string(partnum);
    RETURN_IF_ERROR(Record("part-get-gpt-type", part));
    if (!gpt_types.count(part)) {
      return Fail(Error("part-get-gpt-type " + part + ": not scripted"));
    }
    return gpt_types[part];
  }
  Status PartExpandGpt(const std::string& device) override {
    return Error("part-expand-gpt " + device + ": not scripted");
  }
  Status Ntfsfix(const std::string& device) override {
    return Error("ntfsfix " + device + ": not scripted");
  }
  Status GrubInstall(const std::string& root, const std::string& device,
                     std::chrono::seconds limit) override {
    RETURN_IF_ERROR(Record("grub-install", root + " " + device));
    limits.push_back(limit);
    auto it = programs_.find("grub-install@appliance");
    if (it == programs_.end()) {
      return Error("grub-install " + device + ": not scripted");
    }
    // The program gets just the root and the device, with no program name in front. Its output is
    // dropped, since this call returns only a Status.
    Result<std::string> r = it->second(*this, {root, device});
    if (!r) return r.error();
    return Ok();
  }
  Result<std::string> PreadDevice(const std::string& device, size_t count,
                                  int64_t offset) override {
    RETURN_IF_ERROR(Record("pread-device", device));
    std::string& bytes = devices_[device];
    // A read at or past the end gives an empty string, and one that crosses the end gives what is
    // there. A device not yet written is empty.
    if (static_cast<size_t>(offset) >= bytes.size()) return std::string();
    return bytes.substr(static_cast<size_t>(offset), count);
  }
  Status PwriteDevice(const std::string& device, std::string_view data,
                      int64_t offset) override {
    RETURN_IF_ERROR(Record("pwrite-device", device));
    std::string& bytes = devices_[device];
    const size_t end = static_cast<size_t>(offset) + data.size();
    // The gap before the offset is filled with zeros: 4 bytes written at offset 8 of an empty
    // device make it 12 bytes long.
    if (bytes.size() < end) bytes.resize(end, '\0');
    bytes.replace(static_cast<size_t>(offset), data.size(), data);
    return Ok();
  }
  Status Shutdown() override {
    RETURN_IF_ERROR(Record("shutdown", ""));
    mounts.clear();
    shut_down = true;
    return Ok();
  }
  // Only sets the flag: the mounts stay and later calls still work.
  void Kill() override { killed = true; }

  bool shut_down = false;
  bool killed = false;

  // --- Path helpers (public for scripted programs) ---
  static std::string Parent(const std::string& path) {
    size_t slash = path.rfind('/');
    // The root is its own parent, which keeps ".." at the root and lets Ancestors end, for a path
    // without a slash too.
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
  }

 private:
  static std::vector<std::string> Ancestors(const std::string& path) {
    std::vector<std::string> out;
    // Collected from the bottom up, then reversed: "/boot/grub2/grub.cfg" gives "/boot",
    // "/boot/grub2".
    for (std::string p = Parent(path); p != "/"; p = Parent(p))
      out.push_back(p);
    std::reverse(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      std::string part = path.substr(start, slash - start);
      // Empty parts and "." are dropped, so "/boot//grub2/./x" and "/boot/grub2/x/" both come out
      // in the plain form the map's keys have.
      if (!part.empty() && part != ".") out.push_back(part);
      start = slash + 1;
    }
    return out;
  }
  static std::string Join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
  }

  // `path` with every link followed inside the tree (the last one too when
  // `follow_last`); nullopt when a component is missing or a loop is met.
  std::optional<std::string> Walk(const std::string& path, bool follow_last,
                                  bool allow_missing_last) const {
    std::vector<std::string> todo = Split(path);
    std::reverse(todo.begin(), todo.end());
    std::string cur = "/";
    int hops = 0;
    while (!todo.empty()) {
      std::string part = todo.back();
      todo.pop_back();
      if (part == "..") {
        cur = Parent(cur);
        continue;
      }
      std::string next = Join(cur, part);
      auto it = tree_.find(next);
      const bool last = todo.empty();
      if (it == tree_.end()) {
        // `next` is a path whose directory exists and whose last name does not: the place where a
        // new entry would go.
        if (last && allow_missing_last) return next;
        return std::nullopt;
      }
      if (it->second.kind == Node::kLink && (!last || follow_last)) {
        // The count is for the whole walk. A link to itself would otherwise go round for ever; the
        // 41st link followed gives nullopt.
        if (++hops > 40) return std::nullopt;
        std::vector<std::string> target = Split(it->second.content);
        // A relative target goes on from the link's directory, since `cur` has not moved:
        // "/etc/grub2.cfg" to "../boot/grub2/grub.cfg" goes from "/etc" up to "/" and down into
        // "/boot".
        if (it->second.content.starts_with("/")) cur = "/";
        for (auto t = target.rbegin(); t != target.rend(); ++t) {
          todo.push_back(*t);
        }
        continue;
      }
      // A file in the middle of a path ends the walk, as ENOTDIR would.
      if (!last && it->second.kind != Node::kDir) return std::nullopt;
      cur = next;
    }
    return cur;
  }
  std::optional<std::string> Resolve(const std::string& path) const {
    return Walk(path, true, false);
  }
  // The entry itself (a last link not followed), present or not.
  std::optional<std::string> ResolveParent(const std::string& path) const {
    return Walk(path, false, true);
  }
  // Where a write to `path` lands: through a last link too.
  std::optional<std::string> ResolveForCreate(const std::string& path) const {
    auto p = ResolveParent(path);
    if (!p) return std::nullopt;
    auto it = tree_.find(*p);
    if (it != tree_.end() && it->second.kind == Node::kLink) {
      // Walked again from the start with the last link followed; a missing target is allowed, so a
      // write can create it.
      return Walk(path, true, true);
    }
    return p;
  }
  void EraseTree(const std::string& path) {
    for (auto it = tree_.begin(); it != tree_.end();) {
      // The slash in the prefix keeps siblings apart: erasing "/boot" must not take "/boot2".
      if (it->first == path || it->first.starts_with(path + "/")) {
        it = tree_.erase(it);
      } else {
        ++it;
      }
    }
  }
  void MoveTree(const std::string& from, const std::string& to) {
    // The entries are gathered first because the loop cannot change the map it walks. Both ends
    // are then erased, so nothing of an old destination stays among the moved entries.
    std::map<std::string, Node> moved;
    for (const auto& [p, n] : tree_) {
      if (p == from) moved[to] = n;
      if (p.starts_with(from + "/")) moved[to + p.substr(from.size())] = n;
    }
    EraseTree(from);
    EraseTree(to);
    for (auto& [p, n] : moved) tree_[p] = std::move(n);
  }
  Status Record(const std::string& op, const std::string& subject) {
    // Logged before the failures are looked at, so a call that fails by injection still shows in
    // `calls`.
    calls.push_back(subject.empty() ? op : op + " " + subject);
    // A failure is keyed by the operation and its first subject.
    std::string key = op + " " + subject.substr(0, subject.find(' '));
    auto it = failures_.find(key);
    // For "mount" on "/dev/sda1 /" the key "mount /dev/sda1" is tried first, then "mount /dev/sda1
    // /". If both are set, the shorter one gives the text.
    if (it == failures_.end()) it = failures_.find(op + " " + subject);
    if (it != failures_.end())
      return Error(op + " " + subject + ": " + it->second);
    return Ok();
  }

  // The keys are absolute, without a trailing slash, "." or "..". Paths from Walk have this form;
  // the Add methods store what the test passes.
  std::map<std::string, Node> tree_;
  std::map<std::string, Program> programs_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, std::string> devices_;
};

}  // namespace kestrova::convert::testing
