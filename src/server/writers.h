// The response writers, one per response type, all built on WriteResponse.
// Stateless; safe from any thread.
#pragma once

#include <optional>

#include "common/stream.h"
#include "log/logger.h"
#include "server/dispatch.h"
#include "wire/codes.h"
#include "wire/records.h"

namespace kestrova::server {

using OptError = std::optional<Error>;

// The writers share one parameter shape so that MakeRoute can pair any of them with its handler.
// The record comes by value because the writer moves it onwards, so a caller that no longer needs
// it should pass it with std::move. An empty err means that the handler succeeded. Nothing is
// returned, so the caller cannot learn from the call whether the write worked.
void writeGetTransportInfoResponse(Writer& conn, wire::GetTransportInfoResponse resp,
                                   const OptError& err, const log::Logger& logger);
void writeGetTransportHostInfoResponse(Writer& conn, wire::GetHostInfoResponse resp,
                                       const OptError& err, const log::Logger& logger);
// Besides answering, this one and the host info writer can log every volume in the record, so
// their log output grows with the answer.
void writeListTransportVMResponse(Writer& conn, wire::ListVMResponse resp, const OptError& err,
                                  const log::Logger& logger);
void writeGetTransportFreeAttachNumResponse(Writer& conn, wire::GetTransportFreeAttachNumResponse resp,
                                            const OptError& err, const log::Logger& logger);
void writeSetupTaskTransportResponse(Writer& conn, wire::SetupTaskTransportResponse resp,
                                     const OptError& err, const log::Logger& logger);
void writeCreateTransportSnapshotResponse(Writer& conn, wire::CreateTransportSnapshotResponse resp,
                                          const OptError& err, const log::Logger& logger);
void writeAskTransportV2VResponse(Writer& conn, wire::AskTransportV2VResponse resp,
                                  const OptError& err, const log::Logger& logger);
void writeRemoveTaskTransportResponse(Writer& conn, wire::RemoveTaskTransportResponse resp,
                                      const OptError& err, const log::Logger& logger);
// Serves two request codes, push data and push boot data.
void writePushDataResponse(Writer& conn, wire::PushDataResponse resp, const OptError& err,
                           const log::Logger& logger);
void writePushMsgResponse(Writer& conn, wire::PushMsgResponse resp, const OptError& err,
                          const log::Logger& logger);

}  // namespace kestrova::server
