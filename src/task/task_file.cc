/*
 * Turns a Task into the JSON text of its task file and back, and writes that text to disk.
 * Encoding fills an insertion-ordered object, so the order of the assignments is the order in the
 * file. Decoding parses without exceptions, then dispatches each key to a Get overload chosen by
 * the field's C++ type, and the first value that does not fit ends it with an error. Keys are
 * matched by name in both directions, so a new field needs a line in the encoder and one in the
 * decoder. Neither direction takes the task's Mutex; that is left to the caller.
 */
#include "task/task_file.h"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "common/fs.h"

namespace kestrova::task {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Task files may be read by anyone in the tasks directory's group, never by
// others.
constexpr mode_t kTaskFileMode = 0660;

// The keys here must match those in DecodeVolume letter for letter: a key written here but not
// known there is skipped on reading, and the field silently returns to its default after a
// restart.
ordered_json EncodeVolume(const wire::VolumeInfo& v) {
  ordered_json o = ordered_json::object();
  o["Path"] = v.Path;
  o["Type"] = v.Type;
  o["FileSystem"] = v.FileSystem;
  o["Capacity"] = v.Capacity;
  o["UseType"] = v.UseType;
  o["MountPoint"] = v.MountPoint;
  o["MappedDevice"] = v.MappedDevice;
  o["MappedUuid"] = v.MappedUuid;
  o["FreeSpace"] = v.FreeSpace;
  o["CanNotBeMigrated"] = v.CanNotBeMigrated;
  o["CanNotBeMigratedReason"] = v.CanNotBeMigratedReason;
  o["DiskGroup"] = v.DiskGroup;
  o["RootPartitionNum"] = v.RootPartitionNum;
  o["BootPartitionNum"] = v.BootPartitionNum;
  return o;
}

// --- Decoding: every value is type-checked before it is read, so a file
// with a wrong-typed value is refused with an error instead of throwing. ---

std::string_view Kind(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::null:
      return "null";
    // The library stores numbers in three forms; a message calls them all "number", since the
    // difference is not visible to someone reading the file.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// A string found under "Progress" gives "json: cannot unmarshal string into field Task.Progress of
// type int64".
Error TypeError(const json& v, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                           Kind(v), field, type),
               Errc::kInvalid);
}

// A JSON null leaves the field as it is, like a missing key.
Status Get(const json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.get_ref<const std::string&>();
  return Ok();
}

// Booleans need their own overload because the integer template below excludes bool. Only true and
// false are accepted; 0 and 1 are numbers and are refused.
Status Get(const json& v, std::string_view field, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return TypeError(v, field, "bool");
  out = v.get<bool>();
  return Ok();
}

// Reads an integer only if it fits the field's own type, so nothing is cut off by the cast. 70000
// for the uint16_t SecsPerTrack exceeds 65535 and is refused, where a plain cast would have stored
// 4464.
template <typename Int>
requires std::is_integral_v<Int> &&(!std::is_same_v<Int, bool>)Status
    Get(const json& v, std::string_view field, Int& out) {
  constexpr std::string_view kType = std::is_same_v<Int, int32_t>   ? "int32"
                                     : std::is_same_v<Int, int64_t> ? "int64"
                                     : std::is_same_v<Int, uint16_t>
                                         ? "uint16"
                                         : "integer";
  if (v.is_null()) return Ok();
  // This test has to come before is_number_integer, which is true for unsigned values as well. The
  // parser stores non-negative numbers as unsigned, and one above the int64_t maximum would turn
  // negative if read as int64_t: 18446744073709551615 would become -1.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      return Error(
          fmt::format(
              "json: cannot unmarshal number {} into field {} of type {}", u,
              field, kType),
          Errc::kInvalid);
    }
    out = static_cast<Int>(u);
    return Ok();
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // Mostly negative numbers arrive here. For a signed field both ends are compared as int64_t,
    // so -2147483648 fits an int32_t and -2147483649 does not. For an unsigned field the sign is
    // tested before the cast to uint64_t, which would otherwise wrap -1 to a huge value.
    bool fits =
        std::is_signed_v<Int>
            ? (i >= static_cast<int64_t>(std::numeric_limits<Int>::min()) &&
               i <= static_cast<int64_t>(std::numeric_limits<Int>::max()))
            : (i >= 0 &&
               static_cast<uint64_t>(i) <=
                   static_cast<uint64_t>(std::numeric_limits<Int>::max()));
    if (!fits) {
      return Error(
          fmt::format(
              "json: cannot unmarshal number {} into field {} of type {}", i,
              field, kType),
          Errc::kInvalid);
    }
    out = static_cast<Int>(i);
    return Ok();
  }
  // Anything written with a fraction or an exponent is refused, even a whole value such as 1.0 or
  // 1e3. Integers too large for 64 bits also end up here, because the parser falls back to
  // floating point for them.
  if (v.is_number_float()) {
    return Error(
        fmt::format("json: cannot unmarshal number {} into field {} of type {}",
                    v.dump(), field, kType),
        Errc::kInvalid);
  }
  return TypeError(v, field, kType);
}

