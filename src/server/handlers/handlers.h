// The request handlers behind the dispatch table: the machine and source-host
// queries (codes 1, 3, 4) and the task control requests (codes 6, 8, 12, 25).
//
// Each handler decodes one request value, does its work through the shared
// Services (task registry, peer router, configuration) and returns the
// response and an optional error; the paired writer of writers.h turns the
// error into ErrCode/ErrMsg. Handlers never throw and never hold a task's
// Mutex while calling a peer.
//
// Thread-safety: any number of handlers may run at once on connection
// threads, also on the same task; they synchronise through the registry's
// lock and each task's Mutex.
#pragma once

#include <cstdint>

#include "platform/host_info.h"
#include "server/dispatch.h"
#include "server/services.h"
#include "wire/records.h"

namespace kestrova::server {

// --- Queries ---

// Code 1: this machine's processors, memory and OS name. On a failing host
// query returns the fields filled so far together with that query's error.
Outcome<wire::GetTransportInfoResponse> processGetTransportInfoRequest(
    const Services& services, const Request& req);
// The body of processGetTransportInfoRequest with the host facts injected:
// Processors = `processors`, then LogicProcessors, OsName and PhysicalMemory
// from `host`, stopping at the first failure; Manufacturer is always empty.
Outcome<wire::GetTransportInfoResponse> DescribeTransport(
    platform::HostInfo& host, int32_t processors);

// Code 3: relays the host description to the packer agent (Agent true, at
// HostAddr and packer-port) or to the local VMware connector. Returns the
// decode or call error, or the peer's answer with its own ErrCode.
Outcome<wire::GetHostInfoResponse> processGetTransportHostInfoRequest(
    const Services& services, const Request& req);

// Code 4: relays the VM listing to the local VMware connector. Returns the
// decode or call error, or the connector's answer with its own ErrCode.
Outcome<wire::ListVMResponse> processListTransportVMRequest(
    const Services& services, const Request& req);

// --- Task control ---

// Code 6 (needs the remote host): builds a task, maps and partitions its
// target disks, registers it and writes its task file. A task already
// registered under the ID is held (its lock taken) for the whole set-up.
// Fails with the decode error, a refused TaskID (see CheckTaskID), EBUSY when
// the registered task of that ID converts or writes ("task <id> is being
// converted: ...", "task <id> has data writes under way: ..."), or
// SetupVolumes' error, which includes overlapping volumes and target disks of
// another task or set-up (Registry::ClaimTargets); on failure the task is
// neither registered nor stored, and the refusals above partition nothing.
Outcome<wire::SetupTaskTransportResponse> processSetupTaskTransportRequest(
    const Services& services, const Request& req);

// Code 8 (needs the remote host): relays the snapshot command to the source
// side and starts a new transfer cycle; on a relay transport (TransportAddr
// set) with SnapshotTimes 0 it first creates the relay task, which is stored
// only once the source side accepted the snapshot and dropped again when it
// did not. Fails with the decode error, "no src volume paths recevied", the
// interface listing error, "Wrong TransportAddr" (TransportAddr is an
// interface address) or "Wrong TransportAddr: <addr> resolves to <ip>, where
// this transport listens (<listen>)" (it reaches this listener, see
// AddressOfSelf), a refused TaskID, GetTask's error, the source side's call
// error, or the source side's ErrMsg.
Outcome<wire::CreateTransportSnapshotResponse>
processCreateTransportSnapshotRequest(const Services& services,
                                      const Request& req);

// Code 25: a source-side message (codes 0 and 1), passed to the conductor
// and, for code 0 on a relay task, to the next transport; a snapshot report
// (code 0, ErrorCode 0) starts the cycle's progress. On failure returns the
// error, with ErrCode -1 in the response for an unknown task or a peer that
// answered non-zero (the writer makes every other failure 100).
Outcome<wire::PushMsgResponse> processPushMsgRequest(const Services& services,
                                                     const Request& req);

// Code 10: under the task's lock, starts the conversion run
// (Services::start_conversion) unless one is already running for the task,
// and answers success at once either way. Fails with the decode error or
// GetTask's error.
Outcome<wire::AskTransportV2VResponse> processAskTransportV2VRequest(
    const Services& services, const Request& req);

// Code 12: tells the source side to drop the task when a snapshot was
// requested through this transport, then unregisters the task and moves its
// file to deleted/. Fails with the decode error, GetTask's error, or the
// source side's call error or ErrMsg (the task is then kept).
Outcome<wire::RemoveTaskTransportResponse> processRemoveTaskTransportRequest(
    const Services& services, const Request& req);

}  // namespace kestrova::server
