// The helpers the SQLite functions share, and their registration.
#include <cstdlib>
#include <vector>

#include "engine/functions/internal.h"
#include "engine/values.h"
#include "sql/types.h"

namespace standin::functions::internal {

namespace {

thread_local std::uint64_t current_connection = 0;

}  // namespace

void Define(sqlite3* db, const Host* host, const Definition* defs,
            std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const Definition& d = defs[i];
    int flags =
        d.deterministic ? SQLITE_UTF8 | SQLITE_DETERMINISTIC : SQLITE_UTF8;
    sqlite3_create_function_v2(db, d.name, d.argc, flags,
                               const_cast<Host*>(host), d.call, nullptr,
                               nullptr, nullptr);
  }
}

std::uint64_t CurrentConnection() { return current_connection; }

const Host* HostOf(sqlite3_context* ctx) {
  return static_cast<const Host*>(sqlite3_user_data(ctx));
}

std::string Text(sqlite3_value* v) {
  const unsigned char* t = sqlite3_value_text(v);
  return t ? std::string(reinterpret_cast<const char*>(t),
                         static_cast<std::size_t>(sqlite3_value_bytes(v)))
           : "";
}

void ResultError(sqlite3_context* ctx, const ServerError& e) {
  std::string m = "tsql:" + std::to_string(e.number) + ":" + e.message;
  sqlite3_result_error(ctx, m.c_str(), static_cast<int>(m.size()));
}

void ResultText(sqlite3_context* ctx, const std::string& s) {
  sqlite3_result_text(ctx, s.c_str(), static_cast<int>(s.size()),
                      SQLITE_TRANSIENT);
}

Cell CellOf(sqlite3_value* v, std::string* type) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      *type = "int";
      return static_cast<std::int64_t>(sqlite3_value_int64(v));
    case SQLITE_FLOAT:
      *type = "float";
      return sqlite3_value_double(v);
    case SQLITE_TEXT:
      *type = "varchar";
      return Text(v);
    case SQLITE_BLOB: {
      *type = "varbinary";
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
      return std::vector<std::uint8_t>(p, p + sqlite3_value_bytes(v));
    }
    default:
      *type = "int";
      return Null{};
  }
}

void ResultCell(sqlite3_context* ctx, const Cell& c, const SqlType& t) {
  switch (c.index()) {
    case 0:
      sqlite3_result_null(ctx);
      break;
    case 1:
      sqlite3_result_int64(ctx, std::get<std::int64_t>(c));
      break;
    case 2:
      sqlite3_result_double(ctx, std::get<double>(c));
      break;
    case 3: {
      const Decimal& d = std::get<Decimal>(c);
      if (d.scale == 0 && d.digits.size() < 19)
        sqlite3_result_int64(ctx, std::strtoll(d.digits.c_str(), nullptr, 10));
      else
        sqlite3_result_double(ctx, values::DecimalToDouble(d));
      break;
    }
    case 4:
      ResultText(ctx, std::get<std::string>(c));
      break;
    case 5: {
      const auto& b = std::get<std::vector<std::uint8_t>>(c);
      sqlite3_result_blob(ctx, b.data(), static_cast<int>(b.size()),
                          SQLITE_TRANSIENT);
      break;
    }
    case 6:
      ResultText(ctx, values::FormatDateTime(std::get<DateTimeValue>(c), t));
      break;
    case 7:
      sqlite3_result_int(ctx, std::get<bool>(c) ? 1 : 0);
      break;
  }
}

SqlType TypeNamed(const char* text) { return *sql::ParseType(text); }

}  // namespace standin::functions::internal

namespace standin::functions {

void SetCurrentConnection(std::uint64_t id) {
  internal::current_connection = id;
}

}  // namespace standin::functions
