// The TCP side: accepts connections and runs each on a thread of its own
// that reads its requests and answers them; one watcher thread lets an
// attention reach a running statement.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "tds/session.h"

namespace standin::tds {

struct ListenOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 1433;
};

class Server {
 public:
  Server(Engine& engine, SessionOptions session);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; returns the bound "host:port" or sets *error.
  bool Listen(const ListenOptions& listen, std::string* bound,
              std::string* error);
  // Accepts until SIGINT/SIGTERM, then closes every connection.
  void Run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin::tds
