// Values as SQL Server converts them: text to numbers, dates and times, with
// SQL Server's error numbers and messages; the text forms the stand-in
// stores dates in; cells read back from SQLite by declared type.
#pragma once

#include <optional>
#include <string>

#include "engine/engine.h"

struct sqlite3_value;

namespace standin::values {

// Parses "2025-03-09", "2025-03-09 14:05:09.1234567", "2025-03-09T14:05:09",
// "20250309", "14:05:09" (a time alone), each optionally followed by
// "+08:00", "-05:30" or "Z". `has_offset` tells whether an offset was given.
bool ParseDateTime(const std::string& text, DateTimeValue* out,
                   bool* has_offset);

// The stored text of a date/time value for a column of type `t`:
//   date "2025-03-09", time(n) "14:05:09.nnn",
//   datetime "2025-03-09 14:05:09.123", smalldatetime "2025-03-09 14:05:00",
//   datetime2(n) ".. .nnnnnnn", datetimeoffset(n) ".. +08:00".
// The value is rounded to the type's precision.
std::string FormatDateTime(const DateTimeValue& v, const SqlType& t);

// Adds whole seconds (any sign) to a value, carrying into the date.
DateTimeValue AddSeconds(const DateTimeValue& v, std::int64_t seconds);

// Rounds a date/time value to the precision of `t` (datetime: 1/300 s).
DateTimeValue RoundTo(const DateTimeValue& v, const SqlType& t);

// "-1234.56" for {"-123456", 2}.
std::string DecimalText(const Decimal& d);
// Parses a plain decimal text ("  -12.5 ") and rounds it to `scale`
// digits. False when the text is not a number.
bool ParseDecimal(const std::string& text, int scale, Decimal* out);
double DecimalToDouble(const Decimal& d);
Decimal DoubleToDecimal(double v, int scale);

// The SQL Server type name a cell naturally has ("bigint", "float",
// "nvarchar", "datetime2", ...).
std::string NaturalType(const Cell& c);

// Converts `in`, whose SQL Server type is `from` (a base name such as
// "nvarchar"), to `to`, the way SQL Server converts implicitly. The result
// has the cell kind of the target family: int64 for integers, bool for bit,
// Decimal for decimal/numeric/money, double for float/real, string for
// character types, DateTimeValue for dates and times.
std::optional<ServerError> Convert(const Cell& in, const std::string& from,
                                   const SqlType& to, Cell* out);

// The value of a numeric literal ("-12", "3000000000", "1.50") with the type
// SQL Server gives it: int when it has no point and fits int, otherwise
// numeric with the literal's own scale; float with an exponent ("1e10").
Cell NumberLiteral(const std::string& text, std::string* type);

// Text form of any cell (numbers plain, dates as stored for datetime2(7)).
std::string CellText(const Cell& c);

// JSON value of a cell for the journal.
std::string CellJson(const Cell& c, const SqlType& type);
std::string JsonString(const std::string& s);

// Shortest text that reads back as the same double.
std::string DoubleText(double v);

ServerError Error(int number, const std::string& message);

}  // namespace standin::values
