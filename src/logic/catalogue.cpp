// Reading and keeping the `catalogue` section.
#include "logic/catalogue.h"

#include <atomic>
#include <string>

#include "core/config/reader.h"
#include "core/config/value.h"

namespace itemgate::logic {
namespace {

std::atomic<WriteLock> g_write_lock{WriteLock::kProcess};

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Error Invalid(std::string_view key, const config::Value& v,
              std::string_view expected) {
  return Error::WithCode(codes::kInvalidConfiguration,
                         "invalid value \"" + v.AsText() +
                             "\" for catalogue setting \"" + std::string(key) +
                             "\": expected " + std::string(expected));
}

}  // namespace

Error ApplyCatalogueSection(const config::Value* section,
                            CatalogueSettings& settings) {
  settings = CatalogueSettings{};
  if (section == nullptr || section->IsNull()) return {};
  if (!section->IsMap()) {
    if (section->IsScalar() && section->Scalar().empty()) return {};
    return Invalid("catalogue", *section, "a section");
  }
  if (const config::Value* v = section->FindKey("writeLock")) {
    const std::string text = v->IsScalar() ? Lower(v->Scalar()) : std::string();
    if (text == "process") {
      settings.write_lock = WriteLock::kProcess;
    } else if (text == "database") {
      settings.write_lock = WriteLock::kDatabase;
    } else {
      return Invalid("writeLock", *v, "process or database");
    }
  }
  return {};
}

Error ApplyCatalogueConfig(config::Reader& reader,
                           CatalogueSettings& settings) {
  settings = CatalogueSettings{};
  if (!reader.Available()) return {};
  auto data = reader.Data();
  if (!data) return data.error();
  if (!*data) return {};
  return ApplyCatalogueSection((**data).FindKey("catalogue"), settings);
}

void SetCatalogueSettings(const CatalogueSettings& settings) {
  g_write_lock.store(settings.write_lock, std::memory_order_relaxed);
}

CatalogueSettings CurrentCatalogueSettings() {
  CatalogueSettings s;
  s.write_lock = g_write_lock.load(std::memory_order_relaxed);
  return s;
}

}  // namespace itemgate::logic
