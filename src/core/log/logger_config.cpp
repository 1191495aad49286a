// Logger settings from a configuration section: level sets, the keys of
// the "logger" section and the log directory.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/base/ascii.h"
#include "core/config/value.h"
#include "core/log/logger.h"

namespace itemgate::log {
namespace {

// One level bit by its tag or name ("ERRO", "error") or by its number.
std::optional<int> LevelBitByName(std::string_view name) {
  static const std::pair<const char*, int> kNames[] = {
      {"DEBU", kDebug},      {"DEBUG", kDebug},       {"INFO", kInfo},
      {"NOTI", kNotice},     {"NOTICE", kNotice},     {"WARN", kWarning},
      {"WARNING", kWarning}, {"ERRO", kError},        {"ERROR", kError},
      {"CRIT", kCritical},   {"CRITICAL", kCritical}, {"PANI", kPanic},
      {"PANIC", kPanic},     {"FATA", kFatal},        {"FATAL", kFatal},
  };
  std::string up = ascii::Uppered(name);
  for (const auto& [n, bit] : kNames) {
    if (up == n) return bit;
  }
  if (auto n = config::ParseInt(name)) {
    for (const auto& [unused, bit] : kNames) {
      if (bit == *n) return bit;
    }
  }
  return std::nullopt;
}

// A settings key by the key rule, with its long name where it has one.
const config::Value* Find(const config::Value& map, std::string_view key,
                          std::string_view long_name = {}) {
  return map.FindKey(key, long_name.empty() ? key : long_name);
}

itemgate::Error BadValue(std::string_view key, const config::Value& v) {
  return itemgate::Error::New(fmt::format(
      "invalid value \"{}\" for logger setting \"{}\"", v.AsText(), key));
}

// The switches and texts: no value of theirs is refused.
void ReadSwitchesAndTexts(const config::Value& map, LoggerSettings& s) {
  if (const config::Value* v = Find(map, "stdout", "StdoutPrint"))
    s.stdout_print = config::ParseBool(v->AsText());
  if (const config::Value* v = Find(map, "file")) s.file = v->AsText();
  if (const config::Value* v = Find(map, "header", "HeaderPrint"))
    s.header_print = config::ParseBool(v->AsText());
  if (const config::Value* v = Find(map, "levelPrint"))
    s.level_print = config::ParseBool(v->AsText());
  if (const config::Value* v = Find(map, "timeFormat"))
    s.time_format = v->AsText();
  if (const config::Value* v = Find(map, "prefix")) s.prefix = v->AsText();
  if (const config::Value* v = Find(map, "stFilter")) s.st_filter = v->AsText();
  if (const config::Value* v = Find(map, "stdoutColorDisabled"))
    s.stdout_color_disabled = config::ParseBool(v->AsText());
  if (const config::Value* v = Find(map, "writerColorEnable"))
    s.writer_color_enable = config::ParseBool(v->AsText());
}

// Whole numbers, durations and the rotation size; the first key whose value
// does not read fails.
itemgate::Error ReadNumbers(const config::Value& map, LoggerSettings& s) {
  struct IntKey {
    const char* key;
    int* to;
  };
  for (const IntKey& k :
       {IntKey{"flags", &s.flags}, IntKey{"stStatus", &s.st_status},
        IntKey{"stSkip", &s.st_skip},
        IntKey{"rotateBackupLimit", &s.rotate_backup_limit},
        IntKey{"rotateBackupCompress", &s.rotate_backup_compress}}) {
    if (const config::Value* v = Find(map, k.key)) {
      auto n = config::ParseInt(v->AsText());
      if (!n) return BadValue(k.key, *v);
      *k.to = static_cast<int>(*n);
    }
  }
  struct DurationKey {
    const char* key;
    std::int64_t* to;
  };
  for (const DurationKey& k :
       {DurationKey{"rotateExpire", &s.rotate_expire_ns},
        DurationKey{"rotateBackupExpire", &s.rotate_backup_expire_ns},
        DurationKey{"rotateCheckInterval", &s.rotate_check_interval_ns}}) {
    if (const config::Value* v = Find(map, k.key)) {
      auto n = config::ParseDuration(v->AsText());
      if (!n) return BadValue(k.key, *v);
      *k.to = *n;
    }
  }
  if (const config::Value* v = Find(map, "rotateSize")) {
    auto n = config::ParseSize(v->AsText());
    if (!n) return BadValue("rotateSize", *v);
    s.rotate_size = *n;
  }
  return {};
}

// The context keys (one text or a list) and the level prefixes (a map from
// level name or number to its tag).
itemgate::Error ReadLists(const config::Value& map, LoggerSettings& s) {
  if (const config::Value* v = Find(map, "ctxKeys")) {
    s.ctx_keys.clear();
    if (v->IsList()) {
      for (const config::Value& k : v->list()) s.ctx_keys.push_back(k.AsText());
    } else if (!v->AsText().empty()) {
      s.ctx_keys.push_back(v->AsText());
    }
  }
  if (const config::Value* v = Find(map, "levelPrefixes")) {
    if (!v->IsMap()) return BadValue("levelPrefixes", *v);
    for (const auto& [key, text] : v->map()) {
      auto bit = LevelBitByName(key);
      if (!bit) return BadValue("levelPrefixes", *v);
      s.level_prefixes[*bit] = text.AsText();
    }
  }
  return {};
}

// Makes the log directory `path` with its parents; empty is no directory.
itemgate::Error MakeLogDirectory(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (!ec && std::filesystem::is_directory(path)) return {};
  if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
  std::error_code cwd_ec;
  std::string cwd = std::filesystem::current_path(cwd_ec).string();
  return itemgate::Error::New(fmt::format(
      "Mkdir \"{}\" failed in PWD \"{}\": {}", path, cwd, ec.message()));
}

}  // namespace

std::optional<int> LevelSetByName(std::string_view name) {
  static const std::pair<const char*, int> kSets[] = {
      {"ALL", 1008},   {"DEV", 1008},    {"DEVELOP", 1008}, {"DEBU", 1008},
      {"DEBUG", 1008}, {"INFO", 992},    {"NOTI", 960},     {"NOTICE", 960},
      {"WARN", 896},   {"WARNING", 896}, {"PROD", 896},     {"PRODUCT", 896},
      {"ERRO", 768},   {"ERROR", 768},   {"CRIT", 512},     {"CRITICAL", 512},
  };
  std::string up = ascii::Uppered(name);
  for (const auto& [n, set] : kSets) {
    if (up == n) return set;
  }
  return std::nullopt;
}

itemgate::Error Logger::SetConfigWithMap(const config::Value& map) {
  if (!map.IsMap()) return {};
  LoggerSettings s = settings_;
  if (const config::Value* v = map.FindKey("level")) {
    auto set = LevelSetByName(v->AsText());
    if (!set)
      return itemgate::Error::New(
          fmt::format("invalid level string: {}", v->AsText()));
    s.level = *set;
  }
  ReadSwitchesAndTexts(map, s);
  if (itemgate::Error e = ReadNumbers(map, s)) return e;
  if (itemgate::Error e = ReadLists(map, s)) return e;
  // The path last: it is the only setting that touches the disk.
  if (const config::Value* v = map.FindKey("path")) {
    if (itemgate::Error e = MakeLogDirectory(v->AsText())) return e;
    s.path = v->AsText();
  }
  settings_ = std::move(s);
  return {};
}

itemgate::Error Logger::SetPath(const std::string& path) {
  config::Value map = config::Value::MakeMap();
  map.Set("path", config::Value::Text(path));
  return SetConfigWithMap(map);
}

bool Logger::SetLevelString(std::string_view name) {
  auto set = LevelSetByName(name);
  if (!set) return false;
  settings_.level = *set;
  return true;
}

}  // namespace itemgate::log