// Fills only the members whose keys are present, so `v` should come in with its defaults. A null
// in place of the object leaves all of them, and an error leaves the members read so far.
Status DecodeVolume(const json& o, wire::VolumeInfo& v) {
  if (o.is_null()) return Ok();
  if (!o.is_object()) return TypeError(o, "Task.VolumeInfos", "VolumeInfo");
  for (const auto& [key, value] : o.items()) {
    Status st;
    if (key == "Path")
      st = Get(value, "VolumeInfo.Path", v.Path);
    else if (key == "Type")
      st = Get(value, "VolumeInfo.Type", v.Type);
    else if (key == "FileSystem")
      st = Get(value, "VolumeInfo.FileSystem", v.FileSystem);
    else if (key == "Capacity")
      st = Get(value, "VolumeInfo.Capacity", v.Capacity);
    else if (key == "UseType")
      st = Get(value, "VolumeInfo.UseType", v.UseType);
    else if (key == "MountPoint")
      st = Get(value, "VolumeInfo.MountPoint", v.MountPoint);
    else if (key == "MappedDevice")
      st = Get(value, "VolumeInfo.MappedDevice", v.MappedDevice);
    else if (key == "MappedUuid")
      st = Get(value, "VolumeInfo.MappedUuid", v.MappedUuid);
    else if (key == "FreeSpace")
      st = Get(value, "VolumeInfo.FreeSpace", v.FreeSpace);
    else if (key == "CanNotBeMigrated")
      st = Get(value, "VolumeInfo.CanNotBeMigrated", v.CanNotBeMigrated);
    else if (key == "CanNotBeMigratedReason")
      st = Get(value, "VolumeInfo.CanNotBeMigratedReason",
               v.CanNotBeMigratedReason);
    else if (key == "DiskGroup")
      st = Get(value, "VolumeInfo.DiskGroup", v.DiskGroup);
    else if (key == "RootPartitionNum")
      st = Get(value, "VolumeInfo.RootPartitionNum", v.RootPartitionNum);
    else if (key == "BootPartitionNum")
      st = Get(value, "VolumeInfo.BootPartitionNum", v.BootPartitionNum);
    // One check serves the whole chain: st holds the result of the branch that ran, and for an
    // unknown key it is still the default Status, so the key is passed over.
    RETURN_IF_ERROR(st);
  }
  return Ok();
}

// Replaces the list rather than adding to it, but clears it only once the value is known to be an
// array; null keeps the old list. A null element still yields a volume with default fields, so
// positions in the list are preserved. After an error `out` holds the volumes decoded before the
// bad one.
Status DecodeVolumes(const json& a, std::vector<wire::VolumeInfo>& out) {
  if (a.is_null()) return Ok();
  if (!a.is_array()) return TypeError(a, "Task.VolumeInfos", "[]VolumeInfo");
  out.clear();
  out.reserve(a.size());
  for (const auto& o : a) {
    wire::VolumeInfo v;
    RETURN_IF_ERROR(DecodeVolume(o, v));
    out.push_back(std::move(v));
  }
  return Ok();
}

// Unlike DecodeVolumes this merges into `out`: entries already there stay unless the file names
// the same source path.
Status DecodeVolumeMap(const json& o, std::map<std::string, std::string>& out) {
  if (o.is_null()) return Ok();
  if (!o.is_object())
    return TypeError(o, "Task.VolumeMap", "map[string]string");
  for (const auto& [key, value] : o.items()) {
    std::string dev;
    // Get leaves dev empty for a null value, so that path is still entered, with an empty device.
    RETURN_IF_ERROR(Get(value, "Task.VolumeMap", dev));
    out[key] = std::move(dev);
  }
  return Ok();
}

