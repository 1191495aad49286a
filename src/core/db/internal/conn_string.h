// The ODBC connection text for a node's connection items, for the FreeTDS
// driver (default) or Microsoft's ODBC drivers (chosen by an item
// driver=...). Everything driver-specific lives here.
//
//   std::string s = OdbcConnectionString(ConnectionItems(node));
//   // DRIVER={FreeTDS};UID=sa;PWD={p;w}};SERVER=db1;…;ClientCharset=UTF-8
#pragma once

#include <string>
#include <string_view>

#include "core/db/settings.h"

namespace itemgate::db::internal {

// A value as ODBC reads it back unchanged: as it stands when it holds none
// of ; { } = and no blanks at its ends, else between braces with every "}"
// doubled.
std::string QuoteOdbcValue(std::string_view value);

// The connection text. The later of two items of the same meaning wins.
// Known items are translated to the driver's keywords (user id, password,
// server, port, database, encrypt, app name); node settings given as items
// are left out; other items pass as they are, each keyword once. An empty
// user asks for integrated login. With FreeTDS the client charset is UTF-8
// and the protocol TDS 7.4 unless items say otherwise.
std::string OdbcConnectionString(const Pairs& items);

// The data source named without secrets: "user=sa host=db1 port=1433
// database=shop".
std::string DataSourceName(const Pairs& items);

}  // namespace itemgate::db::internal
