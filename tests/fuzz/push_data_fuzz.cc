// Differential fuzz target: the zero-copy PushData decoders must accept and
// refuse exactly what the generated protobuf decoder does, with the same
// error text and, on success, the same fields.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/push_data_view.h"
#include "wire/records.h"

namespace {

using kestrova::wire::Data;
using kestrova::wire::DataView;

// Aborts so that the fuzzer records the input as a crash. Both results are printed because either
// decoder may be the one that is wrong.
[[noreturn]] void Disagree(const char* what, const std::string& a,
                           const std::string& b) {
  std::fprintf(stderr, "decoders disagree on %s: protobuf=[%s] view=[%s]\n",
               what, a.c_str(), b.c_str());
  std::abort();
}

// The sizes are compared first, so one index is valid in both lists. Order matters: the same
// blocks in another order count as different.
bool SameDatas(const std::vector<Data>& want,
               const std::vector<DataView>& got) {
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].Offset != got[i].Offset || want[i].Length != got[i].Length ||
        want[i].AllZero != got[i].AllZero || want[i].Buf != got[i].Buf) {
      return false;
    }
  }
  return true;
}

// Turns a result into one string, "ok" or the error text, so a single comparison covers both the
// verdict and the wording.
template <typename Status>
std::string Text(const Status& s) {
  return s ? std::string("ok") : s.error().text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  kestrova::wire::PushDataRequest rec;
  auto want = rec.Unmarshal(bytes);
  kestrova::wire::PushDataView view;
  auto got = kestrova::wire::DecodePushData(bytes, &view);
  if (Text(want) != Text(got))
    Disagree("PushDataRequest", Text(want), Text(got));
  // The texts were equal, so testing one result is enough. After a refusal the fields are not
  // compared.
  if (want &&
      (rec.TaskID != view.TaskID || rec.SrcVolumePath != view.SrcVolumePath ||
       rec.MD5 != view.MD5 || rec.AlreadySend != view.AlreadySend ||
       rec.CompressedSend != view.CompressedSend ||
       !SameDatas(rec.Datas, view.Datas))) {
    Disagree("PushDataRequest fields", "", "");
  }

  // The same bytes go through the second pair of decoders whether or not the first pair accepted
  // them, so each input tests both messages.
  kestrova::wire::PushBootDataRequest boot;
  auto want_boot = boot.Unmarshal(bytes);
  kestrova::wire::PushBootDataView boot_view;
  auto got_boot = kestrova::wire::DecodePushBootData(bytes, &boot_view);
  if (Text(want_boot) != Text(got_boot)) {
    Disagree("PushBootDataRequest", Text(want_boot), Text(got_boot));
  }
  if (want_boot &&
      (boot.TaskID != boot_view.TaskID || boot.MD5 != boot_view.MD5 ||
       !SameDatas(boot.Datas, boot_view.Datas))) {
    Disagree("PushBootDataRequest fields", "", "");
  }
  return 0;
}
