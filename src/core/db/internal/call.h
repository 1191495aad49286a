// The sp_executesql call of a statement: its parameters (the statement text,
// the declaration of @p1 … and their values) and the call text. What is the
// same on every call of a statement — its text and declaration in UTF-16,
// the call text — is made once and kept.
//
//   Call call = MakeCall(st, /*offset_supported=*/true);
//   stmt.Execute(*call.text, call.params);
//
// Thread rule: MakeCall is safe from any thread; a Call is a value owned by
// one statement run.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/internal/odbc.h"
#include "core/db/model.h"

namespace itemgate::db::internal {

struct Call {
  // "{call sp_executesql(?,?,…)}", one marker per parameter; lives as long
  // as the process.
  const std::u16string* text = nullptr;
  std::vector<odbc::Param> params;
  // Keep the kept texts the parameters point to alive.
  std::shared_ptr<const std::u16string> statement16, declaration16;
};

// The SQL type `v` is declared as in sp_executesql's list.
std::string_view Declared(const SqlValue& v, bool offset_supported);

Call MakeCall(const Statement& st, bool offset_supported);

}  // namespace itemgate::db::internal
