// The command `main`: command line, start-up order, server assembly and the
// service's envelope middleware.
//
//   int main(int argc, char** argv) { return itemgate::cmd::Main(argc, argv); }
#pragma once

#include <map>
#include <string>
#include <vector>

namespace itemgate::http {
class Request;
class RouteGroup;
}  // namespace itemgate::http

namespace itemgate::cmd {

// Runs the process; returns its exit status: 0 after help or an orderly
// stop, 1 when the start fails.
int Main(int argc, char** argv);

// The parsed command line: options by name (the last one given wins) and
// the positional arguments.
struct CommandLine {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
  bool help = false;  // -h / --help, whatever value
};
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The value of an option, else of the environment variable of the same name
// in capitals with "_" for "." ("a.b.c" -> A_B_C): true with the value in
// *value when either is set, false (and *value untouched) when neither is.
bool OptionOrEnv(const CommandLine& cl, const std::string& name, std::string* value);

// Writes the service's envelope after the chain: {"code","data","message"}
// from the handler result, or from the request's error (code 50 when it has
// none). Writes nothing when content was written already.
void MiddlewareResponse200(http::Request& r);

// Adds the two middlewares and binds the four controllers to `group`.
void BindRoutes(http::RouteGroup& group);

}  // namespace itemgate::cmd
