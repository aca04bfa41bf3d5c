// kestrova-sim: the peers of the transport service, simulated through the
// project's own wire and net libraries, for the demo, the end-to-end tests
// and the benchmarks.
//
//   kestrova-sim gencert <pem-file> [name...]     self-signed ECDSA certificate and key
//   kestrova-sim attach-num <addr> [-ca <pem>]     asks for the free attach number (code 27)
//   kestrova-sim raw <addr> <type> [-ca <pem>]     sends one frame with an empty value and
//                                                  prints the answer's code and length
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "net/selfsigned.h"
#include "net/tls.h"
#include "wire/codes.h"
#include "wire/frame.h"
#include "wire/records.h"

namespace kestrova::sim {
namespace {

int Usage() {
  std::fprintf(stderr,
               "usage:\n"
               "  kestrova-sim gencert <pem-file> [name...]\n"
               "  kestrova-sim attach-num <host:port> [-ca <pem>]\n");
  return 2;
}

std::string CaOption(std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-ca") {
      std::string v = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      return v;
    }
  }
  return "";
}

// One exchange: request frame out, response frame in.
Result<std::pair<uint8_t, std::string>> Exchange(const std::string& addr, const std::string& ca,
                                                 uint8_t type, const std::string& value) {
  ASSIGN_OR_RETURN(auto ctx, net::TlsContext::NewClient(ca));
  ASSIGN_OR_RETURN(auto conn, net::Dial(addr, *ctx));
  RETURN_IF_ERROR(wire::WriteTLV(*conn, type, value));
  ASSIGN_OR_RETURN(uint8_t got, wire::ReadType(*conn));
  ASSIGN_OR_RETURN(std::string body, wire::ReadLV(*conn));
  return std::make_pair(got, std::move(body));
}

int Run(std::vector<std::string> args) {
  if (args.empty()) return Usage();
  std::string verb = args[0];
  args.erase(args.begin());
  if (verb == "gencert") {
    if (args.empty()) return Usage();
    std::vector<std::string> names(args.begin() + 1, args.end());
    if (names.empty()) names = {"127.0.0.1", "localhost"};
    if (auto st = net::WriteSelfSignedPem(args[0], names); !st) {
      std::fprintf(stderr, "gencert: %s\n", st.error().text().c_str());
      return 1;
    }
    return 0;
  }
  if (verb == "attach-num") {
    std::string ca = CaOption(args);
    if (args.size() != 1) return Usage();
    auto r = Exchange(args[0], ca, wire::kGetTransportFreeAttachNumRequest, "");
    if (!r) {
      std::fprintf(stderr, "attach-num: %s\n", r.error().text().c_str());
      return 1;
    }
    if (r->first != wire::kGetTransportFreeAttachNumResponse) {
      std::fprintf(stderr, "attach-num: unexpected answer type %d\n", r->first);
      return 1;
    }
    wire::GetTransportFreeAttachNumResponse resp;
    if (auto st = resp.Unmarshal(r->second); !st) {
      std::fprintf(stderr, "attach-num: %s\n", st.error().text().c_str());
      return 1;
    }
    std::printf("ErrCode=%d ErrMsg=%s Num=%d\n", resp.ErrCode, resp.ErrMsg.c_str(), resp.Num);
    return resp.ErrCode == 0 ? 0 : 1;
  }
  return Usage();
}

}  // namespace
}  // namespace kestrova::sim

int main(int argc, char** argv) {
  // A peer that hangs up early must fail the write, not kill the simulator.
  signal(SIGPIPE, SIG_IGN);
  return kestrova::sim::Run(std::vector<std::string>(argv + 1, argv + argc));
}
