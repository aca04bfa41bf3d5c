// FakeAppliance: an in-memory Appliance for unit tests of the conversion
// steps. Each device holds a small file tree (files, directories, symbolic
// links) with a file-system type and UUID; Mount attaches a device's tree at
// a guest path, and paths resolve through the mounts and the guest's links
// the way the appliance resolves them (an absolute link restarts at the
// guest's root, never anywhere else). Guest programs (Command) answer from a
// script, and every call is recorded as one line.
//
// Header-only; for tests. Not thread-safe except Kill.
#pragma once

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "convert/appliance/appliance.h"

namespace kestrova::convert::testing {

class FakeAppliance : public Appliance {
 public:
  struct Node {
    enum Kind { kFile, kDir, kLink } kind = kFile;
    std::string data;  // file content or link target
    int mode = 0644;
  };
  struct Device {
    std::string type;  // "" when it holds no file system
    std::string uuid;
    std::map<std::string, Node> tree;  // "/a/b" -> node; "/" is implicit
    std::string raw;                   // bytes for Pread/PwriteDevice
  };
  struct CommandAnswer {
    std::string output{};
    std::optional<std::string> error{};  // the call fails with this text
  };

  // --- Set-up (before the code under test runs) ---
  // A device with a file system (`type` "" for none).
  Device& AddDevice(const std::string& device, const std::string& type = "",
                    const std::string& uuid = "") {
    Device& d = devices_[device];
    d.type = type;
    d.uuid = uuid;
    return d;
  }
  // Writes a file (parents made) into `device`'s tree.
  void PutFile(const std::string& device, const std::string& path,
               const std::string& content, int mode = 0644) {
    MakeParents(devices_[device], path);
    devices_[device].tree[path] = Node{Node::kFile, content, mode};
  }
  void PutDir(const std::string& device, const std::string& path) {
    MakeParents(devices_[device], path);
    devices_[device].tree[path] = Node{Node::kDir, "", 0755};
  }
  void PutLink(const std::string& device, const std::string& path,
               const std::string& target) {
    MakeParents(devices_[device], path);
    devices_[device].tree[path] = Node{Node::kLink, target, 0777};
  }
  // Answers for guest programs whose argv, joined by ' ', starts with
  // `prefix`; consumed in order, the last one repeats.
  void ScriptCommand(const std::string& prefix,
                     std::vector<CommandAnswer> answers) {
    commands_[prefix] = {std::move(answers), 0};
  }
  // Makes the next calls of `op` (the first word of its recorded line)
  // fail with `text`.
  void FailOp(const std::string& op, const std::string& text) {
    fail_[op] = text;
  }

  // --- Inspection ---
  const std::vector<std::string>& calls() const { return calls_; }
  Device& device(const std::string& name) { return devices_[name]; }
  // The content of `path` in `device`'s tree; nullopt when no such file.
  std::optional<std::string> FileOn(const std::string& device,
                                    const std::string& path) {
    auto& tree = devices_[device].tree;
    auto it = tree.find(path);
    if (it == tree.end() || it->second.kind != Node::kFile) return std::nullopt;
    return it->second.data;
  }
  bool killed() const { return killed_.load(); }
  bool shut_down() const { return shut_down_; }
  // Mount points in mount order.
  std::vector<std::string> mounted() const {
    std::vector<std::string> out;
    for (const auto& [point, dev] : mounts_) out.push_back(point);
    return out;
  }

