/*
 * Sends the typed answer of each request by passing it to the shared WriteResponse template with a
 * constant spec for that response type. The specs hold what differs between responses: the wire
 * code, the log level and the message texts. The host info and VM list writers also pass a
 * callback that logs the contents of the record. No function keeps state between calls, so
 * connection threads can use them at the same time.
 */
#include "server/writers.h"

namespace kestrova::server {
namespace {

using log::F;
using log::Level;

// The specs are initialised by position, so their values must follow the field order of
// WriterSpec. The three texts at the end share one type, and swapping two of them would still
// compile while putting the wrong message in the log.
constexpr WriterSpec kTransportInfo{wire::kGetTransportInfoResponse, 1, false, Level::kInfo,
                                    "GetTransportInfoResponse err",
                                    "error marshalling trans info response",
                                    "write transport info response error"};
// The wire code and the record are named GetHostInfoResponse, without the "Transport" that the
// request code and the log texts carry.
constexpr WriterSpec kTransportHostInfo{wire::kGetHostInfoResponse, 1, false, Level::kInfo,
                                        "GetTransportHostInfoResponse err",
                                        "error marshalling trans host info response",
                                        "write transport host info response error"};
constexpr WriterSpec kListTransportVM{wire::kListTransportVMResponse, 1, false, Level::kInfo,
                                      "ListTransportVMResponse err",
                                      "error marshalling list transport vm response",
                                      "write list transport vm response error"};
constexpr WriterSpec kFreeAttachNum{wire::kGetTransportFreeAttachNumResponse, 1, false, Level::kInfo,
                                    "GetTransportFreeAttachNumResponse err",
                                    "error marshalling get tran free attach num response",
                                    "write get transport free attach num response error"};
constexpr WriterSpec kSetupTask{wire::kSetupTaskTransportResponse, 1, false, Level::kInfo,
                                "SetupTaskTransportResponse err",
                                "error marshalling setup task tran response",
                                "write setup task transport response error"};
constexpr WriterSpec kCreateSnapshot{wire::kCreateTransportSnapshotResponse, 1, false, Level::kInfo,
                                     "CreateTransportResponse err",
                                     "error marshalling create snapshot trans response",
                                     "write create snapshot transport response error"};
constexpr WriterSpec kAskV2V{wire::kAskTransportV2VResponse, 1, false, Level::kInfo,
                             "AskTransportV2VResponse err", "error marshalling ask v2v response",
                             "write ask v2v response error"};
constexpr WriterSpec kRemoveTask{wire::kRemoveTaskTransportResponse, 1, false, Level::kInfo,
                                 "RemoveTaskTransportResponse err",
                                 "error marshalling remove task response",
                                 "write remove task response error"};
// The only spec with level kError; the others use kInfo. It serves both push routes, so a change
// here affects boot data as well.
constexpr WriterSpec kPushData{wire::kPushDataResponse, 1, true, Level::kError,
                               "PushDataResponse err", "error marshalling push data response",
                               "write push data response error"};
// The only spec whose second value is 100 instead of 1. It shares the true flag with kPushData.
constexpr WriterSpec kPushMsg{wire::kPushMsgResponse, 100, true, Level::kInfo, "PushMsgResponse err",
                              "error marshalling push msg response", "write push msg response error"};

}  // namespace

// The plain form, used wherever no contents are logged. The record and the handler's optional
// error go on together in one call, so this layer does not choose between them.
void writeGetTransportInfoResponse(Writer& conn, wire::GetTransportInfoResponse resp,
                                   const OptError& err, const log::Logger& logger) {
  WriteResponse(conn, std::move(resp), err, kTransportInfo, logger);
}

// The callback captures nothing and reads the record through its own parameter. It must not use
// resp, which has been moved from by the time the callback can run.
void writeGetTransportHostInfoResponse(Writer& conn, wire::GetHostInfoResponse resp,
                                       const OptError& err, const log::Logger& logger) {
  WriteResponse<wire::GetHostInfoResponse>(
      conn, std::move(resp), err, kTransportHostInfo, logger,
      [](const log::Logger& l, const wire::GetHostInfoResponse& r) {
        l.Info("GetTransportHostInfoResponse", F("HostName", r.HostName));
        // One entry per volume follows the HostName entry, all under the same message. A host with
        // three volumes gives four entries, and one without volumes gives just the first.
        for (const auto& v : r.VolumeInfos) {
          l.Info("GetTransportHostInfoResponse", F("Path", v.Path), F("Type", v.Type),
                 F("FileSystem", v.FileSystem), F("Capacity", v.Capacity), F("UseType", v.UseType),
                 F("MountPoint", v.MountPoint), F("MappedDevice", v.MappedDevice),
                 F("RootPartitionNum", v.RootPartitionNum),
                 F("BootPartitionNum", v.BootPartitionNum));
        }
      });
}

// Logs one entry per VM and one per volume: two VMs with three volumes each make 2 + 6 = 8
// entries, and an empty list makes none.
void writeListTransportVMResponse(Writer& conn, wire::ListVMResponse resp, const OptError& err,
                                  const log::Logger& logger) {
  WriteResponse<wire::ListVMResponse>(
      conn, std::move(resp), err, kListTransportVM, logger,
      [](const log::Logger& l, const wire::ListVMResponse& r) {
        for (const auto& vm : r.VMInfos) {
          l.Info("ListTransportVMResponse", F("VMName", vm.VMName));
          // These entries do not repeat the VM name. A reader has to match them to the VMName
          // entry before them, so the nesting order must stay.
          for (const auto& v : vm.VolumeInfos) {
            l.Info("ListTransportVMResponse", F("Path", v.Path), F("Capacity", v.Capacity),
                   F("UseType", v.UseType));
          }
        }
      });
}

void writeGetTransportFreeAttachNumResponse(Writer& conn, wire::GetTransportFreeAttachNumResponse resp,
                                            const OptError& err, const log::Logger& logger) {
  WriteResponse(conn, std::move(resp), err, kFreeAttachNum, logger);
}

void writeSetupTaskTransportResponse(Writer& conn, wire::SetupTaskTransportResponse resp,
                                     const OptError& err, const log::Logger& logger) {
  WriteResponse(conn, std::move(resp), err, kSetupTask, logger);
}

void writeCreateTransportSnapshotResponse(Writer& conn, wire::CreateTransportSnapshotResponse resp,
                                          const OptError& err, const log::Logger& logger) {
  WriteResponse(conn, std::move(resp), err, kCreateSnapshot, logger);
}

void writeAskTransportV2VResponse(Writer& conn, wire::AskTransportV2VResponse resp,
                                  const OptError& err, const log::Logger& logger) {
  WriteResponse(conn, std::move(resp), err, kAskV2V, logger);
}

void writeRemoveTaskTransportResponse(Writer& conn, wire::RemoveTaskTransportResponse resp,
                                      const OptError& err, const log::Logger& logger) {
  WriteResponse(conn, std::move(resp), err, kRemoveTask, logger);
}

// Registered for both push data and push boot data, which answer with the same record type.
void writePushDataResponse(Writer& conn, wire::PushDataResponse resp, const OptError& err,
                           const log::Logger& logger) {
  WriteResponse(conn, std::move(resp), err, kPushData, logger);
}

// Takes the same path as the plain writers; what sets it apart lies entirely in kPushMsg.
void writePushMsgResponse(Writer& conn, wire::PushMsgResponse resp, const OptError& err,
                          const log::Logger& logger) {
  WriteResponse(conn, std::move(resp), err, kPushMsg, logger);
}

}  // namespace kestrova::server
