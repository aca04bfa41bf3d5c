#include "config/config.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <exception>
#include <limits>
#include <variant>

#include "common/fs.h"

namespace kestrova::config {
namespace {

using Member =
    std::variant<std::string Config::*, int32_t Config::*, int64_t Config::*,
                 bool Config::*, uint16_t Config::*>;

// The variant keeps the member's type along with the pointer, so std::visit can pick the matching
// Assign without a switch over field kinds.
struct FieldKey {
  std::string_view key;
  Member member;
};

// In the record's order; the reader visits fields in this order, so the
// first wrong value in this order is the one reported.
const FieldKey kFields[] = {
    {"rpc-port", &Config::RpcPort},
    {"packer-port", &Config::PackerPort},
    {"vmware-port", &Config::VmwarePort},
    {"conductor-port", &Config::ConductorPort},
    {"bind-address", &Config::BindAddress},
    {"https-certificate", &Config::HTTPSCertificate},
    {"log-level", &Config::LogLevel},
    {"log-file", &Config::LogFile},
    {"tasks-dir", &Config::TasksDir},
    {"max-attach-device-num", &Config::MaxAttachDeviceNum},
    {"transport-ip", &Config::TransportIP},
    {"predict-done-time-calculate-period",
     &Config::PredictDoneTimeCalculatePeriod},
    {"v2v-debug-log", &Config::V2VDebugLog},
    {"secps-per-tract", &Config::SecsPerTrack},
    {"Headers", &Config::Headers},
    {"profile-logging-interval", &Config::ProfileLoggingInterval},
    {"ca-certificate", &Config::CaCertificate},
    {"client-ca-certificate", &Config::ClientCaCertificate},
    {"setfiles-path", &Config::SetfilesPath},
    {"unmapped-device-dir", &Config::UnmappedDeviceDir},
    {"target-idle-close-seconds", &Config::TargetIdleCloseSeconds},
    {"partition-tool", &Config::PartitionTool},
    {"work-dir", &Config::WorkDir},
    {"v2v-log-dir", &Config::V2VLogDir},
    {"boot-image-dir", &Config::BootImageDir},
    {"post-process-dir", &Config::PostProcessDir},
    {"grub-template", &Config::GrubTemplate},
    {"tool-dir", &Config::ToolDir},
    {"v2v-force-tcg", &Config::V2VForceTcg},
    {"max-conversions", &Config::MaxConversions},
    {"max-inflight-mib", &Config::MaxInflightMiB},
    {"idle-timeout-seconds", &Config::IdleTimeoutSeconds},
    {"max-connections", &Config::MaxConnections},
    {"metrics-address", &Config::MetricsAddress},
    {"boot-check", &Config::BootCheck},
    {"boot-check-seconds", &Config::BootCheckSeconds},
    {"peer-connect-timeout-seconds", &Config::PeerConnectTimeoutSeconds},
    {"peer-answer-timeout-seconds", &Config::PeerAnswerTimeoutSeconds},
    {"progress-wait-seconds", &Config::ProgressWaitSeconds},
    {"target-firmware", &Config::TargetFirmware},
};

// Folds A to Z only and compares other bytes as they are, so the result does not depend on the
// process locale. Texts of different length are unequal at once, which also keeps b[i] in range.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The entry of `table` for `key`: an exact match wins; otherwise the first
// key (in the table's sorted order) equal to it regardless of letter case.
const toml::node* Lookup(const toml::table& table, std::string_view key,
                         std::string_view* file_key) {
  // The spelling used in the file is handed back through file_key, so an error for "HEADERS =
  // 70000" names HEADERS. The view points into the table and is valid only as long as the table
  // is.
  if (auto it = table.find(key); it != table.end()) {
    *file_key = it->first.str();
    return &it->second;
  }
  // toml++ keeps the keys sorted by byte value, where capitals come first: with both "headers" and
  // "HEADERS" present and no exact "Headers", "HEADERS" is the one taken.
  for (const auto& [k, v] : table) {
    if (EqualFold(k.str(), key)) {
      *file_key = k.str();
      return &v;
    }
  }
  return nullptr;
}

std::string_view TomlTypeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "local date";
    case toml::node_type::time:
      return "local time";
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::none:
      break;
  }
  return "none";
}

// Supplies the destination's name for error messages, and the tests compare these words. A new
// integer type in Member needs a branch here as well.
template <typename T>
constexpr std::string_view GoTypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
}

// The line comes from the position toml++ recorded for the value, so blank lines and comments in
// the file are counted.
Error TypeError(const toml::node& node, std::string_view key,
                std::string_view dest) {
  return Errorf(Errc::kInvalid,
                "toml: line {} (last key \"{}\"): incompatible types: TOML "
                "value has type {}; "
                "destination has type {}",
                node.source().begin.line, key, TomlTypeName(node.type()), dest);
}

