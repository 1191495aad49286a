// Stack descriptions through Boost.Stacktrace; the backend is chosen at
// link time (see CMakeLists.txt).
#include "core/log/stack.h"

#include <fmt/format.h>

#include <boost/stacktrace.hpp>

namespace itemgate::log {
namespace {

// Whether a frame's function is the logger's or the stack machinery's own;
// only the name before the parameter list counts, since a caller may well
// take a Logger& parameter.
bool Internal(std::string_view name) {
  std::string_view head = name.substr(0, name.find('('));
  for (std::string_view ns :
       {"itemgate::log::Logger::", "itemgate::log::StackDescription", "boost::stacktrace::"}) {
    if (head.starts_with(ns)) return true;
    if (head.find(" " + std::string(ns)) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string StackDescription(int skip, std::string_view filter) {
  constexpr std::size_t kMaxFrames = 64;
  boost::stacktrace::stacktrace trace(0, kMaxFrames);
  std::string out;
  int number = 0;
  bool past_internal = false;
  for (const boost::stacktrace::frame& frame : trace) {
    std::string name = frame.name();
    // Only the frames at the top belong to us; a logger further down the
    // stack (a callback that logs) is the caller's business.
    if (!past_internal && Internal(name)) continue;
    past_internal = true;
    if (skip > 0) {
      --skip;
      continue;
    }
    if (name.empty()) name = fmt::format("{}", frame.address());
    std::string line = name;
    std::string file = frame.source_file();
    if (!file.empty())
      line += fmt::format(" at {}:{}", file, frame.source_line());
    if (!filter.empty() && line.find(filter) != std::string::npos) continue;
    if (!out.empty()) out += '\n';
    out += fmt::format("{}. {}", ++number, line);
  }
  return out;
}

}  // namespace itemgate::log
