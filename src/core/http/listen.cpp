// Opening TCP listeners from configured listen addresses.
#include "core/http/internal/listen.h"

#include <fmt/format.h>

#include <boost/asio.hpp>

namespace itemgate::http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::vector<std::string_view> ListenEntries(std::string_view list) {
  std::vector<std::string_view> entries;
  while (true) {
    const std::size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (!entry.empty()) entries.push_back(entry);
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
  return entries;
}

Result<ListenAddr> ParseListenAddr(std::string_view text) {
  ListenAddr a;
  a.configured = std::string(text);
  std::size_t colon = text.rfind(':');
  std::string_view host, port;
  if (colon == std::string_view::npos) {
    port = text;
  } else {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned long p = 0;
  if (port.empty() || port.size() > 5) {
    return Error::New(
        fmt::format("listen tcp {}: address {}: invalid port", text, text));
  }
  for (char c : port) {
    if (c < '0' || c > '9') {
      return Error::New(
          fmt::format("listen tcp {}: address {}: invalid port", text, text));
    }
    p = p * 10 + static_cast<unsigned long>(c - '0');
  }
  if (p > 65535) {
    return Error::New(
        fmt::format("listen tcp {}: address {}: invalid port", text, text));
  }
  a.host = std::string(host);
  a.port = static_cast<unsigned short>(p);
  return a;
}

Result<tcp::acceptor> OpenListener(asio::io_context& io,
                                   std::string_view entry) {
  Result<ListenAddr> a = ParseListenAddr(entry);
  if (!a) return a.error();
  tcp::acceptor acc(io);
  boost::system::error_code ec;
  asio::ip::address ip;
  const bool any = a->host.empty();
  if (!any) {
    ip = asio::ip::make_address(a->host, ec);
    if (ec) {
      asio::io_context tmp;
      tcp::resolver resolver(tmp);
      auto results = resolver.resolve(a->host, std::to_string(a->port), ec);
      if (ec || results.empty()) {
        return Error::New(fmt::format("listen tcp {}: lookup {}: {}", entry,
                                      a->host,
                                      ec ? ec.message() : "no such host"));
      }
      ip = results.begin()->endpoint().address();
    }
  }
  auto try_open = [&](const tcp::endpoint& ep, bool dual) {
    ec.clear();
    acc.open(ep.protocol(), ec);
    if (ec) return;
    if (dual) acc.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
    acc.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    ec.clear();
    acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      acc.close(ignored);
    }
  };
  if (any) {
    try_open(tcp::endpoint(tcp::v6(), a->port), true);
    if (ec && ec != asio::error::address_in_use &&
        ec != asio::error::access_denied) {
      try_open(tcp::endpoint(tcp::v4(), a->port), false);
    }
  } else {
    try_open(tcp::endpoint(ip, a->port), false);
  }
  if (ec) {
    return Error::New(
        fmt::format("listen tcp {}: bind: {}", entry, ec.message()));
  }
  return acc;
}

std::string ListeningText(const ListenAddr& a, unsigned short port) {
  std::string out = a.configured;
  std::size_t colon = out.rfind(':');
  if (colon == std::string::npos) return fmt::format(":{}", port);
  return out.substr(0, colon + 1) + std::to_string(port);
}

}  // namespace itemgate::http::internal
