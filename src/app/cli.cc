/*
 * Answers the command lines that finish without a running daemon. RunOneShot hands a leading
 * subcommand word to BootImage or RunStatus, then scans for a help or version request, and last
 * lets ParseFlags judge what remains. Text is appended to the caller's two strings instead of
 * being printed, and the returned number becomes the exit status. Only an empty optional lets Main
 * go on to start the service, where Command::Run parses the same arguments again.
 */
#include "app/cli.h"

#include <fmt/format.h>

#include "app/command.h"
#include "app/status.h"
#include "config/config.h"
#include "convert/windows/boot_image.h"
#include "log/logger.h"

#ifndef KESTROVA_VERSION
// A build may define the macro; this fallback keeps the file compiling when it does not.
#define KESTROVA_VERSION ""
#endif

namespace kestrova::app {
namespace {

// Exit status for a refused command line. Failures after the arguments were accepted, such as an
// unreadable configuration, return 1 instead.
constexpr int kBadUsage = 2;

constexpr char kBootImageUsage[] =
    "Usage: kestrova-transport boot-image capture --version <version> "
    "--disk <disk>\n"
    "                                  [--out-dir <dir>] [-config <path>]\n"
    "\n"
    "Stores the Windows boot images the conversion writes onto a target disk\n"
    "(<version>.mbr and <version>.boot) taken from the disk of a reference\n"
    "machine of that version, which must have an MBR partition table and its\n"
    "system reserved partition as partition 1 at 1 MiB. The disk is only\n"
    "read; it may be a block device or a raw disk image file.\n"
    "\n"
    "  --version <version>  2008, 2012, 2016, 2019, win7 or win10 (a whole OS\n"
    "                       name such as \"Windows Server 2012 R2\" works "
    "too)\n"
    "  --disk <disk>        the reference disk, e.g. /dev/vdc\n"
    "  --out-dir <dir>      where the images go (default: boot-image-dir of\n"
    "                       the configuration)\n"
    "  -config <path>       configuration file (default "
    "/etc/kestrova/transport.conf)\n";

// Option name of an argument ("-x", "--x", "-x=v", "--x=v"), or "" when it
// is not an option.
std::string OptionName(const std::string& a) {
  // A lone "-" is too short to be an option and a bare "--" names none, so both give "".
  if (a.size() < 2 || a[0] != '-' || a == "--") return "";
  // "--disk=/x" loses two dashes, leaving "disk=/x", and the cut at '=' gives "disk". Without a
  // '=' find returns npos and substr keeps the whole name.
  std::string name = a.substr(a[1] == '-' ? 2 : 1);
  return name.substr(0, name.find('='));
}

// kService means only that no help or version request was found; ParseFlags can still refuse the
// arguments.
enum class Form { kService, kHelp, kVersion };

// Looks through the leading options the way ParseFlags reads them, up to the
// first one it would refuse, for a help or version request.
Form LeadingForm(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string name = OptionName(args[i]);
    // A plain word ends the scan, so "/dev/null --version" reaches ParseFlags and is refused
    // instead of printing the version.
    if (name.empty()) break;
    if (name == "h" || name == "help") return Form::kHelp;
    if (name == "version") return Form::kVersion;
    // Anything else is the service parser's to refuse.
    if (name != "config") break;
    // Without '=' the next argument is the path, even if it looks like an option: "-config
    // --version" asks for the service. When "-config" comes last the index runs past the end, the
    // loop stops, and ParseFlags reports the lacking value.
    if (args[i].find('=') == std::string::npos) ++i;
  }
  return Form::kService;
}

// Takes the arguments after the word "boot-image". Parsing fills a CaptureRequest, the
// configuration supplies the directory if none was given, and CaptureBootImages does the work.
int BootImage(const std::vector<std::string>& args, std::string& out,
              std::string& err) {
  // The same usage text serves two cases: requested help goes to out with status 0, while a
  // missing action is an error on err with status 2.
  if (args.empty() || args[0] == "-h" || args[0] == "--help" ||
      args[0] == "-help") {
    (args.empty() ? err : out) += kBootImageUsage;
    return args.empty() ? kBadUsage : 0;
  }
  if (args[0] != "capture") {
    err += "boot-image: unknown action \"" + args[0] + "\"\n" + kBootImageUsage;
    return kBadUsage;
  }
  convert::CaptureRequest req;
  std::string config_option;
  bool have_config = false;
  // Starts at 1, past "capture". Arguments act strictly from left to right, so "-h" prints help
  // only if nothing before it was refused or took it as a value.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::string name = OptionName(a);
    if (name == "h" || name == "help") {
      out += kBootImageUsage;
      return 0;
    }
    // Points at the string that receives the value. It stays null for an unknown option and for a
    // plain word, whose name is "". A repeated option overwrites the earlier value.
    std::string* target = nullptr;
    if (name == "version") target = &req.version;
    if (name == "disk") target = &req.disk;
    if (name == "out-dir") target = &req.out_dir;
    if (name == "config") {
      target = &config_option;
      have_config = true;
    }
    if (target == nullptr) {
      err += "boot-image capture: unexpected argument \"" + a + "\"\n" +
             kBootImageUsage;
      return kBadUsage;
    }
    // Only the first '=' splits, so "--out-dir=/a=b" yields "/a=b". In the separate form the next
    // argument is taken as it stands, even with a leading dash.
    if (auto eq = a.find('='); eq != std::string::npos) {
      *target = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      *target = args[++i];
    } else {
      err += "boot-image capture: " + a + " needs a value\n";
      return kBadUsage;
    }
  }
  // Testing for empty values catches "--disk=" as well as an option that was left out.
  if (req.version.empty() || req.disk.empty()) {
    err += "boot-image capture: --version and --disk are required\n" +
           std::string(kBootImageUsage);
    return kBadUsage;
  }
  // The configuration is read only when no directory was named, so a capture with --out-dir works
  // even if the configuration file is missing.
  if (req.out_dir.empty()) {
    auto cfg = config::ParseConfig(
        config::GetConfigPath(have_config ? config_option : ""), log::Logger());
    if (!cfg) {
      err +=
          "boot-image capture: " + cfg.error().Wrap("parse config: %s").text() +
          " (name the directory with --out-dir)\n";
      return 1;
    }
    req.out_dir = cfg->BootImageDir;
  }

