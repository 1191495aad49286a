// The stand-in's engine: T-SQL on a SQLite file, with the journal, the fault
// table and the sys views.
#include "engine/engine.h"

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <set>

#include "engine/sqlite_engine.h"
#include "engine/values.h"

namespace standin {

namespace engine_internal {

bool SqliteEngine::Init(const EngineOptions& options, std::string* error) {
  Lease lease(this, nullptr);
  sqlite3* db = lease.db();
  if (!db) {
    *error = lease.error();
    return false;
  }
  if (!CreateControlTables(db, error)) return false;
  if (!ReloadSchema(db, error)) return false;
  if (options.create_catalogue_schema && !CreateCatalogue(db, error))
    return false;
  if (options.seed_demo && !SeedDemo(db, error)) return false;
  return true;
}

Outcome SqliteEngine::Batch(std::uint64_t connection, const std::string& text,
                            const std::atomic<bool>& cancel) {
  functions::SetCurrentConnection(connection);
  Outcome out;
  Lease lease(this, &cancel, connection);
  if (!lease.db()) {
    StatementOutcome s;
    s.error =
        MakeError(4060, "Cannot open database \"" + db_name_ +
                            "\" requested by the login. " + lease.error());
    out.statements.push_back(std::move(s));
    return out;
  }
  const bool reads = ReadsOnly(lease, text);
  lease.Defer(WriteJournal(lease.db(), connection, "batch", text, "[]", reads));
  ReadHold hold(this, lease.db(), reads);
  RunBatch(lease.db(), connection, text, {}, cancel, &out);
  EndIfVictim(connection, &out);
  return out;
}

Outcome SqliteEngine::ExecuteSql(std::uint64_t connection,
                                 const std::string& statement,
                                 const std::string& declarations,
                                 const std::vector<Param>& params,
                                 const std::atomic<bool>& cancel) {
  functions::SetCurrentConnection(connection);
  Outcome out;
  Lease lease(this, &cancel, connection);
  if (!lease.db()) {
    StatementOutcome s;
    s.error =
        MakeError(4060, "Cannot open database \"" + db_name_ +
                            "\" requested by the login. " + lease.error());
    out.statements.push_back(std::move(s));
    return out;
  }
  std::shared_ptr<const ParsedDeclarations> declared =
      Declarations(declarations);
  const std::vector<Declaration>& decls = declared->list;
  const std::optional<ServerError>& decl_error = declared->error;
  bool already = false;
  {
    std::lock_guard<std::mutex> lock(journal_mu_);
    auto it = journalled_.find(connection);
    if (it != journalled_.end()) {
      already = it->second == statement;
      journalled_.erase(it);
    }
  }
  const bool reads = ReadsOnly(lease, statement);
  if (!already)
    lease.Defer(WriteJournal(lease.db(), connection, "sp_executesql", statement,
                             ParamsJson(params, decl_error ? nullptr : &decls),
                             reads));
  auto fail = [&](const ServerError& e) {
    StatementOutcome s;
    s.error = e;
    out.statements.push_back(std::move(s));
    return out;
  };
  if (decl_error) return fail(*decl_error);
  // Match values to declarations: by name, or in declaration order.
  ParamMap bound;
  std::size_t positional = 0;
  std::set<std::string> given;
  for (const Param& p : params) {
    const Declaration* d = nullptr;
    if (p.name.empty()) {
      if (positional >= decls.size())
        return fail(MakeError(8144,
                              "Procedure or function sp_executesql has too "
                              "many arguments specified."));
      d = &decls[positional++];
    } else {
      std::string n = sql::Lower(p.name[0] == '@' ? p.name : "@" + p.name);
      for (const Declaration& x : decls)
        if (x.name == n) d = &x;
      if (!d) {
        if (!decls.empty())
          return fail(MakeError(
              8145,
              p.name + " is not a parameter for procedure sp_executesql."));
        // No declaration list: the value's own type is its declaration.
        BoundParam b;
        b.type = p.type;
        b.type_name =
            p.type.name.empty() ? values::NaturalType(p.value) : p.type.name;
        b.value = p.value;
        bound[n] = b;
        continue;
      }
    }
    BoundParam b;
    b.type = d->type;
    b.type_name = d->type.name;
    std::string from =
        p.type.name.empty() ? values::NaturalType(p.value) : p.type.name;
    if (auto err = values::Convert(p.value, from, d->type, &b.value)) {
      // A value that does not fit its declaration is reported as such.
      if (err->number == 245 || err->number == 248 || err->number == 244 ||
          err->number == 220 || err->number == 232 || err->number == 8115)
        err = MakeError(8114, "Error converting data type " + from + " to " +
                                  d->type.name + ".");
      err->severity = SeverityOf(err->number);
      return fail(*err);
    }
    given.insert(d->name);
    bound[d->name] = b;
  }
  for (const Declaration& d : decls) {
    if (given.count(d.name)) continue;
    if (d.output) {
      BoundParam b;
      b.type = d.type;
      b.type_name = d.type.name;
      b.value = Null{};
      bound[d.name] = b;
      continue;
    }
    return fail(MakeError(8178, "The parameterized query '(" + declarations +
                                    ")" + statement.substr(0, 40) +
                                    "' expects the parameter '" + d.name +
                                    "', which was not supplied."));
  }
  ReadHold hold(this, lease.db(), reads);
  RunBatch(lease.db(), connection, statement, bound, cancel, &out);
  EndIfVictim(connection, &out);
  return out;
}

std::shared_ptr<const SqliteEngine::ParsedDeclarations>
SqliteEngine::Declarations(const std::string& text) {
  if (auto hit = declarations_.Find(text)) return hit;
  auto parsed = std::make_shared<ParsedDeclarations>();
  parsed->error = ParseDeclarations(text, &parsed->list);
  declarations_.Put(text, parsed);
  return parsed;
}

}  // namespace engine_internal

std::unique_ptr<Engine> Engine::Open(const std::string& path,
                                     const EngineOptions& options,
                                     std::string* error) {
  // SQLite's allocation statistics take a process-wide lock on every
  // allocation; nothing here reads them. Only possible before SQLite's first
  // use in the process, and harmless when too late.
  static std::once_flag sqlite_config;
  std::call_once(sqlite_config,
                 [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  auto engine = std::make_unique<engine_internal::SqliteEngine>(path);
  std::string err;
  if (!engine->Init(options, &err)) {
    if (error) *error = err;
    return nullptr;
  }
  return engine;
}

}  // namespace standin
