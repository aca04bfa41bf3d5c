/*
 * Serves fixed answers to a few host and snapshot requests. Start wires a PeerServer callback to
 * Handle, which records the request type under a mutex and picks the answer by type. Reply decodes
 * the request and replaces the answer with an error if that fails, and Answer marshals the result
 * into a frame.
 */
#include "sim/vmware.h"

#include "wire/codes.h"

namespace kestrova::sim {

wire::GetHostInfoResponse VmwareHostInfo(const std::string& vm_name) {
  wire::GetHostInfoResponse r;
  r.Processors = 1;
  r.LogicProcessors = 2;
  r.PhysicalMemory = 2048;
  r.Manufacturer = "VMware, Inc.";
  r.OsName = "CentOS Linux 7 (Core)";
  r.HostType = "vmware";
  // Set before VMName, Uuid and the disk path, which derive from it; the fallback also keeps
  // back() off an empty string.
  r.HostName = vm_name.empty() ? "sim-vm-1" : vm_name;
  r.OsType = "linux";
  r.KernelVer = "3.10.0-1160.el7.x86_64";
  r.VMName = r.HostName;
  // The name's last character completes the value, so sim-vm-2 ends in 2.
  r.Uuid =
      "4211a1b2-0000-0000-0000-00000000000" + std::string(1, r.HostName.back());
  r.IP = "127.0.0.1";
  r.EsxiHost = "esxi-sim.local";
  r.NeedV2V = true;
  wire::VolumeInfo root;
  root.Path = "[datastore1] " + r.HostName + "/" + r.HostName + ".vmdk";
  root.Type = "disk";
  root.FileSystem = "xfs";
  // Widened before the shift, as 16 << 30 does not fit in a 32-bit int.
  root.Capacity = int64_t{16} << 30;
  root.UseType = "root";
  root.MountPoint = "/";
  root.FreeSpace = int64_t{10} << 30;
  r.VolumeInfos.push_back(root);
  return r;
}

wire::ListVMResponse VmwareVMList() {
  wire::ListVMResponse r;
  r.VMInfos = {VmwareHostInfo("sim-vm-1"), VmwareHostInfo("sim-vm-2")};
  return r;
}

namespace {

template <typename Resp>
std::optional<Frame> Answer(uint8_t type, const Resp& resp) {
  auto bytes = resp.Marshal();
  if (!bytes) return std::nullopt;
  return Frame{type, std::move(*bytes)};
}

// Decodes `value` as Req; an undecodable request is answered with ErrCode 1.
template <typename Req, typename Resp>
std::optional<Frame> Reply(uint8_t type, std::string_view value, Resp resp) {
  Req req;
  if (auto st = req.Unmarshal(value); !st) {
    // Starts from a blank answer so no canned field accompanies the error.
    resp = Resp{};
    resp.ErrCode = 1;
    resp.ErrMsg = st.error().text();
  }
  return Answer(type, resp);
}

}  // namespace

Result<std::unique_ptr<VmwareConnector>> VmwareConnector::Start(
    const std::string& pem, const std::string& host, const std::string& port) {
  ASSIGN_OR_RETURN(auto ctx, ServerContext(pem));
  std::unique_ptr<VmwareConnector> v(new VmwareConnector());
  // The callback keeps this pointer, which stays valid when the unique_ptr is moved to the caller.
  VmwareConnector* raw = v.get();
  v->server_ = std::make_unique<PeerServer>(
      ctx, [raw](uint8_t type, std::string_view value) {
        return raw->Handle(type, value);
      });
  RETURN_IF_ERROR(v->server_->Start(host, port));
  return v;
}

// Members are destroyed in reverse order, so `received_` and `mu_` go before `server_`; stopping
// first matters because the callback uses both.
VmwareConnector::~VmwareConnector() { server_->Stop(); }

std::vector<uint8_t> VmwareConnector::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::optional<Frame> VmwareConnector::Handle(uint8_t type,
                                             std::string_view value) {
  {
    // Recorded before the switch, so unsupported types are logged too.
    std::lock_guard lock(mu_);
    received_.push_back(type);
  }
  switch (type) {
    case wire::kGetHostInfoRequest: {
      wire::GetHostInfoRequest req;
      (void)req.Unmarshal(value);
      return Reply<wire::GetHostInfoRequest>(wire::kGetHostInfoResponse, value,
                                             VmwareHostInfo(req.VMName));
    }
    case wire::kListVMRequest:
      return Reply<wire::ListVMRequest>(wire::kListVMResponse, value,
                                        VmwareVMList());
    case wire::kCreateHostSnapshotRequest:
      return Reply<wire::CreateHostSnapshotRequest>(
          wire::kCreateHostSnapshotResponse, value,
          wire::CreateHostSnapshotResponse{});
    case wire::kRemoveTaskHostRequest:
      return Reply<wire::RemoveTaskHostRequest>(
          wire::kRemoveTaskHostResponse, value, wire::RemoveTaskHostResponse{});
    default:
      return std::nullopt;
  }
}

}  // namespace kestrova::sim
