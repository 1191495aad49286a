// Platform: Windows. The file watch: the file's directory is watched with
// ReadDirectoryChangesW for entries naming the file, so that writes, size,
// attribute and security changes, creation, removal and renames are seen
// even when size and time stamp stay the same (the time stamp moves in
// steps of several milliseconds). The status comparison runs as well, for a
// change that the directory does not report (through another link). A lost
// notification (buffer overflow) or a failed watch counts as a change.
#include <windows.h>

#include <cstddef>
#include <filesystem>

#include "core/config/internal/platform.h"

namespace itemgate::config::internal {
namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                          FILE_NOTIFY_CHANGE_SECURITY | FILE_NOTIFY_CHANGE_CREATION;

class DirectoryWatch final : public FileWatch {
 public:
  DirectoryWatch(HANDLE dir, HANDLE event, std::wstring name, std::unique_ptr<FileWatch> poll)
      : dir_(dir), name_(std::move(name)), poll_(std::move(poll)) {
    ov_.hEvent = event;
    pending_ = Issue();
  }
  ~DirectoryWatch() override {
    if (pending_) {
      // The buffer must outlive the request: wait for its cancellation.
      DWORD n = 0;
      CancelIoEx(dir_, &ov_);
      GetOverlappedResult(dir_, &ov_, &n, TRUE);
    }
    CloseHandle(dir_);
    CloseHandle(ov_.hEvent);
  }

  bool Changed() override {
    // Bounded: each round takes one batch of notifications already delivered.
    for (int round = 0; round < 64 && !changed_ && pending_; ++round) {
      DWORD n = 0;
      if (!GetOverlappedResult(dir_, &ov_, &n, FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE) break;  // nothing new
        changed_ = true;
        pending_ = false;
        break;
      }
      if (n == 0) {
        changed_ = true;  // overflow: the system kept no details
      } else {
        changed_ = NamesOurFile(n);
      }
      pending_ = Issue();
      if (!pending_) changed_ = true;
    }
    if (!changed_) changed_ = poll_->Changed();
    return changed_;
  }

 private:
  bool Issue() {
    ResetEvent(ov_.hEvent);
    return ReadDirectoryChangesW(dir_, buf_, sizeof buf_, FALSE, kFilter, nullptr, &ov_,
                                 nullptr) != 0;
  }

  bool NamesOurFile(DWORD bytes) const {
    std::size_t off = 0;
    for (;;) {
      if (off + sizeof(FILE_NOTIFY_INFORMATION) > bytes) return false;
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buf_ + off);
      const int len = static_cast<int>(info->FileNameLength / sizeof(WCHAR));
      // File names compare without case on Windows.
      if (CompareStringOrdinal(info->FileName, len, name_.c_str(),
                               static_cast<int>(name_.size()), TRUE) == CSTR_EQUAL) {
        return true;
      }
      if (info->NextEntryOffset == 0) return false;
      off += info->NextEntryOffset;
    }
  }

  const HANDLE dir_;
  const std::wstring name_;
  const std::unique_ptr<FileWatch> poll_;
  OVERLAPPED ov_{};
  alignas(DWORD) unsigned char buf_[16384];
  bool pending_ = false;
  bool changed_ = false;
};

}  // namespace

std::unique_ptr<FileWatch> StartFileWatch(const std::string& path) {
  const std::filesystem::path p(path);
  const std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
  HANDLE handle = CreateFileW(dir.wstring().c_str(), FILE_LIST_DIRECTORY,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) return StartPollWatch(path);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    CloseHandle(handle);
    return StartPollWatch(path);
  }
  return std::make_unique<DirectoryWatch>(handle, event, p.filename().wstring(),
                                          StartPollWatch(path));
}

}  // namespace itemgate::config::internal
