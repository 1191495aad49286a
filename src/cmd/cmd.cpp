// The command `main` (the server is assembled here once it exists).
#include "cmd/cmd.h"

#include <cstdio>
#include <string_view>

namespace itemgate::cmd {

int Main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help" || a == "-help" || a.starts_with("-h=") || a.starts_with("--help=")) {
      std::fputs("USAGE\n    main\n\n", stdout);
      return 0;
    }
  }
  return 0;
}

}  // namespace itemgate::cmd
