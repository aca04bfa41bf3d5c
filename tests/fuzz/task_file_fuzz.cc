// Fuzz target for the task file decoder: a task file is read back at start,
// and a torn or hand-edited one must be refused cleanly. Whatever decodes
// must encode, and its encoding must decode to the same encoding (the file
// the service writes next is a fixed point).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "log/logger.h"
#include "task/task.h"
#include "task/task_file.h"

namespace {

namespace task = kestrova::task;
using kestrova::fuzz::Check;

task::Task NewTask() { return task::Task(kestrova::Paths{}, nullptr, {}); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  task::Task t = NewTask();
  if (auto st = task::DecodeTask(text, t); !st) {
    Check(st.error().Is(kestrova::Errc::kInvalid), "decode error is kInvalid");
    Check(st.error().text().starts_with("json: "), "decode error text");
    return 0;
  }
  auto encoded = task::EncodeTask(t);
  Check(encoded.has_value(), "a decoded task encodes");
  task::Task again = NewTask();
  Check(task::DecodeTask(*encoded, again).has_value(),
        "an encoded task decodes");
  auto reencoded = task::EncodeTask(again);
  Check(reencoded.has_value() && *reencoded == *encoded,
        "task file encoding is a fixed point");
  return 0;
}
