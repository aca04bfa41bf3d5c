// Task files: the JSON form of a Task kept in the tasks directory so that a
// restart finds the task again.
//
// The object is compact, its keys are the record field names in record order
// (VolumeMap keys in ascending byte order, `Mutex` and `Logger` as `{}`).
// Decoding matches keys by name, ignores unknown keys and the values of
// `Mutex` and `Logger`, and leaves missing fields at zero. Stateless
// functions; the caller guarantees nobody changes the task meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "task/task.h"

namespace kestrova::task {

// The task file content of `task`. Fails only when the record cannot be
// encoded (the text names the reason).
Result<std::string> EncodeTask(const Task& task);

// Fills the record fields of `task` from a task file's content. Fails with a
// JSON syntax error or "json: cannot unmarshal <kind> into field <Field> of
// type <type>" for a value of the wrong type; `task` may then be half filled.
Status DecodeTask(std::string_view text, Task& task);

}  // namespace kestrova::task
