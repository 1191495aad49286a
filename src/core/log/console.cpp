// Platform: POSIX and Windows. Console detection and colour switching.
#include "core/log/console.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdio>

namespace itemgate::log {

bool StdoutIsConsole() {
  static const bool console = [] {
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(fileno(stdout)) != 0;
#endif
  }();
  return console;
}

void EnableConsoleColours() {
#ifdef _WIN32
  // Byte for byte: lines end with a line feed, as on every system, also when
  // the output goes to a file or a pipe (the console needs no carriage
  // return).
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == INVALID_HANDLE_VALUE || out == nullptr) return;
  DWORD mode = 0;
  if (!GetConsoleMode(out, &mode)) return;  // not a console: nothing to do
  SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#endif
}

}  // namespace itemgate::log
