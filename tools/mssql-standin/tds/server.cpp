// Accepts TCP connections and gives each a session, a thread that runs its
// requests and a thread that reads the socket so that an attention reaches
// a running statement.
#include "tds/server.h"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <list>
#include <mutex>
#include <thread>

#include "tds/packet.h"

namespace standin::tds {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kMaxMessage = 256u << 20;  // refuse absurd requests

class Connection {
 public:
  Connection(tcp::socket socket, Engine& engine, std::uint16_t spid, const SessionOptions& options)
      : socket_(std::move(socket)),
        spid_(spid),
        session_(engine, spid, options, [this](std::uint8_t type, const Bytes& payload, bool whole) {
          Write(type, payload, whole);
        }) {}

  void Start() {
    executor_ = std::thread([this] { Execute(); });
  }

  // Unblocks both threads; called at shutdown.
  void Shutdown() {
    stopping_ = true;
    cancel_ = true;
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
    cv_.notify_all();
  }

  bool done() const { return done_; }
  void Join() {
    if (executor_.joinable()) executor_.join();
  }

 private:
  struct Item {
    enum Kind { kMessage, kAttention, kEnd } kind = kMessage;
    std::uint8_t type = 0;
    std::uint8_t status = 0;
    Bytes payload;
  };

  void Push(Item item) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(item));
    }
    cv_.notify_all();
  }

  void Read() {
    Bytes message;
    std::uint8_t message_type = 0;
    std::uint8_t message_status = 0;
    bool first = true;
    try {
      for (;;) {
        std::uint8_t header[kHeaderSize];
        asio::read(socket_, asio::buffer(header));
        if (first && header[0] == 0x16) break;  // TLS first (strict encryption): not served
        first = false;
        PacketHeader h = ParseHeader(header);
        if (h.length < kHeaderSize) break;
        Bytes body(h.length - kHeaderSize);
        if (!body.empty()) asio::read(socket_, asio::buffer(body));
        if (h.type == kAttention) {
          cancel_ = true;
          Push(Item{Item::kAttention, h.type, h.status, {}});
          continue;
        }
        if (message.empty()) message_type = h.type;
        message_status |= h.status;
        message.insert(message.end(), body.begin(), body.end());
        if (message.size() > kMaxMessage) break;
        if (h.status & kEndOfMessage) {
          Push(Item{Item::kMessage, message_type, message_status, std::move(message)});
          message.clear();
          message_status = 0;
        }
      }
    } catch (const std::exception&) {
    }
    Push(Item{Item::kEnd, 0, 0, {}});
  }

  void Execute() {
    std::thread reader([this] { Read(); });
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) break;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      if (item.kind == Item::kEnd || stopping_) break;
      if (item.kind == Item::kAttention) {
        if (session_.logged_in()) session_.AttentionAck();
        cancel_ = false;
        continue;
      }
      bool keep = false;
      try {
        keep = session_.Handle(item.type, item.status, item.payload, cancel_);
      } catch (const std::exception& e) {
        std::cerr << "mssql-standin: connection " << spid_ << ": " << e.what() << "\n";
      }
      if (!keep || write_failed_) break;
    }
    session_.Close();
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
    reader.join();
    boost::system::error_code ec;
    socket_.close(ec);
    done_ = true;
  }

  void Write(std::uint8_t type, const Bytes& payload, bool whole) {
    if (write_failed_) return;
    Bytes packets = SplitIntoPackets(type, payload, session_.packet_size(), spid_);
    if (!whole) packets.resize(std::max<std::size_t>(kHeaderSize + 1, packets.size() / 2));
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(packets), ec);
    if (ec) write_failed_ = true;
  }

  tcp::socket socket_;
  std::uint16_t spid_;
  Session session_;
  std::thread executor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};
  bool write_failed_ = false;
};

}  // namespace

struct Server::Impl {
  Impl(Engine& e, SessionOptions s) : engine(e), session(std::move(s)), acceptor(io), signals(io) {}

  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        Accept();
        return;
      }
      socket.set_option(tcp::no_delay(true), ec);
      Reap();
      auto conn = std::make_unique<Connection>(std::move(socket), engine, next_spid++, session);
      conn->Start();
      connections.push_back(std::move(conn));
      if (next_spid == 0) next_spid = 51;
      Accept();
    });
  }

  void Reap() {
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->done()) {
        (*it)->Join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  Engine& engine;
  SessionOptions session;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  std::list<std::unique_ptr<Connection>> connections;
  std::uint16_t next_spid = 51;
};

Server::Server(Engine& engine, SessionOptions session)
    : impl_(std::make_unique<Impl>(engine, std::move(session))) {}

Server::~Server() = default;

bool Server::Listen(const ListenOptions& listen, std::string* bound, std::string* error) {
  try {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(listen.host, std::to_string(listen.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service);
    tcp::endpoint ep = results.begin()->endpoint();
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    auto local = impl_->acceptor.local_endpoint();
    std::string host = local.address().to_string();
    if (local.address().is_v6()) host = "[" + host + "]";
    *bound = host + ":" + std::to_string(local.port());
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

void Server::Run() {
  Impl& s = *impl_;
  s.signals.add(SIGINT);
  s.signals.add(SIGTERM);
  s.signals.async_wait([&s](boost::system::error_code, int) {
    boost::system::error_code ec;
    s.acceptor.close(ec);
  });
  s.Accept();
  s.io.run();
  for (auto& c : s.connections) c->Shutdown();
  for (auto& c : s.connections) c->Join();
  s.connections.clear();
}

}  // namespace standin::tds
