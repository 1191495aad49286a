// Minimal logger: standard output only (full implementation pending).
#include "core/log/logger.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/config/value.h"

namespace itemgate::log {

struct Logger::Impl {};

namespace {
bool g_verbose = true;
}

Logger::Logger() : impl_(std::make_unique<Impl>()) {
  if (!g_verbose) settings_.level &= ~kDebug;
}
Logger::Logger(LoggerSettings s) : settings_(std::move(s)), impl_(std::make_unique<Impl>()) {}
Logger::~Logger() = default;
std::unique_ptr<Logger> Logger::Clone() const { return std::make_unique<Logger>(settings_); }
bool Logger::Enabled(Level level) const {
  return level >= kPanic || level == kLevelNone || (settings_.level & level) != 0;
}
void Logger::Log(const Ctx*, Level level, std::string_view msg) {
  if (!Enabled(level)) return;
  std::string line(msg);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
void Logger::Print(const Ctx* c, std::string_view m) { Log(c, kLevelNone, m); }
void Logger::Debug(const Ctx* c, std::string_view m) { Log(c, kDebug, m); }
void Logger::Info(const Ctx* c, std::string_view m) { Log(c, kInfo, m); }
void Logger::Notice(const Ctx* c, std::string_view m) { Log(c, kNotice, m); }
void Logger::Warning(const Ctx* c, std::string_view m) { Log(c, kWarning, m); }
void Logger::Error(const Ctx* c, std::string_view m) { Log(c, kError, m); }
void Logger::Critical(const Ctx* c, std::string_view m) { Log(c, kCritical, m); }
void Logger::Panic(const Ctx* c, std::string_view m) {
  Log(c, kPanic, m);
  throw std::runtime_error(std::string(m));
}
void Logger::Fatal(const Ctx* c, std::string_view m) {
  Log(c, kFatal, m);
  std::exit(1);
}
itemgate::Error Logger::SetConfigWithMap(const config::Value&) { return {}; }
itemgate::Error Logger::SetPath(const std::string& p) { settings_.path = p; return {}; }
bool Logger::SetLevelString(std::string_view) { return true; }
void Logger::SetLevel(int l) { settings_.level = l; }
void Logger::SetStdoutPrint(bool on) { settings_.stdout_print = on; }
void Logger::SetHeaderPrint(bool on) { settings_.header_print = on; }
void Logger::SetLevelPrint(bool on) { settings_.level_print = on; }
void Logger::SetFile(std::string p) { settings_.file = std::move(p); }
void Logger::SetStackStatus(int st) { settings_.st_status = st; }

Logger& Process() {
  static Logger* logger = new Logger();
  return *logger;
}
void SetVerbose(bool on) { g_verbose = on; }
bool Verbose() { return g_verbose; }

}  // namespace itemgate::log
