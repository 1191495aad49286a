// What the ODBC layer's source files share: the diagnostics of a failed
// call on a handle. Only for internal/odbc*.cpp, which include the driver
// manager's headers first.
#pragma once

#include "core/db/internal/odbc.h"

namespace itemgate::db::odbc {

// The diagnostic records of the failed call on `h` (a handle of `type`).
Diag DiagOfCall(SQLSMALLINT type, SQLHANDLE h);

}  // namespace itemgate::db::odbc
