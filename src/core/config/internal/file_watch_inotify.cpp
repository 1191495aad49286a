// Platform: Linux (inotify). The file watch: the file's directory is watched
// for events naming the file, so that creation, removal and renames are
// seen as well as writes; the file itself is watched too, so that a change
// through another link reaches us. Events are queued by the kernel while the
// writer's call runs and are drained on each Changed(), so a change made
// before a read is always seen by that read.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/config/internal/platform.h"

namespace itemgate::config::internal {
namespace {

constexpr std::uint32_t kDirMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                   IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kFileMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

class InotifyWatch final : public FileWatch {
 public:
  InotifyWatch(int fd, int dir_wd, int file_wd, std::string name)
      : fd_(fd), dir_wd_(dir_wd), file_wd_(file_wd), name_(std::move(name)) {}
  ~InotifyWatch() override { ::close(fd_); }

  bool Changed() override {
    alignas(struct inotify_event) char buf[4096];
    // Bounded: the queue holds what was written before this call; a writer
    // still busy cannot keep us here longer than a fixed number of reads.
    for (int round = 0; round < 1024 && !changed_; ++round) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        break;  // EAGAIN: queue empty
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          changed_ = true;
        } else if (ev->wd == file_wd_) {
          changed_ = true;
        } else if (ev->wd == dir_wd_ && ev->len > 0 && name_ == ev->name) {
          changed_ = true;
        }
      }
    }
    return changed_;
  }

 private:
  const int fd_;
  const int dir_wd_;
  const int file_wd_;
  const std::string name_;
  bool changed_ = false;
};

}  // namespace

std::unique_ptr<FileWatch> StartFileWatch(const std::string& path) {
  const std::filesystem::path p(path);
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return StartPollWatch(path);
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  const int dir_wd = ::inotify_add_watch(fd, dir.c_str(), kDirMask | IN_ONLYDIR);
  const int file_wd = ::inotify_add_watch(fd, path.c_str(), kFileMask);
  if (dir_wd < 0 || file_wd < 0) {
    ::close(fd);
    return StartPollWatch(path);
  }
  return std::make_unique<InotifyWatch>(fd, dir_wd, file_wd, p.filename().string());
}

}  // namespace itemgate::config::internal
