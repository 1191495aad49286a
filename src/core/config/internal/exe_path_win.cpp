// Platform: Windows. The executable's path; see exe_path_posix.cpp.
#include <windows.h>

#include <filesystem>
#include <vector>

#include "core/config/internal/platform.h"

namespace itemgate::config::internal {

// Asks Windows for the module path with a buffer that doubles from 260 to 33280 characters over
// eight tries. A full buffer means a cut-off path, and failure gives an empty string.
std::string ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n)).string();
    buf.resize(buf.size() * 2);
  }
  return {};
}

}  // namespace itemgate::config::internal
