// kestrova-transport: the transport service daemon.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status;
  try {
    status = kestrova::app::Main(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: %s\n", e.what());
    status = 1;
  }
  std::fflush(nullptr);
  // Conversion threads are never joined; leave without running destructors
  // under their feet.
  std::_Exit(status);
}
