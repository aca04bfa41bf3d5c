// Task files: the JSON form of a Task kept in the tasks directory so that a
// restart finds the task again.
//
// The object is compact, its keys are the record field names in record order
// (VolumeMap keys in ascending byte order, `Mutex` and `Logger` as `{}`).
// Decoding matches keys by name, ignores unknown keys and the values of
// `Mutex` and `Logger`, and leaves missing fields at zero. Stateless
// functions; the caller guarantees nobody changes the task meanwhile.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "task/task.h"

namespace kestrova::task {

// The longest task ID whose task file can be written. Its name ("task_" +
// ID) and the hidden temporary it is written through ("." + that name +
// ".XXXXXX", see fs::WriteFileAtomic) must each be one file-name component of
// at most NAME_MAX (255) bytes; the temporary is the longer by 8.
inline constexpr size_t kMaxTaskIDBytes = 255 - 8 - 5;

// Refuses, before a task is created, an ID too long for its task file, which
// would otherwise fail to be written on every change and be lost at the next
// start. Fails with Errc::kInvalid giving the ID's length and the limit.
Status CheckTaskFileName(std::string_view id);

// The task file content of `task`. Fails only when the record cannot be
// encoded (the text names the reason).
Result<std::string> EncodeTask(const Task& task);

// Fills the record fields of `task` from a task file's content. Fails with a
// JSON syntax error or "json: cannot unmarshal <kind> into field <Field> of
// type <type>" for a value of the wrong type; `task` may then be half filled.
Status DecodeTask(std::string_view text, Task& task);

}  // namespace kestrova::task
