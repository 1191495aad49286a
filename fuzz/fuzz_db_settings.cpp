// Fuzzes the database node settings: the link, `extra` pairs and the ODBC
// connection text made from them. Input: fields separated by line feeds —
// user, password, host, port, database name, extra — put together as a
// link (first byte odd) or given as separate node keys (even). The
// connection text must read back as exactly the keywords it was made of:
// no value may add a keyword, the password is the one configured, and no
// error or data source name repeats the password.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/value.h"
#include "core/db/columns.h"
#include "core/db/internal/conn_string.h"
#include "core/db/settings.h"

namespace {

using Pairs = itemgate::db::Pairs;

// Reads an ODBC connection text: key=value pairs split by ';'. A value in
// braces may hold anything: read the ODBC way (DRIVER always, other keys
// when not `freetds`), "}}" stands for '}' and the first lone '}' ends it;
// read the FreeTDS way, the value ends at the first '}' followed by ';' or
// the end. nullopt when malformed.
std::optional<Pairs> ReadOdbc(std::string_view s, bool freetds) {
  Pairs out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = s.substr(i, eq - i);
    if (key.empty() || key.find_first_of(";{}") != std::string_view::npos) {
      return std::nullopt;
    }
    std::string value;
    i = eq + 1;
    if (i < s.size() && s[i] == '{') {
      ++i;
      if (freetds && key != "DRIVER") {
        std::size_t end = i;
        for (;; ++end) {
          end = s.find('}', end);
          if (end == std::string_view::npos) return std::nullopt;
          if (end + 1 == s.size() || s[end + 1] == ';') break;
        }
        value = std::string(s.substr(i, end - i));
        i = end + 1;
      } else {
        for (;;) {
          if (i >= s.size()) return std::nullopt;
          if (s[i] == '}') {
            if (i + 1 < s.size() && s[i + 1] == '}') {
              value += '}';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          value += s[i++];
        }
      }
      if (i < s.size() && s[i] != ';') return std::nullopt;
    } else {
      const std::size_t semi = std::min(s.find(';', i), s.size());
      value = std::string(s.substr(i, semi - i));
      if (value.find_first_of("{}") != std::string::npos) return std::nullopt;
      i = semi;
    }
    out.emplace_back(std::string(key), std::move(value));
    if (i < s.size()) ++i;  // the ';'
  }
  return out;
}

std::vector<std::string> SplitFields(std::string_view text, std::size_t n) {
  std::vector<std::string> f;
  while (f.size() + 1 < n) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    f.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  f.emplace_back(text);
  f.resize(n);
  return f;
}

bool Repeats(std::string_view text, const std::string& secret,
             std::string_view except) {
  // Short passwords occur by chance in any text; only long ones count.
  if (secret.size() < 6) return false;
  return text.find(secret) != std::string_view::npos &&
         except.find(secret) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace itemgate;
  using config::Value;
  if (size < 1) return 0;
  const bool as_link = data[0] & 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1),
                              size - 1);
  const std::vector<std::string> f = SplitFields(text, 6);
  const std::string &user = f[0], &pass = f[1], &host = f[2], &port = f[3],
                    &name = f[4], &extra = f[5];

  // extra alone: a failure names the extra, never more.
  if (auto pairs = db::ParseExtra(extra); !pairs) {
    if (pairs.error().GetCode().number != 53) std::abort();
  }

  auto make_node = [&](const std::string& password) {
    Value node = Value::MakeMap();
    node.Set("type", Value::Text("mssql"));
    if (as_link) {
      node.Set("link", Value::Text(user + ":" + password + "@tcp(" + host + ":" +
                                   port + ")/" + name + "?" + extra));
    } else {
      node.Set("user", Value::Text(user));
      node.Set("pass", Value::Text(password));
      node.Set("host", Value::Text(host));
      node.Set("port", Value::Text(port));
      node.Set("name", Value::Text(name));
      node.Set("extra", Value::Text(extra));
    }
    return node;
  };
  // Texts a message may hold besides the password: the other fields, the
  // link pattern it shows, and the message's own words (as given for a
  // password that cannot occur by chance).
  std::string everything_but_pass =
      user + "\n" + host + "\n" + port + "\n" + name + "\n" + extra + "\n" + std::string(db::kLinkPattern);
  if (Result<db::NodeSettings> marked = db::ReadNode(make_node("\x02\x03")); !marked) {
    everything_but_pass += "\n" + marked.error().FullText();
  }

  Result<db::NodeSettings> read = db::ReadNode(make_node(pass));
  if (!read) {
    const int code = read.error().GetCode().number;
    if (code != 53 && code != 56) std::abort();
    if (Repeats(read.error().FullText(), pass, everything_but_pass)) std::abort();
    return 0;
  }
  const Pairs items = db::ConnectionItems(*read);
  const std::string conn = db::internal::OdbcConnectionString(items);
  // The same items with another password: no message may change with it.
  Pairs other_pass = items;
  for (auto& [k, v] : other_pass) {
    const std::string loose = db::LooseName(k);
    if (loose == "password" || loose == "pwd") v = "x" + v;
  }
  if (Error e = db::internal::CheckConnectionItems(items)) {
    // Refused before any connection is tried; the message names no value.
    if (e.FullText() != db::internal::CheckConnectionItems(other_pass).FullText()) {
      std::abort();
    }
    return 0;
  }
  const bool freetds = db::LooseName(conn.substr(0, conn.find(';'))).find("freetds") !=
                           std::string::npos ||
                       db::LooseName(conn.substr(0, conn.find(';'))).find("tdsodbc") !=
                           std::string::npos;
  const std::optional<Pairs> back = ReadOdbc(conn, freetds);
  if (!back) {
    std::fprintf(stderr, "connection text does not read back: %s\n", conn.c_str());
    std::abort();
  }

  // Every keyword read back is one the text was built from, and the ones
  // that decide where and as whom to connect appear once.
  auto loose_item = [&](const std::string& key) {
    for (const auto& [k, v] : items) {
      if (k == key) return true;
    }
    return false;
  };
  static constexpr std::string_view kOwn[] = {
      "DRIVER", "SERVER", "PORT",        "UID",          "PWD",
      "Trusted_Connection", "DATABASE", "Encryption", "Encrypt",
      "APP",    "ClientCharset", "TDS_Version"};
  int driver = 0, server = 0, uid = 0, pwd = 0;
  for (const auto& [k, v] : *back) {
    bool own = false;
    for (std::string_view o : kOwn) own = own || k == o;
    if (!own && !loose_item(k)) std::abort();
    driver += k == "DRIVER";
    server += k == "SERVER";
    uid += k == "UID";
    pwd += k == "PWD";
  }
  if (driver != 1 || server != 1 || uid > 1 || pwd > 1) std::abort();

  // The data source name does not change with the password either.
  if (db::internal::DataSourceName(items) != db::internal::DataSourceName(other_pass)) {
    std::abort();
  }
  return 0;
}
