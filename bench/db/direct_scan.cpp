// The reference for the database benchmark: the lookups of /articulo/scan
// done directly over ODBC, without HTTP. Each lookup sends the same
// statements as the service (the item by barcode or code; for a found item
// its stock row, category and supplier), as sp_executesql calls with the
// same parameter declarations, over a pool of its own connections shared by
// `concurrency` threads, one connection taken per statement. Every value of
// a returned row is read as text.
//
//   direct_scan PORT USER PASSWORD DATABASE POOL CONCURRENCY SECONDS CODES_FILE
//
// Prints one line: "lookups=N seconds=S rps=R p99_ms=P errors=E". With
// DIRECT_SCAN_DEBUG set, every failed statement is described on stderr.
// Platform: any with an ODBC driver manager and the FreeTDS driver.
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::u16string Utf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra) cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += 1 + extra;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

struct Param {
  bool is_int = false;
  bool is_null = false;
  SQLBIGINT i = 0;
  std::u16string text;
  SQLLEN ind = 0;
};

class Pool {
 public:
  Pool(SQLHENV env, const std::string& conn_text, int size) {
    for (int n = 0; n < size; ++n) {
      SQLHDBC dbc = nullptr;
      SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
      SQLRETURN rc = SQLDriverConnect(dbc, nullptr, (SQLCHAR*)conn_text.c_str(), SQL_NTS, nullptr, 0,
                                      nullptr, SQL_DRIVER_NOPROMPT);
      if (!SQL_SUCCEEDED(rc)) {
        std::fprintf(stderr, "direct_scan: cannot connect\n");
        std::exit(1);
      }
      free_.push_back(dbc);
    }
  }
  SQLHDBC Take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty(); });
    SQLHDBC dbc = free_.back();
    free_.pop_back();
    return dbc;
  }
  void Give(SQLHDBC dbc) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      free_.push_back(dbc);
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SQLHDBC> free_;
};

