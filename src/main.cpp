// The process entry of itemgate.
#include "cmd/cmd.h"

int main(int argc, char** argv) { return itemgate::cmd::Main(argc, argv); }
