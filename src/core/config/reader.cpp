// The process-wide configuration reader and its overrides.
#include "core/config/reader.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/config/file_reader.h"

namespace itemgate::config {
namespace {

constexpr const char* kDefaultName = "config";

struct Overrides {
  std::mutex mu;
  std::string file;            // guarded by mu
  std::string dir;             // guarded by mu
  FileReader* made = nullptr;  // guarded by mu; set once Default() exists
};

Overrides& State() {
  static Overrides* state = new Overrides();
  return *state;
}

std::string NameOf(const std::string& file) {
  return file.empty() ? kDefaultName : file;
}

std::vector<std::string> DirsOf(const std::string& dir) {
  if (dir.empty()) return DefaultSearchDirs();
  return UniqueExistingDirs({dir});
}

}  // namespace

Reader& Default() {
  static FileReader* reader = [] {
    Overrides& s = State();
    std::lock_guard lock(s.mu);
    s.made = new FileReader(NameOf(s.file), DirsOf(s.dir));
    return s.made;
  }();
  return *reader;
}

Result<std::shared_ptr<const Value>> FindSection(Reader& reader,
                                                 std::string_view name) {
  if (!reader.Available()) return std::shared_ptr<const Value>();
  Result<std::shared_ptr<const Value>> data = reader.Data();
  if (!data || !*data) return data;
  const Value* section = (*data)->FindKey(name);
  if (section == nullptr) return std::shared_ptr<const Value>();
  return std::shared_ptr<const Value>(*data, section);  // shares the tree
}

const Value& InstanceSettings(const Value& section) {
  static const Value kEmpty = Value::MakeMap();
  const Value* map = section.Find("default");
  if (map != nullptr && map->IsMap() && !map->map().empty()) return *map;
  return section.IsMap() ? section : kEmpty;
}

Error SetOverrides(const std::string& file_name, const std::string& dir) {
  if (!dir.empty()) {
    std::error_code ec;
    const auto status = std::filesystem::status(dir, ec);
    if (!std::filesystem::exists(status)) {
      return Error::New(fmt::format(
          "configuration directory path \"{}\" does not exist", dir));
    }
    if (!std::filesystem::is_directory(status)) {
      return Error::New(fmt::format(
          "SetPath failed: path \"{}\" should be directory type", dir));
    }
  }
  Overrides& s = State();
  std::lock_guard lock(s.mu);
  s.file = file_name;
  s.dir = dir;
  // Normally called before the reader is first used; if not, it follows.
  if (s.made != nullptr) s.made->Reset(NameOf(file_name), DirsOf(dir));
  return {};
}

}  // namespace itemgate::config
