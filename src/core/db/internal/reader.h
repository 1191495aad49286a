// Reading what an executed statement returned: the first result's rows as
// cells typed by their columns, every further result drained.
//
//   if (Error e = stmt.Execute(*call.text, call.params)) ...;
//   ResultSet rs;
//   if (Error e = ReadResults(stmt, &rs)) ...;   // the failed call's
//
// Thread rule: used by the thread that runs the statement.
#pragma once

#include "core/db/internal/odbc.h"
#include "core/db/value.h"

namespace itemgate::db::internal {

// The failed driver call's error (odbc::DiagOf reads its diagnostics); rs
// then holds the rows read before.
Error ReadResults(odbc::Statement& stmt, ResultSet* rs);

}  // namespace itemgate::db::internal
