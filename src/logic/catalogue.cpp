// Reading and keeping the `catalogue` section.
#include "logic/catalogue.h"

#include <atomic>
#include <string>

#include "core/base/ascii.h"
#include "core/config/reader.h"
#include "core/config/value.h"

namespace itemgate::logic {
namespace {

std::atomic<WriteLock> g_write_lock{WriteLock::kProcess};

Error Invalid(std::string_view key, const config::Value& v,
              std::string_view expected) {
  return Error::WithCode(
      codes::kInvalidConfiguration,
      config::InvalidValueText("catalogue", key, v, expected));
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
    const std::string text =
        v->IsScalar() ? ascii::Lowered(v->Scalar()) : std::string();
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
  Result<std::shared_ptr<const config::Value>> section =
      config::FindSection(reader, "catalogue");
  if (!section) return section.error();
  return ApplyCatalogueSection(section->get(), settings);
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