  // --- Appliance ---
  std::string Drive(size_t index) const override {
    return std::string("/dev/sd") + static_cast<char>('a' + index);
  }
  Result<std::vector<std::string>> Partitions() override {
    RETURN_IF_ERROR(Op("partitions"));
    std::vector<std::string> out;
    for (const auto& [name, d] : devices_) {
      if (!name.empty() && name.back() >= '0' && name.back() <= '9') {
        out.push_back(name);
      }
    }
    return out;
  }
  Result<std::string> VfsType(const std::string& device) override {
    RETURN_IF_ERROR(Op("vfs-type " + device));
    auto it = devices_.find(device);
    if (it == devices_.end()) return Fail(Error("vfs-type " + device + ": no such device"));
    return it->second.type;
  }
  Result<std::string> VfsUuid(const std::string& device) override {
    RETURN_IF_ERROR(Op("vfs-uuid " + device));
    auto it = devices_.find(device);
    if (it == devices_.end()) return Fail(Error("vfs-uuid " + device + ": no such device"));
    return it->second.uuid;
  }
  Status Mount(const std::string& device,
               const std::string& mountpoint) override {
    RETURN_IF_ERROR(Op("mount " + device + " " + mountpoint));
    auto it = devices_.find(device);
    if (it == devices_.end() || it->second.type.empty()) {
      return Error("mount " + device + " on " + mountpoint +
                   ": wrong fs type, bad option, bad superblock");
    }
    if (mountpoint != "/") {
      auto dir = Resolve(mountpoint, true);
      if (!dir || dir->node == nullptr || dir->node->kind != Node::kDir) {
        return Error("mount " + device + " on " + mountpoint +
                     ": mount point does not exist");
      }
    }
    mounts_.emplace_back(mountpoint, device);
    return Ok();
  }
  Status UmountAll() override {
    RETURN_IF_ERROR(Op("umount-all"));
    mounts_.clear();
    return Ok();
  }
  Result<std::string> ReadFile(const std::string& path) override {
    RETURN_IF_ERROR(Op("read " + path));
    auto r = Resolve(path, true);
    if (!r || r->node == nullptr) return Fail(NoEntry("read", path));
    if (r->node->kind != Node::kFile) {
      return Fail(Error("read " + path + ": Is a directory"));
    }
    return r->node->data;
  }
  Status WriteFile(const std::string& path, std::string_view content) override {
    RETURN_IF_ERROR(Op("write " + path));
    // An existing file keeps its mode, as with open(O_TRUNC).
    auto r = Resolve(path, true);
    const int mode = r && r->node != nullptr && r->node->kind == Node::kFile
                         ? r->node->mode
                         : 0644;
    return Put("write", path, Node{Node::kFile, std::string(content), mode});
  }
  Result<bool> Exists(const std::string& path) override {
    RETURN_IF_ERROR(Op("exists " + path));
    auto r = Resolve(path, true);
    return r.has_value() && r->node != nullptr;
  }
  Result<bool> IsDir(const std::string& path) override {
    RETURN_IF_ERROR(Op("is-dir " + path));
    auto r = Resolve(path, true);
    return r.has_value() && r->node != nullptr && r->node->kind == Node::kDir;
  }
  Result<bool> IsFile(const std::string& path) override {
    RETURN_IF_ERROR(Op("is-file " + path));
    auto r = Resolve(path, true);
    return r.has_value() && r->node != nullptr && r->node->kind == Node::kFile;
  }
  Result<bool> IsSymlink(const std::string& path) override {
    RETURN_IF_ERROR(Op("is-symlink " + path));
    auto r = Resolve(path, false);
    return r.has_value() && r->node != nullptr && r->node->kind == Node::kLink;
  }
  Result<std::vector<std::string>> List(const std::string& path) override {
    RETURN_IF_ERROR(Op("ls " + path));
    auto r = Resolve(path, true);
    if (!r || r->node == nullptr) return Fail(NoEntry("ls", path));
    std::vector<std::string> out;
    const std::string prefix = r->path == "/" ? "/" : r->path + "/";
    for (const auto& [p, n] : r->dev->tree) {
      if (p.size() > prefix.size() && p.starts_with(prefix) &&
          p.find('/', prefix.size()) == std::string::npos) {
        out.push_back(p.substr(prefix.size()));
      }
    }
    return out;
  }
  Status MkdirP(const std::string& path) override {
    RETURN_IF_ERROR(Op("mkdir-p " + path));
    std::string so_far;
    for (const std::string& part : Split(path)) {
      so_far += "/" + part;
      auto r = Resolve(so_far, true);
      if (r && r->node != nullptr) {
        if (r->node->kind != Node::kDir) {
          return Error("mkdir -p " + path + ": Not a directory");
        }
        continue;
      }
      RETURN_IF_ERROR(Put("mkdir -p", so_far, Node{Node::kDir, "", 0755}));
    }
    return Ok();
  }
  Status Rename(const std::string& from, const std::string& to) override {
    RETURN_IF_ERROR(Op("mv " + from + " " + to));
    auto src = Resolve(from, false);
    if (!src || src->node == nullptr) return NoEntry("mv", from);
    Node node = *src->node;
    // Like rename(2): a link at `to` is replaced, not followed.
    RETURN_IF_ERROR(Put("mv", to, node, /*follow_last=*/false));
    src = Resolve(from, false);
    if (src && src->node != nullptr) src->dev->tree.erase(src->path);
    return Ok();
  }
  Status Copy(const std::string& from, const std::string& to) override {
    RETURN_IF_ERROR(Op("cp " + from + " " + to));
    auto src = Resolve(from, true);
    if (!src || src->node == nullptr) return NoEntry("cp", from);
    return Put("cp", to, *src->node);
  }
  // A file's bytes only: the copy gets the default mode.
  Status CopyContent(const std::string& from, const std::string& to) override {
    RETURN_IF_ERROR(Op("cp-content " + from + " " + to));
    auto src = Resolve(from, true);
    if (!src || src->node == nullptr || src->node->kind != Node::kFile) {
      return NoEntry("cp", from);
    }
    return Put("cp", to, Node{Node::kFile, src->node->data, 0644});
  }
  Status RemoveAll(const std::string& path) override {
    RETURN_IF_ERROR(Op("rm-rf " + path));
    auto r = Resolve(path, false);
    if (!r || r->node == nullptr) return Ok();
    auto& tree = r->dev->tree;
    for (auto it = tree.begin(); it != tree.end();) {
      if (it->first == r->path || it->first.starts_with(r->path + "/")) {
        it = tree.erase(it);
      } else {
        ++it;
      }
    }
    return Ok();
  }
  Status Symlink(const std::string& target,
                 const std::string& linkname) override {
    RETURN_IF_ERROR(Op("ln-s " + target + " " + linkname));
    auto r = Resolve(linkname, false);
    if (r && r->node != nullptr) return Error("ln -s " + linkname + ": File exists");
    return Put("ln -s", linkname, Node{Node::kLink, target, 0777});
  }
  Status Chmod(int mode, const std::string& path) override {
    RETURN_IF_ERROR(Op("chmod " + std::to_string(mode) + " " + path));
    auto r = Resolve(path, true);
    if (!r || r->node == nullptr) return NoEntry("chmod", path);
    r->node->mode = mode;
    return Ok();
  }
  Status Upload(const std::string& host_path,
                const std::string& path) override {
    RETURN_IF_ERROR(Op("upload " + host_path + " " + path));
    auto it = uploads_.find(host_path);
    std::string content = it == uploads_.end() ? "" : it->second;
    if (auto dev = devices_.find(path); dev != devices_.end()) {
      std::string& raw = dev->second.raw;
      if (raw.size() < content.size()) raw.resize(content.size(), '\0');
      raw.replace(0, content.size(), content);
      return Ok();
    }
    return Put("upload", path, Node{Node::kFile, content, 0644});
  }
  Status Download(const std::string& path,
                  const std::string& host_path) override {
    RETURN_IF_ERROR(Op("download " + path + " " + host_path));
    auto r = Resolve(path, true);
    if (!r || r->node == nullptr || r->node->kind != Node::kFile) {
      return NoEntry("download", path);
    }
    downloads_[host_path] = r->node->data;
    std::ofstream(host_path, std::ios::binary) << r->node->data;
    return Ok();
  }
  // What Download wrote to `host_path` (also written to that file).
  std::optional<std::string> Downloaded(const std::string& host_path) const {
    auto it = downloads_.find(host_path);
    if (it == downloads_.end()) return std::nullopt;
    return it->second;
  }
  // The content Upload copies for `host_path` (tests name what the host
  // file would hold; the fake reads no host file).
  void SetUploadContent(const std::string& host_path, std::string content) {
    uploads_[host_path] = std::move(content);
  }
  Result<std::string> Command(const std::vector<std::string>& argv,
                              std::chrono::seconds limit) override {
    std::string line;
    for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
    RETURN_IF_ERROR(Op("command " + line));
    (void)limit;
    for (auto& [prefix, script] : commands_) {
      if (!line.starts_with(prefix) || script.first.empty()) continue;
      const CommandAnswer& a =
          script.first[std::min(script.second, script.first.size() - 1)];
      ++script.second;
      if (a.error) return Fail(Error(*a.error));
      return a.output;
    }
    return std::string();
  }
  // Recorded as "grub-install <root> <device>"; fails as FailOp or a
  // scripted Command answer for that line says.
  Status GrubInstall(const std::string& root, const std::string& device,
                     std::chrono::seconds limit) override {
    const std::string line = "grub-install " + root + " " + device;
    RETURN_IF_ERROR(Op(line));
    (void)limit;
    for (auto& [prefix, script] : commands_) {
      if (!line.starts_with(prefix) || script.first.empty()) continue;
      const CommandAnswer& a =
          script.first[std::min(script.second, script.first.size() - 1)];
      ++script.second;
      if (a.error) return Error(*a.error);
      return Ok();
    }
    return Ok();
  }
  Result<std::string> PreadDevice(const std::string& device, size_t count,
                                  int64_t offset) override {
    RETURN_IF_ERROR(Op("pread-device " + device));
    const std::string& raw = devices_[device].raw;
    const size_t off = static_cast<size_t>(offset);
    if (off >= raw.size()) return std::string();
    return raw.substr(off, count);
  }
  Status PwriteDevice(const std::string& device, std::string_view data,
                      int64_t offset) override {
    RETURN_IF_ERROR(Op("pwrite-device " + device + " " +
                       std::to_string(offset) + " " +
                       std::to_string(data.size())));
    std::string& raw = devices_[device].raw;
    const size_t off = static_cast<size_t>(offset);
    if (raw.size() < off + data.size()) raw.resize(off + data.size(), '\0');
    raw.replace(off, data.size(), data);
    return Ok();
  }
  Status Shutdown() override {
    RETURN_IF_ERROR(Op("shutdown"));
    mounts_.clear();
    shut_down_ = true;
    return Ok();
  }
  void Kill() override { killed_.store(true); }

