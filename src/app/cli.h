// The one-shot forms of the daemon's command line, handled before the service
// starts: `-h`/`--help`, `--version`, and the operator subcommand
// `boot-image capture`. Everything else goes to the service's own parsing
// (ParseFlags) unchanged.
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
// command line. Returns nullopt when `args` ask for the service itself.
std::optional<int> RunOneShot(const std::vector<std::string>& args,
                              std::string& out, std::string& err);

}  // namespace kestrova::app
