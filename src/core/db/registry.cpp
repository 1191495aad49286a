// The process-wide database handles by group, made from the `database`
// section of the configuration on first use.
#include <atomic>
#include <map>
#include <mutex>

#include "core/config/reader.h"
#include "core/config/value.h"
#include "core/db/database.h"

namespace itemgate::db {

namespace {

Result<SectionInput> ReadDefaultSection() {
  SectionInput in;
  config::Reader& reader = config::Default();
  if (!reader.Available()) {
    in.file_missing = true;
    auto data = reader.Data();
    in.search_error = data ? std::string() : data.error().FullText();
    return in;
  }
  auto data = reader.Data();
  if (!data) return data.error();  // a file that cannot be parsed
  if (!*data) return in;
  std::shared_ptr<const config::Value> tree = *data;
  const config::Value* section = tree->FindKey("database");
  if (section) {
    for (const auto& [key, value] : tree->map()) {
      if (&value == section) in.name = key;
    }
    in.section = std::shared_ptr<const config::Value>(tree, section);
  }
  return in;
}

struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Database>, std::less<>> handles;
  SectionLoader loader;
  // Counts the resets; a thread's remembered handle is good while the count
  // it saw stays.
  std::atomic<std::uint64_t> generation{0};
};

// The handle this thread got last, so that the lookup of every statement
// needs no lock.
struct LastHandle {
  std::uint64_t generation = ~std::uint64_t{0};
  std::string group;
  Database* db = nullptr;
};

Registry& Handles() {
  static Registry* r = new Registry();  // lives to the end of the process
  return *r;
}

}  // namespace

Result<Database*> Database::Instance(std::string_view group) {
  Registry& r = Handles();
  thread_local LastHandle last;
  const std::uint64_t generation = r.generation.load(std::memory_order_acquire);
  if (last.db && last.generation == generation && last.group == group)
    return last.db;
  std::lock_guard lock(r.mu);
  Database* raw = nullptr;
  if (auto it = r.handles.find(group); it != r.handles.end()) {
    raw = it->second.get();
  } else {
    auto input = r.loader ? r.loader() : ReadDefaultSection();
    if (!input) return input.error();
    auto db = Open(*input, group);
    if (!db) return db.error();
    raw = db->get();
    r.handles.emplace(std::string(group), std::move(*db));
  }
  last.generation = r.generation.load(std::memory_order_acquire);
  last.group = std::string(group);
  last.db = raw;
  return raw;
}

void SetSectionLoader(SectionLoader loader) {
  Registry& r = Handles();
  std::lock_guard lock(r.mu);
  r.loader = std::move(loader);
}

void ResetForTesting() {
  Registry& r = Handles();
  std::lock_guard lock(r.mu);
  r.generation.fetch_add(1, std::memory_order_acq_rel);
  r.handles.clear();
}

Result<bool> SectionPresent() {
  Registry& r = Handles();
  std::lock_guard lock(r.mu);
  auto input = r.loader ? r.loader() : ReadDefaultSection();
  if (!input) return input.error();
  return input->section != nullptr;
}

std::int64_t MostOpenConnections() {
  Registry& r = Handles();
  std::lock_guard lock(r.mu);
  auto input = r.loader ? r.loader() : ReadDefaultSection();
  if (!input) return 0;
  return MostOpenConnections(*input);
}

}  // namespace itemgate::db
