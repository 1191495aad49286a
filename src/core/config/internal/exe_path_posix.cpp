// Platform: POSIX (Linux /proc). The executable's path; see exe_path_win.cpp.
#include <filesystem>
#include <system_error>

#include "core/config/internal/platform.h"

namespace itemgate::config::internal {

std::string ExecutablePath() {
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace itemgate::config::internal