  // The version name is not checked during parsing. An unsupported one is refused by this call and
  // so ends with status 1, not 2.
  auto got = convert::CaptureBootImages(req);
  if (!got) {
    err += "boot-image capture: " + got.error().text() + "\n";
    return 1;
  }
  // Prints the version from the result, not from the request, because --version also accepts a
  // whole OS name.
  out += fmt::format(
      "captured the {} boot images from {}:\n"
      "  {}  (446 bytes of boot code)\n"
      "  {}  ({} bytes, partition 1 of {} bytes)\n",
      got->version, req.disk, got->mbr, got->boot, got->boot_bytes,
      got->partition_bytes);
  return 0;
}

}  // namespace

std::string VersionText() {
  std::string text = std::string("kestrova-transport ") + KESTROVA_VERSION;
  // Testing the first character leaves out the whole bracket when no commit was set, instead of
  // printing an empty one.
  if (gitcommit[0] != '\0') text += std::string(" (commit ") + gitcommit + ")";
  return text + "\n";
}

std::string UsageText() {
  return "Usage: kestrova-transport [-config <path>]\n"
         "       kestrova-transport status [--json] [-config <path>]\n"
         "       kestrova-transport boot-image capture --version <version> "
         "--disk <disk> [...]\n"
         "       kestrova-transport -h | --version\n"
         "\n"
         "The kestrova transport service: receives migrated volumes over TLS,\n"
         "writes them onto the attached target disks and makes the copied\n"
         "system bootable. Runs until SIGINT or SIGTERM; SIGHUP reopens the\n"
         "log file after log rotation.\n"
         "\n"
         "  -config <path>  configuration file (default "
         "/etc/kestrova/transport.conf;\n"
         "                  /dev/null runs on the built-in defaults)\n"
         "  -h, --help      this text\n"
         "  --version       the version\n"
         "\n"
         "  status              every task as its task file records it; the\n"
         "                      daemon need not run (status -h)\n"
         "  boot-image capture  stores a Windows boot image set taken from a\n"
         "                      reference machine's disk (boot-image -h)\n";
}

std::optional<int> RunOneShot(const std::vector<std::string>& args,
                              std::string& out, std::string& err) {
  // Subcommands count only as the first argument. In "-config /a.conf status" the last word falls
  // through to ParseFlags, which refuses it.
  if (!args.empty() && args[0] == "boot-image") {
    return BootImage({args.begin() + 1, args.end()}, out, err);
  }
  if (!args.empty() && args[0] == "status") {
    return RunStatus({args.begin() + 1, args.end()}, out, err);
  }
  // Must run before ParseFlags, which returns an error for "-h" and does not know "--version".
  switch (LeadingForm(args)) {
    case Form::kHelp:
      out += UsageText();
      return 0;
    case Form::kVersion:
      out += VersionText();
      return 0;
    case Form::kService:
      break;
  }
  // A typo must not start the service: its command line holds nothing the
  // service does not know.
  if (auto parsed = ParseFlags(args); !parsed) {
    err +=
        "kestrova-transport: " + parsed.error().text() + "\n\n" + UsageText();
    return kBadUsage;
  }
  // The parsed path is dropped here; the check only establishes that the service would accept the
  // arguments.
  return std::nullopt;
}

}  // namespace kestrova::app
