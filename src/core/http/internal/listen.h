// Opening TCP listeners from configured listen addresses, shared by the
// server's listeners and the admin listener.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace itemgate::http::internal {

// One listen address split into host and port ("[::1]:80", ":0", "h:8000").
struct ListenAddr {
  std::string configured;
  std::string host;
  unsigned short port = 0;
};

// The entries of a comma-separated list of listen addresses, each without
// the blanks around it; empty entries are skipped.
std::vector<std::string_view> ListenEntries(std::string_view list);

// The address split, or "listen tcp ...: invalid port".
Result<ListenAddr> ParseListenAddr(std::string_view text);

// Opens, binds and starts listening on one configured address. An address
// without a host listens on all interfaces (IPv6 with IPv4 mapped, else
// IPv4); a host name listens on its first address. On failure an error
// naming the address and the system's reason; nothing stays open.
Result<boost::asio::ip::tcp::acceptor> OpenListener(boost::asio::io_context& io,
                                                    std::string_view entry);

// The configured address with its ":0" port replaced by the chosen one.
std::string ListeningText(const ListenAddr& a, unsigned short port);

}  // namespace itemgate::http::internal
