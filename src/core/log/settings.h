// LoggerSettings: one logger's settings with their defaults; Level bits.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace itemgate::log {

enum Level : int {
  kLevelNone = 0,
  kDebug = 16,
  kInfo = 32,
  kNotice = 64,
  kWarning = 128,
  kError = 256,
  kCritical = 512,
  kPanic = 1024,
  kFatal = 2048,
};

inline constexpr int kLevelAll = 1008;  // DEBU to CRIT

struct LoggerSettings {
  int level = kLevelAll;
  bool stdout_print = true;
  std::string path;  // directory of log files; empty: none
  std::string file = "{Y-m-d}.log";
  bool header_print = true;
  bool level_print = true;
  // "default": 2025-03-09T14:05:09.123+08:00; "": built from the flags 8,
  // 16, 32; else a date pattern (letters of log::FormatDate).
  std::string time_format = "default";
  int flags = 40;  // 1 background writer; 2, 4 caller file; 64 function
  std::string prefix;
  int st_status = 1;
  int st_skip = 0;
  std::string st_filter;
  std::vector<std::string> ctx_keys;
  std::map<int, std::string> level_prefixes;  // empty: the standard tags
  bool stdout_color_disabled = false;
  bool writer_color_enable = false;
  std::int64_t rotate_size = 0;       // bytes; 0: off
  std::int64_t rotate_expire_ns = 0;  // 0: off
  int rotate_backup_limit = 0;
  std::int64_t rotate_backup_expire_ns = 0;
  int rotate_backup_compress = 0;
  std::int64_t rotate_check_interval_ns = 3600LL * 1000000000LL;
};

}  // namespace itemgate::log
