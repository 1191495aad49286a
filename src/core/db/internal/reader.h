// Reading what an executed statement returned: the first result's rows as
// cells typed by their columns, every further result drained.
//
//   if (auto diag = stmt.Execute(*call.text, call.params)) ...;
//   ResultSet rs;
//   if (auto diag = ReadResults(stmt, &rs)) ...;   // the failed call's
//
// Thread rule: used by the thread that runs the statement.
#pragma once

#include "core/db/internal/odbc.h"
#include "core/db/value.h"

namespace itemgate::db::internal {

// Set when a driver call failed; rs then holds the rows read before.
odbc::Failed ReadResults(odbc::Statement& stmt, ResultSet* rs);

}  // namespace itemgate::db::internal
