// Small platform seams of the configuration reader: where the executable
// is, and a watch that tells whether one file has changed.
#pragma once

#include <memory>
#include <string>

namespace itemgate::config::internal {

// The full path of the running executable; empty when it cannot be told.
std::string ExecutablePath();

// FileWatch: reports whether a file has been written, created, removed,
// moved or had its permissions changed since the watch was started.
// Changed() stays true once it has been true. Not thread-safe: the reader
// calls it under its own lock.
class FileWatch {
 public:
  virtual ~FileWatch() = default;
  virtual bool Changed() = 0;
};

// Starts a watch on `path`. Never null: when the system's notification
// cannot be used, the file's status is compared on each Changed() instead.
std::unique_ptr<FileWatch> StartFileWatch(const std::string& path);

// The status-comparing watch, on every system.
std::unique_ptr<FileWatch> StartPollWatch(const std::string& path);

}  // namespace itemgate::config::internal
