// The status-comparing file watch: existence, type, size, modification time
// and permissions, compared on each call.
#include <filesystem>
#include <system_error>

#include "core/config/internal/platform.h"

namespace itemgate::config::internal {
namespace {

namespace fs = std::filesystem;

// Takes a status snapshot of the path when a watch starts and compares a fresh one with it on each
// Changed() call until they differ. From then on the answer stays true, even if the file is put
// back.
struct Snapshot {
  bool exists = false;
  fs::file_type type = fs::file_type::none;
  fs::perms perms = fs::perms::none;
  std::uintmax_t size = 0;
  fs::file_time_type mtime{};
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const fs::path& path) {
  Snapshot s;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // A missing or unreadable file gives the default snapshot, so creation and removal compare as
  // different.
  if (ec || !fs::exists(st)) return s;
  s.exists = true;
  s.type = st.type();
  s.perms = st.permissions();
  s.size = fs::file_size(path, ec);
  if (ec) s.size = 0;
  s.mtime = fs::last_write_time(path, ec);
  return s;
}

class PollWatch final : public FileWatch {
 public:
  explicit PollWatch(fs::path path) : path_(std::move(path)), first_(Take(path_)) {}
  bool Changed() override {
    if (!changed_) changed_ = !(Take(path_) == first_);
    return changed_;
  }

 private:
  // Must stay declared before first_, whose initializer reads it.
  const fs::path path_;
  const Snapshot first_;
  bool changed_ = false;
};

}  // namespace

std::unique_ptr<FileWatch> StartPollWatch(const std::string& path) {
  return std::make_unique<PollWatch>(path);
}

#if !defined(__linux__) && !defined(_WIN32)
// Linux and Windows are left out because they define this function themselves.
std::unique_ptr<FileWatch> StartFileWatch(const std::string& path) {
  return StartPollWatch(path);
}
#endif

}  // namespace itemgate::config::internal