 private:
  struct Resolved {
    Device* dev = nullptr;
    std::string path;     // path inside dev's tree
    Node* node = nullptr;  // nullptr: does not exist (parent does)
  };

  static std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      if (j > i) out.push_back(path.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }
  static void MakeParents(Device& d, const std::string& path) {
    std::string so_far;
    auto parts = Split(path);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      so_far += "/" + parts[i];
      d.tree.try_emplace(so_far, Node{Node::kDir, "", 0755});
    }
  }
  // The device and in-device path of the guest path `guest` (already free
  // of links), through the deepest mount.
  std::optional<std::pair<Device*, std::string>> Locate(
      const std::string& guest) {
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& m : mounts_) {
      const std::string& p = m.first;
      if (guest == p || p == "/" || guest.starts_with(p + "/")) {
        if (best == nullptr || p.size() >= best->first.size()) best = &m;
      }
    }
    if (best == nullptr) return std::nullopt;
    std::string rest = best->first == "/" ? guest : guest.substr(best->first.size());
    if (rest.empty()) rest = "/";
    return std::make_pair(&devices_[best->second], rest);
  }
  // Walks `path` component by component, following links inside the guest
  // (all but the last one unless `follow_last`).
  std::optional<Resolved> Resolve(const std::string& path, bool follow_last) {
    std::vector<std::string> todo = Split(path);
    std::reverse(todo.begin(), todo.end());
    std::vector<std::string> done;
    int links = 0;
    while (!todo.empty()) {
      std::string part = todo.back();
      todo.pop_back();
      if (part == ".") continue;
      if (part == "..") {
        if (!done.empty()) done.pop_back();
        continue;
      }
      done.push_back(part);
      std::string guest;
      for (const auto& d : done) guest += "/" + d;
      auto loc = Locate(guest);
      if (!loc) return std::nullopt;
      if (loc->second == "/") continue;  // the root of a mounted device
      auto& tree = loc->first->tree;
      auto it = tree.find(loc->second);
      if (it == tree.end()) {
        if (!todo.empty()) return std::nullopt;  // a missing directory
        return Resolved{loc->first, loc->second, nullptr};
      }
      if (it->second.kind == Node::kLink && (follow_last || !todo.empty())) {
        if (++links > 40) return std::nullopt;
        done.pop_back();
        const std::string& target = it->second.data;
        if (target.starts_with("/")) done.clear();
        auto parts = Split(target);
        for (auto p = parts.rbegin(); p != parts.rend(); ++p) todo.push_back(*p);
      }
    }
    std::string guest;
    for (const auto& d : done) guest += "/" + d;
    if (guest.empty()) guest = "/";
    auto loc = Locate(guest);
    if (!loc) return std::nullopt;
    auto& tree = loc->first->tree;
    if (loc->second == "/") {
      static Node root{Node::kDir, "", 0755};
      return Resolved{loc->first, "/", &root};
    }
    auto it = tree.find(loc->second);
    return Resolved{loc->first, loc->second,
                    it == tree.end() ? nullptr : &it->second};
  }
  // Creates or replaces the entry at `path` with `node`; the parent
  // directory must exist. A link at `path` is followed, unless `node` is a
  // link or `follow_last` is false.
  Status Put(const std::string& op, const std::string& path, Node node,
             std::optional<bool> follow_last = std::nullopt) {
    auto r = Resolve(path, follow_last.value_or(node.kind != Node::kLink));
    if (!r) return NoEntry(op, path);
    if (r->node != nullptr && r->node->kind == Node::kDir &&
        node.kind != Node::kDir) {
      return Error(op + " " + path + ": Is a directory");
    }
    r->dev->tree[r->path] = std::move(node);
    return Ok();
  }
  Status Op(const std::string& line) {
    calls_.push_back(line);
    const std::string op = line.substr(0, line.find(' '));
    auto it = fail_.find(op);
    if (it != fail_.end()) return Error(it->second);
    if (killed_.load()) return Error(op + ": the appliance was stopped");
    return Ok();
  }
  static Error NoEntry(const std::string& op, const std::string& path) {
    return Error(op + " " + path + ": No such file or directory",
                 std::make_error_code(std::errc::no_such_file_or_directory));
  }

  std::map<std::string, Device> devices_;
  std::vector<std::pair<std::string, std::string>> mounts_;  // point, device
  std::map<std::string, std::pair<std::vector<CommandAnswer>, size_t>>
      commands_;
  std::map<std::string, std::string> fail_;
  std::map<std::string, std::string> uploads_;
  std::map<std::string, std::string> downloads_;
  std::vector<std::string> calls_;
  std::atomic<bool> killed_{false};
  bool shut_down_ = false;

 public:
  // What DeviceSize answers for `device` (without it: its raw bytes).
  void SetDeviceSize(const std::string& device, int64_t bytes) {
    sizes_[device] = bytes;
  }
  // The partition table type PartType answers for `device` (without it:
  // "unrecognised disk label").
  void SetPartType(const std::string& device, const std::string& type) {
    part_types_[device] = type;
  }

  Result<int64_t> DeviceSize(const std::string& device) override {
    RETURN_IF_ERROR(Op("blockdev-getsize64 " + device));
    if (auto it = sizes_.find(device); it != sizes_.end()) return it->second;
    auto it = devices_.find(device);
    if (it == devices_.end()) {
      return Fail(NoEntry("blockdev-getsize64", device));
    }
    return static_cast<int64_t>(it->second.raw.size());
  }
  Result<std::string> PartType(const std::string& device) override {
    RETURN_IF_ERROR(Op("part-get-parttype " + device));
    auto it = part_types_.find(device);
    if (it == part_types_.end()) {
      return Fail(
          Error("part-get-parttype " + device + ": unrecognised disk label"));
    }
    return it->second;
  }
  // The GPT type PartGetGptType answers for partition `partnum` of
  // `device` (without it: an error, as on a drive without a GPT).
  void SetGptType(const std::string& device, int partnum,
                  const std::string& type) {
    gpt_types_[device + " " + std::to_string(partnum)] = type;
  }
  Result<std::string> PartGetGptType(const std::string& device,
                                     int partnum) override {
    const std::string subject = device + " " + std::to_string(partnum);
    RETURN_IF_ERROR(Op("part-get-gpt-type " + subject));
    auto it = gpt_types_.find(subject);
    if (it == gpt_types_.end()) {
      return Fail(Error("part-get-gpt-type " + subject + ": not a GPT"));
    }
    return it->second;
  }
  Status PartExpandGpt(const std::string& device) override {
    return Op("part-expand-gpt " + device);
  }
  Status Ntfsfix(const std::string& device) override {
    return Op("ntfsfix " + device);
  }

 private:
  std::map<std::string, int64_t> sizes_;
  std::map<std::string, std::string> part_types_;
  std::map<std::string, std::string> gpt_types_;
};

}  // namespace kestrova::convert::testing
