// Which diagnostics the server reported: the records as the drivers give
// them for the server's errors and for the client's own failures.
#include <gtest/gtest.h>

#include "core/db/internal/odbc.h"

namespace itemgate::db::odbc {
namespace {

TEST(OdbcDiag, ServerMessagesAreToldByNumberAndComponentNotByState) {
  struct Case {
    const char* name;
    DiagRecord record;
    bool from_server;
  };
  const std::string ft = "[FreeTDS][SQL Server]";
  const std::string ms = "[Microsoft][ODBC Driver 18 for SQL Server]";
  const Case cases[] = {
      // The server's errors, with the states FreeTDS gives them.
      {"conversion", {"22018", 245, ft + "Conversion failed."}, true},
      {"overflow as HY019",
       {"HY019", 8115, ft + "Arithmetic overflow error."},
       true},
      {"smallint overflow as HY019",
       {"HY019", 220, ft + "Arithmetic overflow error."},
       true},
      {"truncation",
       {"22001", 8152, ft + "String or binary data would be truncated."},
       true},
      {"truncation naming the column",
       {"42000", 2628, ft + "String or binary data…"},
       true},
      {"unique key",
       {"23000", 2627, ft + "Violation of UNIQUE KEY constraint."},
       true},
      {"foreign key",
       {"23000", 547, ft + "The INSERT statement conflicted…"},
       true},
      {"deadlock victim",
       {"40001", 1205, ft + "Transaction … deadlock victim."},
       true},
      {"raised", {"42000", 50000, ft + "it's broken"}, true},
      {"login refused",
       {"28000", 18456, ft + "Login failed for user 'sa'."},
       true},
      {"Microsoft's driver",
       {"22003", 8115, ms + "[SQL Server]Arithmetic overflow."},
       true},
      {"Microsoft's driver, general state",
       {"HY000", 8115, ms + "[SQL Server]Overflow."},
       true},
      // The client's own.
      {"link lost",
       {"08S01", 20004, ft + "Read from the server failed"},
       false},
      {"cannot connect", {"08001", 20009, ft + "Unable to connect"}, false},
      {"time limit", {"HYT00", 0, ft + "Timeout expired"}, false},
      {"time limit with a number",
       {"HYT00", 20003, ft + "Timeout expired"},
       false},
      {"cancelled", {"HY008", 0, ft + "Operation was cancelled"}, false},
      {"driver manager",
       {"IM002", 0, "[unixODBC][Driver Manager]Data source name not found"},
       false},
      {"driver's own, no number",
       {"HY000", 0, ft + "Memory allocation error"},
       false},
      {"Microsoft's driver, own",
       {"HYT00", 0, ms + "Query timeout expired"},
       false},
      {"a number without the component",
       {"HY000", 2402, "[FreeTDS]Conversion error"},
       false},
      {"warning", {"01000", 5701, ft + "Changed database context."}, false},
  };
  for (const Case& c : cases) {
    Diag d;
    d.records.push_back(c.record);
    EXPECT_EQ(d.FromServer(), c.from_server) << c.name;
  }
  EXPECT_FALSE(Diag().FromServer());
}

// A failed call's Error reads as the driver's message and gives back every
// record, also through the database layer's wrapping; an Error of another
// origin reads as one record of its text.
TEST(OdbcDiag, ErrorsCarryTheirRecords) {
  Diag d;
  d.records = {{"08S01", 0, "[FreeTDS][SQL Server]Write to the server failed"},
               {"01000", 0, "[FreeTDS][SQL Server]second"}};
  const Error e = Error::Wrap(DiagError(d), "SELECT 1");
  EXPECT_EQ(e.FullText(), "SELECT 1: Write to the server failed");
  const Diag back = DiagOf(e);
  ASSERT_EQ(back.records.size(), 2u);
  EXPECT_EQ(back.records[1].message, d.records[1].message);
  EXPECT_TRUE(back.ConnectionLevel());

  const Diag other = DiagOf(Error::New("cannot allocate a statement"));
  ASSERT_EQ(other.records.size(), 1u);
  EXPECT_EQ(other.Message(), "cannot allocate a statement");
  EXPECT_FALSE(other.FromServer());
}

}  // namespace
}  // namespace itemgate::db::odbc
