// The one-shot forms of the daemon's command line, handled before the service
// starts: `-h`/`--help`, `--version`, the operator subcommands `status` and
// `boot-image capture`, and the refusal of anything else the service's own
// parsing (ParseFlags) does not accept, so that a typo never starts the
// service.
//
// Thread-safety: called once from the main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>


namespace kestrova::app {

// The version line printed by --version.
std::string VersionText();

// The help text printed by -h.
std::string UsageText();

// Runs a one-shot form when `args` (the arguments after the program name)
// ask for one, writing its normal output to `out` and its errors to `err`,
// and returns the exit status: 0 on success, 1 on failure, 2 on a bad
// command line (the usage text on `err`). Returns nullopt when `args` ask for
// the service itself and ParseFlags accepts them.
std::optional<int> RunOneShot(const std::vector<std::string>& args,
                              std::string& out, std::string& err);

}  // namespace kestrova::app
