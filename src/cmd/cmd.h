// The command `main`: command line, start-up order and server assembly.
#pragma once

namespace itemgate::cmd {

// Runs the process; returns its exit status.
int Main(int argc, char** argv);

}  // namespace itemgate::cmd
