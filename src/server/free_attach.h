// The free-attach-number query: how many more disks may be attached to this
// machine. Stateless; safe from any thread.
#pragma once

#include <string>
#include <utility>

#include "common/result.h"
#include "server/dispatch.h"
#include "server/services.h"
#include "wire/records.h"

namespace kestrova::server {

// Counts the entries of `sys_block` whose name contains "vd". On a listing
// failure returns the count so far together with the error.
std::pair<int, std::optional<Error>> GetAttachedBlockDeviceNum(const std::string& sys_block);

Outcome<wire::GetTransportFreeAttachNumResponse> processGetTransportFreeAttachNumRequest(
    const Services& services, const Request& req);

}  // namespace kestrova::server
