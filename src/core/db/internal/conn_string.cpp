// ODBC connection text for FreeTDS and Microsoft's drivers.
#include "core/db/internal/conn_string.h"

#include <algorithm>

#include "core/base/ascii.h"
#include "core/db/columns.h"

namespace itemgate::db::internal {
namespace {

// The item's canonical role, by its key without blanks and case.
enum class Role { kOther, kDriver, kUser, kPassword, kServer, kPort, kDatabase, kEncrypt, kApp };

Role RoleOf(std::string_view key) {
  const std::string k = LooseName(key);
  if (k == "driver") return Role::kDriver;
  if (k == "userid" || k == "uid" || k == "user") return Role::kUser;
  if (k == "password" || k == "pwd") return Role::kPassword;
  if (k == "server" || k == "datasource" || k == "address" || k == "addr") return Role::kServer;
  if (k == "port") return Role::kPort;
  if (k == "database" || k == "initialcatalog") return Role::kDatabase;
  if (k == "encrypt") return Role::kEncrypt;
  if (k == "appname" || k == "app" || k == "applicationname") return Role::kApp;
  return Role::kOther;
}

std::string_view Find(const Pairs& items, Role role) {
  std::string_view out;
  for (const auto& [k, v] : items) {
    if (RoleOf(k) == role) out = v;
  }
  return out;
}

}  // namespace

std::optional<std::string> QuoteOdbcValue(std::string_view value, Quoting quoting) {
  bool plain = value.find_first_of(";{}=") == std::string_view::npos;
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) plain = false;
  if (plain) return std::string(value);
  if (quoting == Quoting::kFreeTds) {
    if (value.find("};") != std::string_view::npos) return std::nullopt;
    return "{" + std::string(value) + "}";
  }
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

namespace {

// The connection text; `*unwritable` names the first item whose value had
// to be left out.
std::string Build(const Pairs& items, std::string* unwritable) {
  std::string driver(Find(items, Role::kDriver));
  if (driver.empty()) driver = "FreeTDS";
  // Braces the user put around the driver name are part of ODBC's syntax.
  if (driver.size() >= 2 && driver.front() == '{' && driver.back() == '}') {
    driver = driver.substr(1, driver.size() - 2);
  }
  const std::string loose_driver = LooseName(driver);
  const bool freetds = loose_driver.find("freetds") != std::string::npos ||
                       loose_driver.find("tdsodbc") != std::string::npos;
  const std::string user(Find(items, Role::kUser));
  const std::string host(Find(items, Role::kServer));
  const std::string port(Find(items, Role::kPort));
  const std::string encrypt = ascii::Lowered(Find(items, Role::kEncrypt));

  std::string out = "DRIVER={";
  for (char c : driver) {
    out += c;
    if (c == '}') out += '}';
  }
  out += "}";
  auto add = [&](std::string_view key, std::string_view value) {
    auto quoted = QuoteOdbcValue(value, freetds ? Quoting::kFreeTds : Quoting::kOdbc);
    if (!quoted) {
      if (unwritable->empty()) *unwritable = std::string(key);
      return;
    }
    out += ";";
    out += key;
    out += "=";
    out += *quoted;
  };
  if (freetds) {
    add("SERVER", host);
    if (!port.empty()) add("PORT", port);
  } else {
    add("SERVER", port.empty() ? host : host + "," + port);
  }
  if (user.empty()) {
    add("Trusted_Connection", "Yes");
  } else {
    // domain\name logs in with that Windows account (NTLM for FreeTDS).
    add("UID", user);
    add("PWD", Find(items, Role::kPassword));
  }
  if (std::string_view db = Find(items, Role::kDatabase); !db.empty()) add("DATABASE", db);
  if (!encrypt.empty()) {
    if (freetds) {
      if (encrypt == "disable") add("Encryption", "off");
      else if (encrypt == "false") add("Encryption", "request");
      else if (encrypt == "true" || encrypt == "strict" || encrypt == "mandatory") add("Encryption", "require");
      else add("Encryption", encrypt);
    } else {
      if (encrypt == "disable" || encrypt == "false" || encrypt == "optional") add("Encrypt", "no");
      else if (encrypt == "true" || encrypt == "mandatory") add("Encrypt", "yes");
      else add("Encrypt", encrypt);
    }
  }
  if (std::string_view app = Find(items, Role::kApp); !app.empty()) add("APP", app);

  // Every other item once, at its first place with its last value (ODBC
  // itself would keep the first). Node settings are no driver parameters.
  Pairs others;
  for (const auto& [k, v] : items) {
    if (RoleOf(k) != Role::kOther || IsNodeKey(k)) continue;
    const std::string lower = ascii::Lowered(k);
    auto same = std::find_if(others.begin(), others.end(),
                             [&](const auto& o) { return ascii::Lowered(o.first) == lower; });
    if (same != others.end()) {
      same->second = v;
    } else {
      others.emplace_back(k, v);
    }
  }
  bool charset_given = false;
  bool version_given = false;
  for (const auto& [k, v] : others) {
    const std::string loose = LooseName(k);
    if (loose == "clientcharset") charset_given = true;
    if (loose == "tdsversion") version_given = true;
    if (!freetds && loose == "trustservercertificate" && (ascii::Lowered(v) == "true" || ascii::Lowered(v) == "false")) {
      add(k, ascii::Lowered(v) == "true" ? "yes" : "no");
      continue;
    }
    add(k, v);
  }
  if (freetds) {
    if (!charset_given) add("ClientCharset", "UTF-8");
    if (!version_given) add("TDS_Version", "7.4");
  }
  return out;
}

}  // namespace

std::string OdbcConnectionString(const Pairs& items) {
  std::string unwritable;
  return Build(items, &unwritable);
}

Error CheckConnectionItems(const Pairs& items) {
  std::string unwritable;
  Build(items, &unwritable);
  if (unwritable.empty()) return Error();
  return Error::WithCode(codes::kDbOperationError,
                         "cannot open the connection pool of data source " + DataSourceName(items) +
                             ": the driver cannot read the value of " + unwritable +
                             " (it holds \"};\")");
}

std::string DataSourceName(const Pairs& items) {
  return "user=" + std::string(Find(items, Role::kUser)) +
         " host=" + std::string(Find(items, Role::kServer)) +
         " port=" + std::string(Find(items, Role::kPort)) +
         " database=" + std::string(Find(items, Role::kDatabase));
}

}  // namespace itemgate::db::internal
