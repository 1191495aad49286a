// The console: whether standard output is one, and its colour sequences.
#pragma once

namespace itemgate::log {

// True when standard output is a terminal (a console window on Windows).
// Decided once, on first use.
bool StdoutIsConsole();

// Lets the Windows console show ANSI colour sequences and makes standard
// output and error write "\n" unchanged there (no "\r\n"); does nothing
// elsewhere. Start-up calls it once, before the first line is written.
void EnableConsoleColours();

}  // namespace itemgate::log
