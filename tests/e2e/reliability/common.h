// Shared pieces of the reliability tests: a stand-in database with the demo
// shop, itemgate started against it, and raw exchanges that keep reading
// while a large request is still being sent.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "harness.h"
#include "standin.h"

namespace itemgate::reliability {

using namespace std::chrono_literals;
using e2e::Millis;

// The configuration for itemgate linked to the stand-in on `db_port`;
// `server_extra` and `db_extra` are TOML lines added to the two sections.
inline std::string ConfigFor(int db_port, const std::string& server_extra = "",
                             const std::string& db_extra = "",
                             const std::string& pass = "secret") {
  return "[server]\naddress = \"127.0.0.1:0\"\ndumpRouterMap = false\n" + server_extra +
         "\n[database.default]\nlink = \"mssql:sa:" + pass + "@tcp(127.0.0.1:" +
         std::to_string(db_port) + ")/shop\"\n" + db_extra + "\n";
}

// Sends `bytes` from a second thread (a send the server refuses to finish
// is no failure) while reading the answer until the peer closes, `until`
// appears, or `deadline` passes.
inline std::string Exchange(int port, const std::string& bytes, Millis deadline = 20s,
                            std::string_view until = {}) {
  e2e::RawConnection c(port);
  if (!c.ok()) return "";
  std::thread sender([&] { c.Send(bytes); });
  std::string got = c.ReadUntil(until, deadline);
  sender.join();
  return got;
}

// The status of the first answer in `raw`, 0 when there is none.
inline int StatusOf(std::string_view raw) {
  if (!raw.starts_with("HTTP/1.1 ") || raw.size() < 12) return 0;
  return std::atoi(std::string(raw.substr(9, 3)).c_str());
}

// The body of the first answer (after the blank line).
inline std::string BodyOf(std::string_view raw) {
  const std::size_t p = raw.find("\r\n\r\n");
  return p == std::string_view::npos ? "" : std::string(raw.substr(p + 4));
}

inline int CountOf(std::string_view text, std::string_view needle) {
  int n = 0;
  for (std::size_t p = text.find(needle); p != std::string_view::npos;
       p = text.find(needle, p + needle.size())) {
    ++n;
  }
  return n;
}

// A POST of a JSON body.
inline e2e::HttpAnswer PostJson(int port, const std::string& path, const std::string& json) {
  return e2e::Http("POST", e2e::Url(port, path), json, {"Content-Type: application/json"});
}

}  // namespace itemgate::reliability
