// Arithmetic: '+' on texts and numbers (tsql_add), CEILING, FLOOR, SQUARE,
// POWER, SQRT and SIGN.
#include <cmath>

#include "engine/functions/internal.h"
#include "engine/values.h"

namespace standin::functions::internal {

namespace {

void Add(sqlite3_context* ctx, int, sqlite3_value** argv) {
  int ta = sqlite3_value_type(argv[0]), tb = sqlite3_value_type(argv[1]);
  if (ta == SQLITE_NULL || tb == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  if ((ta == SQLITE_TEXT && tb == SQLITE_TEXT) ||
      (ta == SQLITE_BLOB && tb == SQLITE_BLOB)) {
    if (ta == SQLITE_TEXT) {
      ResultText(ctx, Text(argv[0]) + Text(argv[1]));
    } else {
      std::string a(static_cast<const char*>(sqlite3_value_blob(argv[0])),
                    static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
      a.append(static_cast<const char*>(sqlite3_value_blob(argv[1])),
               static_cast<std::size_t>(sqlite3_value_bytes(argv[1])));
      sqlite3_result_blob(ctx, a.data(), static_cast<int>(a.size()),
                          SQLITE_TRANSIENT);
    }
    return;
  }
  // A text meeting a number converts to the number's type.
  Cell a, b;
  for (int k = 0; k < 2; ++k) {
    sqlite3_value* v = argv[k];
    sqlite3_value* other = argv[1 - k];
    Cell& out = k == 0 ? a : b;
    if (sqlite3_value_type(v) == SQLITE_TEXT) {
      SqlType target = TypeNamed(
          sqlite3_value_type(other) == SQLITE_INTEGER ? "int" : "float");
      std::string text = Text(v);
      if (auto err = values::Convert(text, "varchar", target, &out)) {
        ResultError(ctx, *err);
        return;
      }
    } else if (sqlite3_value_type(v) == SQLITE_INTEGER) {
      out = static_cast<std::int64_t>(sqlite3_value_int64(v));
    } else {
      out = sqlite3_value_double(v);
    }
  }
  if (std::holds_alternative<std::int64_t>(a) &&
      std::holds_alternative<std::int64_t>(b)) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(std::get<std::int64_t>(a),
                               std::get<std::int64_t>(b), &r)) {
      ResultError(ctx, values::Error(8115,
                                     "Arithmetic overflow error converting "
                                     "expression to data type bigint."));
      return;
    }
    sqlite3_result_int64(ctx, r);
    return;
  }
  auto as_double = [](const Cell& c) {
    return std::holds_alternative<std::int64_t>(c)
               ? static_cast<double>(std::get<std::int64_t>(c))
               : std::get<double>(c);
  };
  sqlite3_result_double(ctx, as_double(a) + as_double(b));
}

void Rounding(sqlite3_context* ctx, sqlite3_value* v, bool up) {
  int t = sqlite3_value_type(v);
  if (t == SQLITE_NULL) return sqlite3_result_null(ctx);
  if (t == SQLITE_INTEGER)
    return sqlite3_result_int64(ctx, sqlite3_value_int64(v));
  double d = sqlite3_value_double(v);
  sqlite3_result_double(ctx, up ? std::ceil(d) : std::floor(d));
}

void Ceiling(sqlite3_context* c, int, sqlite3_value** v) {
  Rounding(c, v[0], true);
}
void Floor(sqlite3_context* c, int, sqlite3_value** v) {
  Rounding(c, v[0], false);
}

void Square(sqlite3_context* c, int, sqlite3_value** v) {
  if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  double d = sqlite3_value_double(v[0]);
  sqlite3_result_double(c, d * d);
}

void Power(sqlite3_context* c, int, sqlite3_value** v) {
  if (sqlite3_value_type(v[0]) == SQLITE_NULL ||
      sqlite3_value_type(v[1]) == SQLITE_NULL)
    return sqlite3_result_null(c);
  double r = std::pow(sqlite3_value_double(v[0]), sqlite3_value_double(v[1]));
  if (sqlite3_value_type(v[0]) == SQLITE_INTEGER && std::fabs(r) < 9e18)
    sqlite3_result_int64(c, static_cast<sqlite3_int64>(r));
  else
    sqlite3_result_double(c, r);
}

void Sqrt(sqlite3_context* c, int, sqlite3_value** v) {
  if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  sqlite3_result_double(c, std::sqrt(sqlite3_value_double(v[0])));
}

void Sign(sqlite3_context* c, int, sqlite3_value** v) {
  if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  double d = sqlite3_value_double(v[0]);
  sqlite3_result_int(c, d > 0 ? 1 : d < 0 ? -1 : 0);
}

}  // namespace

void RegisterNumbers(sqlite3* db, const Host* host) {
  static const Definition kFunctions[] = {
      {"tsql_add", 2, true, Add},     {"tsql_ceiling", 1, true, Ceiling},
      {"tsql_floor", 1, true, Floor}, {"tsql_square", 1, true, Square},
      {"tsql_power", 2, true, Power}, {"tsql_sqrt", 1, true, Sqrt},
      {"tsql_sign", 1, true, Sign},
  };
  Define(db, host, kFunctions);
}

}  // namespace standin::functions::internal
