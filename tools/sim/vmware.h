// VmwareConnector: the simulated agentless connector that serves VMware
// sources next to the transport. Canned answers: one host description for
// GetHostInfo (14 -> 15), a list of two virtual machines for ListVM
// (16 -> 17), and success for snapshot (18 -> 19) and removal (20 -> 21)
// commands, which it records but does not act on.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "sim/server.h"
#include "wire/records.h"

namespace kestrova::sim {

class VmwareConnector {
 public:
  static Result<std::unique_ptr<VmwareConnector>> Start(
      const std::string& pem, const std::string& host = "127.0.0.1",
      const std::string& port = "0");
  ~VmwareConnector();

  std::string Addr() const { return server_->Addr(); }
  std::string Port() const { return server_->Port(); }

  // Request types received, in order.
  std::vector<uint8_t> Received() const;

 private:
  VmwareConnector() = default;
  std::optional<Frame> Handle(uint8_t type, std::string_view value);

  std::unique_ptr<PeerServer> server_;
  mutable std::mutex mu_;
  std::vector<uint8_t> received_;  // guarded by mu_
};

// The canned answers.
wire::GetHostInfoResponse VmwareHostInfo(const std::string& vm_name);
wire::ListVMResponse VmwareVMList();

}  // namespace kestrova::sim
