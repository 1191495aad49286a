// Logger: levels, the one line format, standard output and dated files.
//
//   log::Process().Print(nullptr, fmt::format("{}: server gracefully ...", pid));
//   server_logger.Info(&ctx, "listening");
//   if (Error e = logger.SetConfigWithMap(section)) return e;
//
// Thread rule: a Logger may be used from any number of threads; each line is
// formatted by the caller and written whole with a single write per output.
// Settings are changed only during start-up, before the logger is shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/base/ctx.h"
#include "core/base/error.h"
#include "core/log/settings.h"

namespace itemgate::config {
class Value;
}

namespace itemgate::log {

class Logger {
 public:
  Logger();  // default settings (the verbosity switch applied)
  explicit Logger(LoggerSettings settings);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // A new logger with a copy of this one's settings.
  std::unique_ptr<Logger> Clone() const;

  // ctx may be nullptr (no trace id, no ctxKeys values).
  void Print(const Ctx* ctx, std::string_view msg);  // plain line, no tag
  void Debug(const Ctx* ctx, std::string_view msg);
  void Info(const Ctx* ctx, std::string_view msg);
  void Notice(const Ctx* ctx, std::string_view msg);
  void Warning(const Ctx* ctx, std::string_view msg);
  void Error(const Ctx* ctx, std::string_view msg);
  void Critical(const Ctx* ctx, std::string_view msg);
  // Writes the line, then throws std::runtime_error carrying msg.
  [[noreturn]] void Panic(const Ctx* ctx, std::string_view msg);
  // Writes the line, then ends the process with status 1.
  [[noreturn]] void Fatal(const Ctx* ctx, std::string_view msg);
  // Writes a line of `level` (a Level bit) if the level set allows it.
  void Log(const Ctx* ctx, Level level, std::string_view msg);

  // Applies a settings map by the key rules. Fails with
  // "invalid level string: <v>" for a bad level, or
  // "Mkdir \"<path>\" failed in PWD \"<cwd>\": <reason>" for a bad path;
  // on failure the settings are unchanged.
  itemgate::Error SetConfigWithMap(const config::Value& map);
  itemgate::Error SetPath(const std::string& path);
  // Sets the level set by name; false when the name is no level name.
  bool SetLevelString(std::string_view name);
  void SetLevel(int level_bits);
  void SetStdoutPrint(bool on);
  void SetHeaderPrint(bool on);
  void SetLevelPrint(bool on);
  void SetFile(std::string pattern);
  void SetStackStatus(int st);

  const LoggerSettings& settings() const { return settings_; }
  bool Enabled(Level level) const;

 private:
  LoggerSettings settings_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process logger: default settings, never configured from a file.
Logger& Process();

// The verbosity switch: when off, loggers made afterwards lose DEBU.
void SetVerbose(bool on);
bool Verbose();

}  // namespace itemgate::log