// Runs one statement; the first row's values by column name (empty when no
// row). False on an error.
bool Run(Pool& pool, const std::string& text, const std::string& decl, std::vector<Param> params,
         std::vector<std::pair<std::string, std::string>>* row) {
  row->clear();
  SQLHDBC dbc = pool.Take();
  SQLHSTMT st = nullptr;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
  Param t, d;
  t.text = Utf16(text);
  d.text = Utf16(decl);
  params.insert(params.begin(), {t, d});
  std::u16string call = u"{call sp_executesql(?";
  for (std::size_t i = 1; i < params.size(); ++i) call += u",?";
  call += u")}";
  bool ok = true;
  for (std::size_t i = 0; i < params.size(); ++i) {
    Param& p = params[i];
    SQLRETURN rc;
    if (p.is_int) {
      rc = SQLBindParameter(st, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0,
                            0, &p.i, 0, nullptr);
    } else if (p.is_null) {
      p.ind = SQL_NULL_DATA;
      rc = SQLBindParameter(st, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 1,
                            0, nullptr, 0, &p.ind);
    } else {
      p.ind = static_cast<SQLLEN>(p.text.size() * 2);
      rc = SQLBindParameter(st, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                            std::max<SQLULEN>(p.text.size(), 1), 0, p.text.data(), p.ind, &p.ind);
    }
    ok = ok && SQL_SUCCEEDED(rc);
  }
  std::u16string& c = call;
  ok = ok && SQL_SUCCEEDED(SQLExecDirectW(st, reinterpret_cast<SQLWCHAR*>(c.data()),
                                          static_cast<SQLINTEGER>(c.size())));
  bool first = true;
  while (ok) {
    SQLSMALLINT cols = 0;
    SQLNumResultCols(st, &cols);
    if (cols > 0) {
      std::vector<std::string> names(cols);
      for (SQLSMALLINT k = 1; k <= cols; ++k) {
        SQLCHAR name[128];
        SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        SQLDescribeCol(st, k, name, sizeof name, &len, &type, &size, &digits, &nullable);
        names[k - 1] = reinterpret_cast<char*>(name);
      }
      for (;;) {
        SQLRETURN rc = SQLFetch(st);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) {
          ok = false;
          break;
        }
        for (SQLSMALLINT k = 1; k <= cols; ++k) {
          char buf[512];
          SQLLEN ind = 0;
          SQLGetData(st, k, SQL_C_CHAR, buf, sizeof buf, &ind);
          if (first) row->emplace_back(names[k - 1], ind == SQL_NULL_DATA ? "" : buf);
        }
        first = false;
      }
    }
    SQLRETURN more = SQLMoreResults(st);
    if (more == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(more)) ok = false;
  }
  if (!ok && std::getenv("DIRECT_SCAN_DEBUG")) {
    SQLCHAR state[6] = {}, msg[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    SQLGetDiagRec(SQL_HANDLE_STMT, st, 1, state, &native, msg, sizeof msg, &len);
    std::fprintf(stderr, "direct_scan: %s: %s %s\n", text.c_str(), state, msg);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  pool.Give(dbc);
  return ok;
}

long long Field(const std::vector<std::pair<std::string, std::string>>& row, const char* name) {
  for (const auto& [k, v] : row) {
    if (k == name) return std::atoll(v.c_str());
  }
  return 0;
}

Param Int(long long v) {
  Param p;
  p.is_int = true;
  p.i = v;
  return p;
}

Param Text(const std::string& s) {
  Param p;
  p.text = Utf16(s);
  return p;
}

// The value compared with the int column sx#, as the service binds it: a
// text the server cannot convert to int goes as NULL, since the conversion
// would fail the whole statement.
Param ItemCode(const std::string& code) {
  std::size_t b = code.find_first_not_of(' ');
  std::size_t e = code.find_last_not_of(' ');
  bool ok = b != std::string::npos;
  long long v = 0;
  if (ok) {
    std::size_t i = b;
    bool neg = false;
    if (code[i] == '+' || code[i] == '-') neg = code[i++] == '-';
    ok = i <= e;
    for (; ok && i <= e; ++i) {
      ok = code[i] >= '0' && code[i] <= '9' && v < 10'000'000'000LL;
      v = v * 10 + (code[i] - '0');
    }
    if (neg) v = -v;
    ok = ok && v >= -2147483648LL && v <= 2147483647LL;
  }
  if (ok) return Text(code);
  Param p;
  p.is_null = true;
  return p;
}

bool Lookup(Pool& pool, const std::string& code) {
  std::vector<std::pair<std::string, std::string>> item, other;
  if (!Run(pool, "SELECT TOP 1 * FROM t_item_info WHERE (tm=@p1) OR (sx# = @p2)",
           "@p1 nvarchar(4000),@p2 nvarchar(4000)", {Text(code), ItemCode(code)}, &item)) {
    return false;
  }
  if (item.empty()) return true;
  return Run(pool,
             "SELECT TOP 1 sn#,kbm,kgz,yl,ks#,ycl,byr,byx,byd,dtMaxChanged FROM t_item_storage WHERE ks# = @p1",
             "@p1 bigint", {Int(Field(item, "sx#"))}, &other) &&
         Run(pool, "SELECT TOP 1 lb,c,c_,c0,c1,lqm,lsm,lb_code,dtMaxChanged FROM t_item_lb WHERE lb=@p1",
             "@p1 bigint", {Int(Field(item, "dl"))}, &other) &&
         Run(pool,
             "SELECT TOP 1 bx#,mc,ltfb,dz,yb,hw#,fs#,khzh,htt,ys,bz,it,tn,lb,lxr,dk,k2,bxe,fp,cz,bxg,sdr,jsr,phj,"
             "pfzk,if_stopped,qcje,qc_status,other01,other02,other03,other04,jsfs,js_Day,js_Pc,lockname,"
             "itemPicture,dtMaxChanged,is_settax,is_tax,cus_tax,per_taxrate,pyjc_sup FROM t_sys_sup_info "
             "WHERE bx# = @p1",
             "@p1 bigint", {Int(Field(item, "hs"))}, &other);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: direct_scan PORT USER PASSWORD DATABASE POOL CONCURRENCY SECONDS CODES_FILE\n");
    return 2;
  }
  const std::string conn = std::string("DRIVER={FreeTDS};Server=127.0.0.1;Port=") + argv[1] + ";UID=" + argv[2] +
                           ";PWD=" + argv[3] + ";Database=" + argv[4] + ";TDS_Version=7.4;ClientCharset=UTF-8";
  const int pool_size = std::atoi(argv[5]);
  const int threads = std::atoi(argv[6]);
  const double seconds = std::atof(argv[7]);
  std::vector<std::string> codes;
  {
    std::ifstream in(argv[8]);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) codes.push_back(line);
    }
  }
  if (codes.empty() || pool_size < 1 || threads < 1) return 2;

  SQLHENV env = nullptr;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  Pool pool(env, conn, pool_size);

  std::atomic<std::size_t> next{0};
  std::atomic<long> errors{0};
  std::vector<std::vector<double>> latencies(threads);
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(seconds));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (Clock::now() < end) {
        const std::string& code = codes[next++ % codes.size()];
        const Clock::time_point a = Clock::now();
        if (!Lookup(pool, code)) ++errors;
        latencies[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      }
    });
  }
  for (auto& w : workers) w.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  std::printf("lookups=%zu seconds=%.3f rps=%.1f p99_ms=%.3f errors=%ld\n", all.size(), took,
              all.size() / took, p99, errors.load());
  return 0;
}