// Collects the parser's message for a text that did not parse; used only on
// the failure path, so the common case parses once.
class SyntaxErrorCollector : public nlohmann::json_sax<json> {
 public:
  // Each callback returns true to let the parser run on to the place of the error; the values
  // themselves are of no interest.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // The text is copied because the exception belongs to the parser and need not outlive this
    // call. Returning false then ends the parse.
    message = ex.what();
    return false;
  }
  std::string message;
};

Error SyntaxError(std::string_view text) {
  SyntaxErrorCollector collector;
  // The options have to agree with the json::parse call in DecodeTask, which is also strict and
  // refuses comments. Otherwise this second pass might accept a text the first one rejected and
  // leave no message to report.
  json::sax_parse(text, &collector, json::input_format_t::json, /*strict=*/true,
                  /*ignore_comments=*/false);
  if (collector.message.empty()) collector.message = "invalid JSON";
  return Error("json: " + collector.message, Errc::kInvalid);
}

}  // namespace

// The limit counts bytes, not characters, as file name limits do, so a letter that takes three
// bytes in UTF-8 counts three times. An ID of exactly kMaxTaskIDBytes is accepted.
Status CheckTaskFileName(std::string_view id) {
  if (id.size() <= kMaxTaskIDBytes) return Ok();
  return Errorf(Errc::kInvalid,
                "invalid TaskID: {} bytes long, a task file name holds a "
                "TaskID of at most {} bytes",
                id.size(), kMaxTaskIDBytes);
}

// Reads the record fields without locking, so the caller must hold Mutex or own a task that is not
// shared yet; otherwise the text could mix two states.
Result<std::string> EncodeTask(const Task& task) {
  try {
    ordered_json j = ordered_json::object();
    j["ID"] = task.ID;
    j["ConductorAddr"] = task.ConductorAddr;
    j["TransportAddr"] = task.TransportAddr;
    j["HostAddr"] = task.HostAddr;
    j["HostOsType"] = task.HostOsType;
    j["HostOsName"] = task.HostOsName;
    j["KernelVer"] = task.KernelVer;
    // Created as an array up front so that a task without volumes is written as [] and not as
    // null.
    ordered_json volumes = ordered_json::array();
    for (const auto& v : task.VolumeInfos) volumes.push_back(EncodeVolume(v));
    j["VolumeInfos"] = std::move(volumes);
    // std::map orders keys by unsigned byte comparison, which is the order the
    // file promises.
    ordered_json volume_map = ordered_json::object();
    for (const auto& [path, dev] : task.VolumeMap) volume_map[path] = dev;
    j["VolumeMap"] = std::move(volume_map);
    j["Compressed"] = task.Compressed;
    j["SnapshotTimes"] = task.SnapshotTimes;
    j["SnapshotSize"] = task.SnapshotSize;
    j["Progress"] = task.Progress;
    j["NeedBootFill"] = task.NeedBootFill;
    j["IsV2VRunning"] = task.IsV2VRunning;
    j["NeedV2V"] = task.NeedV2V;
    j["Agent"] = task.Agent;
    j["LowRedHatVersion"] = task.LowRedHatVersion;
    j["LastPredictDoneRecordTime"] = task.LastPredictDoneRecordTime;
    j["LastReceivedSize"] = task.LastReceivedSize;
    // Holds no state; the key is written as an empty object and ignored on reading.
    j["Mutex"] = ordered_json::object();
    j["SecsPerTrack"] = task.SecsPerTrack;
    j["Headers"] = task.Headers;
    if (!task.SourceFirmware.empty()) j["SourceFirmware"] = task.SourceFirmware;
    if (!task.TargetFirmware.empty()) j["TargetFirmware"] = task.TargetFirmware;
    j["Logger"] = ordered_json::object();
    // Invalid UTF-8 in a peer's text becomes U+FFFD rather than losing the
    // file.
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    // Library exceptions stop here and become an ordinary error, which MarshalToDisk logs; it
    // promises its callers never to fail.
    return Error(std::string("json: ") + e.what(), Errc::kInvalid);
  }
}