// Accepts only the TOML type that belongs to T and converts nothing: 1 is no bool, "24" no integer
// and 1.5 no int64. A mismatch drops out of the branches to the TypeError at the end, with *out
// untouched.
template <typename T>
Status Assign(const toml::node& node, std::string_view key, T* out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (const auto* v = node.as_string()) {
      *out = v->get();
      return Ok();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (const auto* v = node.as_boolean()) {
      *out = v->get();
      return Ok();
    }
  } else {
    if (const auto* v = node.as_integer()) {
      int64_t value = v->get();
      // The comparison is made in 64 bits before narrowing, because the cast alone would turn
      // 65536 into 0 for a uint16_t. For int64_t neither side can be true.
      if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          value > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return Errorf(
            Errc::kInvalid,
            "toml: line {} (last key \"{}\"): {} is out of range for {}",
            node.source().begin.line, key, value, GoTypeName<T>());
      }
      *out = static_cast<T>(value);
      return Ok();
    }
  }
  return TypeError(node, key, GoTypeName<T>());
}

// Expects a code point up to 0x10FFFF that is not a surrogate; Utf16ToUtf8 sees to both. U+00E9
// takes the two-byte branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// UTF-16 (without its mark) to UTF-8. Unpaired surrogates and a trailing odd
// byte become U+FFFD, which the TOML reader then sees as ordinary text.
std::string Utf16ToUtf8(std::string_view in, bool big_endian) {
  constexpr char32_t kReplacement = 0xFFFD;
  std::string out;
  out.reserve(in.size());
  // Reads the two bytes at i and i + 1, so the caller must first have checked that i + 1 is inside
  // the input.
  auto unit = [&](size_t i) -> char32_t {
    auto a = static_cast<unsigned char>(in[i]),
         b = static_cast<unsigned char>(in[i + 1]);
    return big_endian ? (char32_t{a} << 8) | b : (char32_t{b} << 8) | a;
  };
  size_t i = 0;
  while (i + 1 < in.size()) {
    char32_t c = unit(i);
    i += 2;
    if (c >= 0xD800 && c <= 0xDBFF) {
      // The second unit is consumed only when it is a low surrogate. Otherwise the lone high one
      // becomes U+FFFD and the next round reads the following unit on its own, so no ordinary
      // character is swallowed.
      if (i + 1 < in.size()) {
        char32_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      c = kReplacement;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  if (i < in.size()) AppendUtf8(out, kReplacement);
  return out;
}

// The three marks begin with different bytes, so the order of the tests does not matter. The mark
// itself is cut off before the text reaches the parser.
std::string DecodeByByteOrderMark(std::string bytes) {
  std::string_view b(bytes);
  if (b.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  if (b.starts_with("\xFE\xFF"))
    return Utf16ToUtf8(b.substr(2), /*big_endian=*/true);
  if (b.starts_with("\xFF\xFE"))
    return Utf16ToUtf8(b.substr(2), /*big_endian=*/false);
  return bytes;
}

}  // namespace

Status Config::FromToml(std::string_view text) {
  toml::table table;
  // toml++ reports by exception; it stops here.
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Errorf(Errc::kInvalid, "toml: line {}: {}", e.source().begin.line,
                  e.description());
  } catch (const std::exception& e) {
    return Errorf(Errc::kInvalid, "toml: {}", e.what());
  }

  Config next = *this;
  for (const FieldKey& field : kFields) {
    std::string_view file_key;
    const toml::node* node = Lookup(table, field.key, &file_key);
    if (node == nullptr) continue;
    RETURN_IF_ERROR(std::visit(
        [&](auto member) { return Assign(*node, file_key, &(next.*member)); },
        field.member));
  }
  // A misspelt mode must not quietly turn the check off.
  if (next.BootCheck != "off" && next.BootCheck != "report" &&
      next.BootCheck != "require") {
    return Errorf(Errc::kInvalid,
                  "boot-check \"{}\" is not one of \"off\", \"report\", "
                  "\"require\"",
                  next.BootCheck);
  }
  if (next.BootCheckSeconds <= 0) {
    return Errorf(Errc::kInvalid, "boot-check-seconds {} is not positive",
                  next.BootCheckSeconds);
  }
  // A misspelt firmware would lay every disk out for the wrong one.
  if (next.TargetFirmware != "auto" && next.TargetFirmware != "bios" &&
      next.TargetFirmware != "uefi") {
    return Errorf(Errc::kInvalid,
                  "target-firmware \"{}\" is not one of \"auto\", \"bios\", "
                  "\"uefi\"",
                  next.TargetFirmware);
  }
  *this = std::move(next);
  return Ok();
}

Status Config::FromTomlFile(const std::string& path) {
  ASSIGN_OR_RETURN(std::string bytes, fs::ReadFile(path));
  return FromToml(DecodeByByteOrderMark(std::move(bytes)));
}

Result<Config> ParseConfig(const std::string& path, const log::Logger& logger) {
  Config config;
  if (path.empty()) {
    logger.Info("No configuration provided, using default settings");
    return config;
  }
  logger.Info("Loading configuration file", log::F("path", path));
  RETURN_IF_ERROR(config.FromTomlFile(path));
  return config;
}

// The empty result is what ParseConfig takes as "no file", so "/dev/null" ends in the defaults
// without a file being opened.
std::string GetConfigPath(const std::string& option_value) {
  if (option_value.empty()) return kDefaultConfigPath;
  if (option_value == "/dev/null") return "";
  return option_value;
}

}  // namespace kestrova::config
