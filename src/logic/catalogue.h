// The `catalogue` section: how the item service keeps adds and edits from
// overlapping.
//
//   logic::CatalogueSettings s;
//   if (Error e = logic::ApplyCatalogueConfig(config::Default(), s)) return e;
//   logic::SetCatalogueSettings(s);   // before requests are served
//
//   catalogue:
//     writeLock: database   # process (default) or database
#pragma once

#include "core/base/error.h"

namespace itemgate::config {
class Reader;
class Value;
}  // namespace itemgate::config

namespace itemgate::logic {

enum class WriteLock {
  // Adds and edits run one at a time within this process.
  kProcess,
  // Besides, each holds the database's application lock for its whole
  // duration, so that several processes writing to one database take turns.
  kDatabase,
};

struct CatalogueSettings {
  WriteLock write_lock = WriteLock::kProcess;
};

// Reads the `catalogue` section (absent: the defaults). Fails with a clear
// message for a value of the wrong form.
Error ApplyCatalogueConfig(config::Reader& reader, CatalogueSettings& settings);
Error ApplyCatalogueSection(const config::Value* section,
                            CatalogueSettings& settings);

// The settings the item service follows. Set on the start-up thread before
// requests are served; read from any thread afterwards.
void SetCatalogueSettings(const CatalogueSettings& settings);
CatalogueSettings CurrentCatalogueSettings();

}  // namespace itemgate::logic