// Keys missing from the text leave their fields alone, which is how files without the firmware
// keys still load. An error returns at once with the fields decoded so far already changed, so the
// task must not be used after a failure. Keys are visited in sorted order, not file order, so no
// branch may rely on another having run.
Status DecodeTask(std::string_view text, Task& task) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off the parser reports failure only as a discarded value, without a reason, so
  // the text is parsed once more to obtain one.
  if (j.is_discarded()) return SyntaxError(text);
  // A file holding just null counts as success and leaves the task as it was passed in, including
  // its ID.
  if (j.is_null()) return Ok();
  if (!j.is_object()) return TypeError(j, "Task", "Task");
  for (const auto& [key, value] : j.items()) {
    Status st;
    if (key == "ID")
      st = Get(value, "Task.ID", task.ID);
    else if (key == "ConductorAddr")
      st = Get(value, "Task.ConductorAddr", task.ConductorAddr);
    else if (key == "TransportAddr")
      st = Get(value, "Task.TransportAddr", task.TransportAddr);
    else if (key == "HostAddr")
      st = Get(value, "Task.HostAddr", task.HostAddr);
    else if (key == "HostOsType")
      st = Get(value, "Task.HostOsType", task.HostOsType);
    else if (key == "HostOsName")
      st = Get(value, "Task.HostOsName", task.HostOsName);
    else if (key == "KernelVer")
      st = Get(value, "Task.KernelVer", task.KernelVer);
    else if (key == "VolumeInfos")
      st = DecodeVolumes(value, task.VolumeInfos);
    else if (key == "VolumeMap")
      st = DecodeVolumeMap(value, task.VolumeMap);
    else if (key == "Compressed")
      st = Get(value, "Task.Compressed", task.Compressed);
    else if (key == "SnapshotTimes")
      st = Get(value, "Task.SnapshotTimes", task.SnapshotTimes);
    else if (key == "SnapshotSize")
      st = Get(value, "Task.SnapshotSize", task.SnapshotSize);
    else if (key == "Progress")
      st = Get(value, "Task.Progress", task.Progress);
    else if (key == "NeedBootFill")
      st = Get(value, "Task.NeedBootFill", task.NeedBootFill);
    else if (key == "IsV2VRunning")
      st = Get(value, "Task.IsV2VRunning", task.IsV2VRunning);
    else if (key == "NeedV2V")
      st = Get(value, "Task.NeedV2V", task.NeedV2V);
    else if (key == "Agent")
      st = Get(value, "Task.Agent", task.Agent);
    else if (key == "LowRedHatVersion")
      st = Get(value, "Task.LowRedHatVersion", task.LowRedHatVersion);
    else if (key == "LastPredictDoneRecordTime")
      st = Get(value, "Task.LastPredictDoneRecordTime",
               task.LastPredictDoneRecordTime);
    else if (key == "LastReceivedSize")
      st = Get(value, "Task.LastReceivedSize", task.LastReceivedSize);
    else if (key == "SecsPerTrack")
      st = Get(value, "Task.SecsPerTrack", task.SecsPerTrack);
    else if (key == "Headers")
      st = Get(value, "Task.Headers", task.Headers);
    else if (key == "SourceFirmware")
      st = Get(value, "Task.SourceFirmware", task.SourceFirmware);
    else if (key == "TargetFirmware")
      st = Get(value, "Task.TargetFirmware", task.TargetFirmware);
    // "Mutex", "Logger" and unknown keys carry nothing to restore.
    RETURN_IF_ERROR(st);
  }
  return Ok();
}

void Task::MarshalToDisk(const std::string& dir) const {
  if (Removed || Provisional) return;
  auto data = EncodeTask(*this);
  // Encoding finishes in memory before the disk is touched, so a task that cannot be encoded
  // leaves its previous file in place.
  if (!data) {
    Logger.Error("error to marshal task", log::F("TaskID", ID),
                 log::Err(data.error()));
    return;
  }
  // Replaced through a synced temporary file, so a crash never leaves a torn
  // task file that the next start would refuse.
  if (auto st =
          fs::WriteFileAtomic(TaskFilePath(dir, ID), *data, kTaskFileMode);
      !st) {
    // Logging is enough because each call writes the complete record, not a change to it: the next
    // successful call brings the file fully up to date.
    Logger.Error("error to write marshal task to disk", log::F("TaskID", ID),
                 log::Err(st.error()));
  }
}

}  // namespace kestrova::task
