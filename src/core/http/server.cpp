// The HTTP server on Asio/Beast: one io_context per thread, listeners that
// hand connections out round-robin, one coroutine per connection, a bounded
// worker pool for handlers that may block, signals and orderly shutdown.
#include "core/http/server.h"

// GCC 12 mistakes the coroutine frames' paired allocation for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#ifdef ITEMGATE_HAVE_TLS
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#endif

#include "core/base/descriptors.h"
#include "core/base/heap.h"
#include "core/base/process.h"
#include "core/http/internal/api_docs.h"
#include "core/http/internal/body_budget.h"
#include "core/http/internal/chain.h"
#include "core/http/internal/console_control.h"
#include "core/http/internal/http_metrics.h"
#include "core/http/internal/listen.h"
#include "core/http/internal/log_lines.h"
#include "core/http/internal/router.h"
#include "core/http/internal/workers.h"
#include "core/http/mime_sniff.h"
#include "core/http/route_path.h"
#include "core/http/trace.h"
#include "core/log/logger.h"


namespace itemgate::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using internal::ListenAddr;
using internal::ListeningText;
using internal::OpenListener;
using internal::ParseListenAddr;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// The send buffer of a client connection.
constexpr int kSendBufferBytes = 256 * 1024;
// Workers of the routes that write (of the handler threads).
constexpr unsigned kWriteThreads = 4;
// Without writeTimeout: how long an answer may make no write progress.
constexpr auto kNoWriteProgressLimit = std::chrono::seconds(60);
// How often each I/O thread looks for operations past their deadline: a
// time limit is kept to within this much.
constexpr auto kSweepEvery = std::chrono::milliseconds(100);
// Bodies up to this size are read without taking from the body budget;
// a chunked body takes its bytes in steps of kBodyStep as it grows.
constexpr std::int64_t kFreeBodyBytes = 64 * 1024;
constexpr std::int64_t kBodyStep = 1024 * 1024;
// After a body of this size is freed, free heap pages are handed back to
// the system: when no other body is in memory, or at most once a second.
constexpr std::int64_t kTrimAfterBytes = 1024 * 1024;
// The answer to a request refused for the body budget.
constexpr std::string_view kBodyBudgetRefusal =
    "Service Unavailable: too many request bodies in memory at once; "
    "retry in a moment";

std::string_view Sv(beast::string_view s) { return {s.data(), s.size()}; }

int Pid() { return ProcessId(); }

// "Tue, 15 Dec 2026 16:21:11 GMT", formatted once per second per thread.
std::string_view HttpDate() {
  thread_local std::time_t last = 0;
  thread_local char buf[64] = {0};
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return buf;
}

class BeastIncoming final : public Incoming {
 public:
  BeastIncoming(const bhttp::request<bhttp::string_body>& req, bool has_body)
      : req_(req), has_body_(has_body) {}
  std::string_view Method() const override { return Sv(req_.method_string()); }
  std::string_view Target() const override { return Sv(req_.target()); }
  std::string_view Header(std::string_view name) const override {
    auto it = req_.find(beast::string_view(name.data(), name.size()));
    return it == req_.end() ? std::string_view() : Sv(it->value());
  }
  bool HasHeader(std::string_view name) const override {
    return req_.find(beast::string_view(name.data(), name.size())) != req_.end();
  }
  std::string_view Body() const override { return req_.body(); }
  bool HasBody() const override { return has_body_; }

 private:
  const bhttp::request<bhttp::string_body>& req_;
  bool has_body_;
};

void AppendResponseHead(std::string& out, int status, std::string_view trace,
                        std::string_view server_agent) {
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", status,
                 StatusText(status));
  if (!server_agent.empty()) {
    out += "Server: ";
    out += server_agent;
    out += "\r\n";
  }
  out += "Date: ";
  out += HttpDate();
  out += "\r\nTrace-ID: ";
  out += trace;
  out += "\r\n";
}

// The status of an answer that refuses a request by its head alone, or 0:
// 400 without a Host (HTTP/1.1) or with more than one; 400 when the
// transfer codings do not end in chunked, which leaves the body's length
// unknown (refuse rather than guess where the next request starts); 501
// when a coding other than chunked comes before it, since none is
// implemented.
int RefusedHead(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& req = parser.get();
  const std::size_t hosts = req.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return 400;
  if (req.count(bhttp::field::transfer_encoding) == 0) return 0;
  if (!parser.chunked()) return 400;
  int chunked = 0;
  bool other = false;
  auto [first, last] = req.equal_range(bhttp::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    for (const auto& coding : bhttp::token_list(it->value())) {
      if (beast::iequals(coding, "chunked")) {
        ++chunked;
      } else {
        other = true;
      }
    }
  }
  if (chunked != 1) return 400;  // chunked twice
  return other ? 501 : 0;
}

}  // namespace

#ifdef ITEMGATE_HAVE_TLS
namespace ssl = boost::asio::ssl;

// The TLS context of the https listeners: the certificate chain and its
// private key, read once at start.
Result<std::unique_ptr<ssl::context>> MakeTlsContext(const ServerSettings& st) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                   ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(st.https_cert_path, ec);
  if (ec) {
    return Error::New(fmt::format("load TLS certificate file \"{}\" failed: {}",
                                  st.https_cert_path, ec.message()));
  }
  ctx->use_private_key_file(st.https_key_path, ssl::context::pem, ec);
  if (ec) {
    return Error::New(fmt::format("load TLS private key file \"{}\" failed: {}",
                                  st.https_key_path, ec.message()));
  }
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return Error::New(fmt::format(
        "TLS private key file \"{}\" does not match the certificate \"{}\"",
        st.https_key_path, st.https_cert_path));
  }
  return ctx;
}
#endif

// State of one connection that the shutdown and its thread's sweep need
// to reach.
struct SessionSlot : std::enable_shared_from_this<SessionSlot> {
  beast::tcp_stream* stream = nullptr;
  bool idle = false;  // waiting for the first byte of a request
  // When the socket operation under way must end: a plain time checked by
  // the sweep of the connection's thread instead of a timer armed and
  // cancelled for every operation. Set before each operation; never while
  // none is meant to end by time (a handler running). That thread only.
  Clock::time_point deadline = Clock::time_point::max();
  void ExpiresAfter(Clock::duration d) { deadline = Clock::now() + d; }
  void ExpiresNever() { deadline = Clock::time_point::max(); }
  // While a handler runs on a worker: its request's context. The sweep
  // arms the disconnect watch for it (a client that closes its connection
  // cancels the request, so its statement is cancelled instead of running
  // to its end); handlers that end before a sweep cost no watch at all.
  Ctx* watch_ctx = nullptr;
  std::uint64_t watch_round = 0;  // one per handler run
  bool watch_armed = false;
};

// The connections of one I/O thread, for its sweep. That thread only.
using ThreadSlots = std::list<SessionSlot*>;

struct Server::Impl {
  ServerSettings settings;
  std::shared_ptr<log::Logger> logger;
  std::unique_ptr<log::Logger> error_logger;
  std::unique_ptr<log::Logger> access_logger;
  std::list<std::pair<std::string, RouteGroup>> groups;
  internal::Router router;
  std::unique_ptr<internal::ApiDocs> docs;  // null: no API-description paths
  std::unique_ptr<internal::HttpMetrics> metrics;  // null: counting is off
  bool watch_signals = false;
  std::function<void()> on_shutdown;

  // Constant after Start.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::unique_ptr<ThreadSlots>> thread_slots;  // one per context
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;  // on contexts[0]
  std::vector<bool> acceptor_tls;                         // per acceptor
#ifdef ITEMGATE_HAVE_TLS
  std::unique_ptr<ssl::context> tls;
#endif
  std::vector<std::string> addresses;
  std::unique_ptr<internal::Workers> pool;        // handlers that may block
  std::unique_ptr<internal::Workers> write_pool;  // those of Work::kWrite
  std::unique_ptr<asio::signal_set> signals;
  std::atomic<std::size_t> next_context{0};
  // Client connections open now, and the most allowed (0: no limit;
  // constant after Start).
  std::atomic<std::int64_t> connections{0};
  std::int64_t max_connections = 0;
  // Request-body bytes in memory (made in Start), and when free heap was
  // last handed back.
  std::unique_ptr<internal::BodyBudget> bodies;
  std::mutex trim_mu;
  bool trim_pending = false;                // guarded by trim_mu
  Clock::time_point last_trim{};            // guarded by trim_mu
  Clock::time_point last_refusal_logged{};  // guarded by trim_mu

  // Shutdown state.
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  bool stop_requested = false;  // guarded by mu
  std::list<std::pair<asio::any_io_executor, std::shared_ptr<SessionSlot>>> sessions;  // mu
  std::size_t active = 0;  // sessions alive; guarded by mu
  bool started = false;
  bool waited = false;

  asio::awaitable<void> Accept(tcp::acceptor& acceptor, std::string listening, bool tls);
  asio::awaitable<void> Session(tcp::socket socket, bool tls, ThreadSlots& slots);
  // Every kSweepEvery: cancels the socket operations of the thread's
  // connections that are past their deadline (they end with
  // operation_aborted). Runs until its context stops.
  asio::awaitable<void> Sweep(ThreadSlots& slots);
  // The request loop of one connection over a plain or a TLS stream. True
  // when it answered a request it did not read to the end (refused, body
  // over the limit): the client may still be sending.
  template <class Stream>
  asio::awaitable<bool> Serve(Stream& stream, SessionSlot& slot, const std::string& peer);
  // After our side is shut down: reads and drops what the client still
  // sends, until it closes or a short time passes, so that closing does not
  // reset the connection before the client has read the answer.
  asio::awaitable<void> DrainBeforeClose(beast::tcp_stream& stream, SessionSlot& slot);
  // Takes `bytes` from the body budget, waiting up to body_memory_wait for
  // them; false when they were not had in time.
  asio::awaitable<bool> TakeBodyBytes(std::int64_t bytes);
  // Gives back the budget of one request whose memory is freed.
  void GiveBodyBytes(std::int64_t bytes);
  void LogBodyRefusal(std::int64_t bytes);
  void RequestStop();
  void Stop();
  void LogRequest(const Request& r, const Incoming& in, Clock::time_point arrival,
                  std::string_view target, std::string_view peer, unsigned version);
};

namespace {

// Runs `fn` on the worker pool and resumes the awaiting coroutine on its own
// executor afterwards; an I/O thread never waits for the handler.
template <class Fn>
asio::awaitable<void> RunOnPool(internal::Workers& pool, Fn& fn) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pool, &fn](auto handler) {
        pool.Post([&fn, h = std::move(handler)]() mutable {
          fn();
          auto ex = asio::get_associated_executor(h);
          asio::dispatch(ex, std::move(h));
        });
      },
      asio::use_awaitable);
}

}  // namespace

Server::Server(ServerSettings settings, std::shared_ptr<log::Logger> logger)
    : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->logger = std::move(logger);
}

Server::~Server() {
  if (impl_->started && !impl_->waited) {
    Shutdown();
    Wait();
  }
}

const ServerSettings& Server::settings() const { return impl_->settings; }

RouteGroup& Server::Group(const std::string& prefix) {
  for (auto& [p, g] : impl_->groups) {
    if (p == prefix) return g;
  }
  impl_->groups.emplace_back(prefix, RouteGroup(prefix));
  return impl_->groups.back().second;
}

void Server::WatchSignals() { impl_->watch_signals = true; }

void Server::OnShutdown(std::function<void()> fn) { impl_->on_shutdown = std::move(fn); }

std::vector<std::string> Server::Addresses() const { return impl_->addresses; }

int Server::Port() const {
  if (impl_->acceptors.empty()) return 0;
  return impl_->acceptors.front()->local_endpoint().port();
}

Error Server::Start() {
  Impl& s = *impl_;
  // The route table.
  std::vector<RouteEntry> routes;
  for (const auto& [p, g] : s.groups) {
    auto rs = g.Routes();
    routes.insert(routes.end(), std::make_move_iterator(rs.begin()),
                  std::make_move_iterator(rs.end()));
  }
  s.router = internal::Router(std::move(routes));
  if (metrics::Enabled()) s.metrics = std::make_unique<internal::HttpMetrics>(s.router.Routes());
  if (!s.settings.openapi_path.empty() || !s.settings.swagger_path.empty()) {
    std::vector<ApiRoute> api;
    for (const auto& [p, g] : s.groups) {
      api.insert(api.end(), g.ApiRoutes().begin(), g.ApiRoutes().end());
    }
    s.docs = std::make_unique<internal::ApiDocs>(
        s.settings.openapi_path, s.settings.swagger_path, OpenApiJson(api, ApiInfo{.api_key_schemes = s.settings.api_key_schemes}),
        internal::SwaggerAssetsDir(s.settings.swagger_ui_dir));
  }

  // Per-request loggers: copies of the server logger.
  s.error_logger = s.logger->Clone();
  s.error_logger->SetFile(s.settings.error_log_pattern);
  s.error_logger->SetStdoutPrint(s.settings.log_stdout);
  s.error_logger->SetLevelPrint(false);
  s.error_logger->SetStackStatus(0);
  s.access_logger = s.logger->Clone();
  s.access_logger->SetFile(s.settings.access_log_pattern);
  s.access_logger->SetStdoutPrint(s.settings.log_stdout);
  s.access_logger->SetLevelPrint(false);

  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    s.contexts.push_back(std::make_unique<asio::io_context>(1));
    s.thread_slots.push_back(std::make_unique<ThreadSlots>());
  }
  // Handlers that may wait on the database; bounded. Most of their time is
  // spent waiting on the server, so the bound is well above the core count:
  // it caps how many lookups can be in flight against the database at once.
  // Writes take their turn one at a time; a few workers of their own keep
  // the next ones ready while never taking a worker from the lookups.
  const unsigned handler_threads = std::max(64u, 8 * n);
  s.pool = std::make_unique<internal::Workers>(handler_threads - kWriteThreads);
  s.write_pool = std::make_unique<internal::Workers>(kWriteThreads);

  // Descriptors: the soft limit goes up to the hard one. Unless configured,
  // client connections may use all of it but a reserve of two per handler
  // thread (a database connection holds two: its socket and the driver's
  // wake-up descriptor) and 64 for log files, listeners and the driver's
  // own files, and never less than half of it.
  GiveLargeBlocksBackAtOnce();
  s.bodies = std::make_unique<internal::BodyBudget>(
      s.settings.body_memory_budget >= 0
          ? s.settings.body_memory_budget
          : 4 * std::max<std::int64_t>(s.settings.client_max_body_size, 0));

  const std::int64_t fd_limit = RaiseDescriptorLimit();
  if (s.settings.max_connections >= 0) {
    s.max_connections = s.settings.max_connections;
  } else if (fd_limit > 0) {
    s.max_connections =
        std::max(fd_limit / 2, fd_limit - 2 * static_cast<std::int64_t>(handler_threads) - 64);
  }

#ifdef ITEMGATE_HAVE_TLS
  if (!s.settings.https_addr.empty()) {
    auto ctx = MakeTlsContext(s.settings);
    if (!ctx) return ctx.error();
    s.tls = std::move(*ctx);
  }
#else
  if (!s.settings.https_addr.empty()) {
    return Error::New("TLS is not supported by this build of the server");
  }
#endif

  // Listeners: plain HTTP on `address`, TLS on `https_addr`.
  struct Opened {
    ListenAddr addr;
    std::unique_ptr<tcp::acceptor> acceptor;
    bool tls;
  };
  std::vector<Opened> opened;
  auto open_list = [&](std::string_view list, bool tls) -> Error {
    while (true) {
      std::size_t comma = list.find(',');
      std::string_view entry = list.substr(0, comma);
      while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
      while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
      if (!entry.empty()) {
        Result<tcp::acceptor> acc = OpenListener(*s.contexts[0], entry);
        if (!acc) return acc.error();
        Result<ListenAddr> a = ParseListenAddr(entry);
        opened.push_back({std::move(*a), std::make_unique<tcp::acceptor>(std::move(*acc)), tls});
      }
      if (comma == std::string_view::npos) break;
      list = list.substr(comma + 1);
    }
    return Error();
  };
  if (Error e = open_list(s.settings.address, false)) return e;
  if (Error e = open_list(s.settings.https_addr, true)) return e;
  if (opened.empty()) {
    return Error::New("listen tcp: no listen address");
  }

  std::vector<std::string> listening;
  for (auto& o : opened) {
    listening.push_back(ListeningText(o.addr, o.acceptor->local_endpoint().port()));
    s.addresses.push_back(listening.back());
    s.acceptors.push_back(std::move(o.acceptor));
    s.acceptor_tls.push_back(o.tls);
  }

  s.started = true;
  for (std::size_t i = 0; i < s.acceptors.size(); ++i) {
    asio::co_spawn(*s.contexts[0],
                   s.Accept(*s.acceptors[i], listening[i], s.acceptor_tls[i]),
                   asio::detached);
  }
  if (s.watch_signals) {
    s.signals = std::make_unique<asio::signal_set>(*s.contexts[0]);
    struct Sig {
      int number;
      const char* name;
    };
    static const Sig kSignals[] = {
        {SIGINT, "interrupt"},
        {SIGTERM, "terminated"},
#ifdef SIGQUIT
        {SIGQUIT, "quit"},
#endif
        {SIGABRT, "aborted"},
    };
#ifdef _WIN32
    // Console control events arrive through the console handler; Ctrl-C
    // would reach both, and Windows gives it to the console handler.
    internal::WatchConsoleControl([this](const char* name) {
      static std::atomic<bool> once{false};
      if (once.exchange(true)) return;
      log::Process().Print(nullptr, fmt::format("{}: server gracefully shutting down by signal: {}", Pid(), name));
      Shutdown();
    });
#else
    for (const auto& sig : kSignals) {
      boost::system::error_code ignored;
      s.signals->add(sig.number, ignored);
    }
#endif
    auto watch = [](Impl& s) -> asio::awaitable<void> {
      bool first = true;
      for (;;) {
        auto [ec, number] = co_await s.signals->async_wait(kAsTuple);
        if (ec) co_return;
        if (!first) continue;  // a shutdown is already under way
        first = false;
        const char* name = "signal";
        for (const auto& sig : kSignals) {
          if (sig.number == number) name = sig.name;
        }
        log::Process().Print(nullptr, fmt::format("{}: server gracefully shutting down by signal: {}", Pid(), name));
        s.RequestStop();
      }
    };
    asio::co_spawn(*s.contexts[0], watch(s), asio::detached);
  }
  for (std::size_t i = 0; i < s.contexts.size(); ++i) {
    asio::co_spawn(*s.contexts[i], s.Sweep(*s.thread_slots[i]), asio::detached);
  }
  for (auto& ctx : s.contexts) {
    s.threads.emplace_back([c = ctx.get()] {
      auto guard = asio::make_work_guard(*c);
      c->run();
    });
  }

  if (s.settings.openapi_path.empty() && s.settings.swagger_path.empty()) {
    s.logger->Info(nullptr, "openapi specification is disabled");
  } else {
    // The local address of the first listener (plain HTTP when there is one).
    std::size_t first = 0;
    while (first < s.acceptor_tls.size() && s.acceptor_tls[first]) ++first;
    if (first == s.acceptor_tls.size()) first = 0;
    const std::string local =
        fmt::format("{}://127.0.0.1:{}", s.acceptor_tls[first] ? "https" : "http",
                    s.acceptors[first]->local_endpoint().port());
    if (!s.settings.openapi_path.empty()) {
      s.logger->Info(nullptr, fmt::format("openapi specification is serving at address: {}{}",
                                          local, s.settings.openapi_path));
    }
    if (!s.settings.swagger_path.empty()) {
      s.logger->Info(nullptr, fmt::format("swagger ui is serving at address: {}{}/", local,
                                          s.settings.swagger_path));
      if (s.settings.openapi_path.empty()) {
        s.logger->Warning(nullptr,
                          "openapi specification is disabled but swagger ui is serving, "
                          "which might make no sense");
      }
      if (!s.docs->assets_found()) {
        s.logger->Warning(
            nullptr,
            fmt::format("swagger ui assets not found in \"{}\": serving a plain page",
                        internal::SwaggerAssetsDir(s.settings.swagger_ui_dir)));
      }
    }
  }
  if (s.settings.dump_router_map) {
    auto plain = s.logger->Clone();
    plain->SetHeaderPrint(false);
    std::string joined;
    for (const auto& a : listening) joined += (joined.empty() ? "" : ",") + a;
    std::string table = internal::RouteTableText(s.router.Routes(), joined, s.settings.name);
    table.pop_back();  // the logger ends the line
    plain->Print(nullptr, "\n" + table);
  }
  return Error();
}

asio::awaitable<void> Server::Impl::Accept(tcp::acceptor& acceptor,
                                           std::string listening, bool tls) {
  logger->Info(nullptr, fmt::format("pid[{}]: {} server started listening on [{}]",
                                    Pid(), tls ? "https" : "http", listening));
  Clock::time_point last_failure_logged{};
  for (;;) {
    // At the limit of open connections, stop accepting (the kernel's
    // backlog holds the rest) until one closes.
    for (int round = 0; max_connections > 0 && connections.load() >= max_connections &&
                        round < 1'000'000'000;
         ++round) {
      asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(20));
      co_await t.async_wait(kAsTuple);
      if (stopping.load()) co_return;
    }
    std::size_t i = next_context.fetch_add(1, std::memory_order_relaxed) % contexts.size();
    auto [ec, socket] = co_await acceptor.async_accept(contexts[i]->get_executor(), kAsTuple);
    if (stopping.load()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        co_return;
      }
      // Out of descriptors and the like: say so (at most once a second),
      // wait a moment, then go on accepting.
      if (Clock::now() - last_failure_logged >= std::chrono::seconds(1)) {
        last_failure_logged = Clock::now();
        logger->Warning(nullptr, fmt::format("{} server [{}] accept failed: {}",
                                             tls ? "https" : "http", listening, ec.message()));
      }
      asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(kAsTuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // A fixed send buffer instead of the kernel's growing one (up to 4 MB):
    // clients that ask for large answers and do not read would otherwise
    // hold enough of the system's socket memory to slow every connection.
    socket.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ignored);
    auto ex = socket.get_executor();
    connections.fetch_add(1);
    asio::co_spawn(ex, Session(std::move(socket), tls, *thread_slots[i]), asio::detached);
  }
}

namespace {

std::string PeerText(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  return ip.to_string();
}

}  // namespace

// Keeps a connection in the shutdown's list and in its thread's sweep for
// as long as it lives.
struct SessionRegistration {
  Server::Impl& s;
  ThreadSlots& swept;
  std::shared_ptr<SessionSlot> slot = std::make_shared<SessionSlot>();
  std::list<std::pair<asio::any_io_executor, std::shared_ptr<SessionSlot>>>::iterator self;
  ThreadSlots::iterator swept_self;

  SessionRegistration(Server::Impl& server, beast::tcp_stream& stream, ThreadSlots& slots)
      : s(server), swept(slots) {
    slot->stream = &stream;
    swept.push_back(slot.get());
    swept_self = std::prev(swept.end());
    std::lock_guard lock(s.mu);
    s.sessions.emplace_back(stream.get_executor(), slot);
    self = std::prev(s.sessions.end());
    ++s.active;
    if (s.metrics) s.metrics->connections.Add();
  }
  ~SessionRegistration() {
    swept.erase(swept_self);
    {
      std::lock_guard lock(s.mu);
      s.sessions.erase(self);
      --s.active;
    }
    if (s.metrics) s.metrics->connections.Sub();
    s.cv.notify_all();
  }
  SessionRegistration(const SessionRegistration&) = delete;
  SessionRegistration& operator=(const SessionRegistration&) = delete;
};

namespace {

// Watches the connection of a handler that is still running: readable with
// nothing to read means the client has closed it, and the request is
// cancelled. Bytes of a pipelined request end the watch: they belong to the
// next request.
void ArmWatch(SessionSlot& slot) {
  slot.watch_armed = true;
  slot.stream->socket().async_wait(
      tcp::socket::wait_read, [self = slot.shared_from_this(),
                               round = slot.watch_round](const boost::system::error_code& wec) {
        if (wec || self->watch_ctx == nullptr || self->watch_round != round) return;
        char byte = 0;
        boost::system::error_code pec;
        const std::size_t got =
            self->stream->socket().receive(asio::buffer(&byte, 1), tcp::socket::message_peek, pec);
        if (got == 0 || pec) self->watch_ctx->Cancel();
      });
}

}  // namespace

asio::awaitable<void> Server::Impl::Sweep(ThreadSlots& slots) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kSweepEvery);
    auto [ec] = co_await timer.async_wait(kAsTuple);
    if (ec) co_return;
    const auto now = Clock::now();
    for (SessionSlot* slot : slots) {
      if (slot->watch_ctx != nullptr && !slot->watch_armed) ArmWatch(*slot);
      // Cancelled again at every sweep while past its deadline: a composed
      // operation between two of its steps has nothing to cancel yet.
      if (slot->deadline <= now && slot->stream != nullptr) {
        boost::system::error_code ignored;
        slot->stream->socket().cancel(ignored);
      }
    }
  }
}

asio::awaitable<void> Server::Impl::Session(tcp::socket socket, bool tls,
                                            ThreadSlots& slots) {
  // Counted open from its acceptance to the end of this task.
  struct Counted {
    std::atomic<std::int64_t>& n;
    ~Counted() { n.fetch_sub(1); }
  } counted{connections};
  const std::string peer = PeerText(socket);
  boost::system::error_code ignored;
#ifdef ITEMGATE_HAVE_TLS
  if (tls) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *this->tls);
    beast::tcp_stream& lowest = beast::get_lowest_layer(stream);
    SessionRegistration reg(*this, lowest, slots);
    // The handshake counts as waiting for a request: a shutdown cuts it.
    reg.slot->idle = true;
    reg.slot->ExpiresAfter(settings.read_timeout);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kAsTuple);
    reg.slot->idle = false;
    bool drain = false;
    if (!hec) {
      drain = co_await Serve(stream, *reg.slot, peer);
      reg.slot->ExpiresAfter(std::chrono::seconds(1));
      co_await stream.async_shutdown(kAsTuple);
    }
    lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (drain) co_await DrainBeforeClose(lowest, *reg.slot);
    lowest.socket().close(ignored);
    co_return;
  }
#else
  (void)tls;
#endif
  beast::tcp_stream stream(std::move(socket));
  SessionRegistration reg(*this, stream, slots);
  const bool drain = co_await Serve(stream, *reg.slot, peer);
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (drain) co_await DrainBeforeClose(stream, *reg.slot);
  stream.socket().close(ignored);
}

asio::awaitable<void> Server::Impl::DrainBeforeClose(beast::tcp_stream& stream,
                                                     SessionSlot& slot) {
  // Bounded in time (and so in bytes): a client that keeps sending is cut
  // after that anyway.
  constexpr auto kLongest = std::chrono::seconds(2);
  if (stopping.load()) co_return;
  slot.idle = true;  // a shutdown cuts the wait
  slot.ExpiresAfter(kLongest);
  std::array<char, 16384> sink;
  for (int round = 0; round < 1'000'000; ++round) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kAsTuple);
    if (ec) break;
  }
  slot.idle = false;
}

template <class Stream>
asio::awaitable<bool> Server::Impl::Serve(Stream& stream, SessionSlot& slot,
                                          const std::string& peer) {
  beast::tcp_stream& lowest = beast::get_lowest_layer(stream);
  beast::flat_buffer buffer;
  std::string out;
  const auto& st = settings;
  for (;;) {
    // Between requests: wait for the first byte within the idle limit.
    if (buffer.size() == 0) {
      if (stopping.load()) break;
      slot.idle = true;
      slot.ExpiresAfter(st.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kAsTuple);
      slot.idle = false;
      if (ec) break;
      buffer.commit(n);
    }
    const auto arrival = Clock::now();
    slot.ExpiresAfter(st.read_timeout);
    // The request's share of the body budget, given back once everything
    // the request holds (parser, parameters, answer) is freed.
    struct BodyHold {
      Impl& s;
      std::int64_t bytes = 0;
      ~BodyHold() {
        if (bytes > 0) s.GiveBodyBytes(bytes);
      }
    } hold{*this};
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(st.max_header_bytes, 1, UINT32_MAX)));
    parser.body_limit(static_cast<std::uint64_t>(std::max<std::int64_t>(st.client_max_body_size, 0)));

    bool body_too_large = false;
    int refuse = 0;  // status of an answer without a route: 400, 431 or 503
    {
      // A head that has arrived whole is parsed at once, without another
      // asynchronous step (the common case of small requests).
      beast::error_code ec;
      if (buffer.size() > 0) {
        buffer.consume(parser.put(buffer.data(), ec));
        if (ec == bhttp::error::need_more) ec = {};
      }
      if (!ec && !parser.is_header_done()) {
        auto [aec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kAsTuple);
        ec = aec;
      }
      if (ec == bhttp::error::body_limit) {
        body_too_large = true;
      } else if (ec == bhttp::error::header_limit) {
        refuse = 431;
      } else if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
                 ec == asio::error::operation_aborted || ec == asio::error::eof ||
                 ec == asio::error::connection_reset) {
        break;
      } else if (ec) {
        refuse = 400;
      }
    }
    if (refuse == 0 && parser.is_header_done()) refuse = RefusedHead(parser);
    if (refuse == 0 && !body_too_large && !parser.is_done()) {
      // A declared body takes its bytes before it is read (and before the
      // client is asked to send it).
      const std::int64_t declared =
          static_cast<std::int64_t>(parser.content_length().value_or(0));
      if (declared > kFreeBodyBytes) {
        if (co_await TakeBodyBytes(declared)) {
          hold.bytes = declared;
        } else {
          LogBodyRefusal(declared);
          refuse = 503;
        }
      }
    }
    if (refuse == 0 && !body_too_large && !parser.is_done()) {
      auto& req = parser.get();
      auto expect = req.find(bhttp::field::expect);
      if (expect != req.end() && beast::iequals(expect->value(), "100-continue") &&
          req.version() >= 11) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        slot.ExpiresAfter(st.write_timeout.count() > 0 ? st.write_timeout : st.read_timeout);
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), kAsTuple);
        if (wec) break;
        slot.ExpiresAfter(st.read_timeout);
      }
      boost::system::error_code ec;
      if (!parser.chunked()) {
        std::tie(ec, std::ignore) =
            co_await bhttp::async_read(stream, buffer, parser, kAsTuple);
      } else {
        // A chunked body shows its size only as it arrives: it takes its
        // bytes step by step, by the memory its buffer holds.
        for (int round = 0; !parser.is_done() && round < 100'000'000; ++round) {
          std::tie(ec, std::ignore) =
              co_await bhttp::async_read_some(stream, buffer, parser, kAsTuple);
          if (ec) break;
          const auto held =
              static_cast<std::int64_t>(parser.get().body().capacity());
          if (held <= kFreeBodyBytes || held <= hold.bytes) continue;
          const std::int64_t want =
              (held + kBodyStep - 1) / kBodyStep * kBodyStep;
          if (!co_await TakeBodyBytes(want - hold.bytes)) {
            LogBodyRefusal(held);
            refuse = 503;
            break;
          }
          hold.bytes = want;
        }
      }
      if (refuse != 0) {
        // Refused halfway through the body: answered below.
      } else if (ec == bhttp::error::body_limit) {
        body_too_large = true;
      } else if (ec == beast::error::timeout ||
                 ec == asio::error::operation_aborted ||
                 ec == asio::error::eof ||
                 ec == asio::error::connection_reset) {
        break;
      } else if (ec) {
        refuse = 400;
      }
    }

    out.clear();
    if (refuse != 0) {
      // Not a request we can route: answer and close.
      std::string trace = NewTraceId();
      AppendResponseHead(out, refuse, trace, st.server_agent);
      std::string_view text = StatusText(refuse);
      if (refuse == 503) {
        // Nothing of the request was served: the client may send it again.
        text = kBodyBudgetRefusal;
        out += "Retry-After: 1\r\n";
      }
      fmt::format_to(std::back_inserter(out),
                     "Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     text.size(), text);
      slot.ExpiresAfter(st.write_timeout.count() > 0 ? st.write_timeout : st.read_timeout);
      co_await asio::async_write(stream, asio::buffer(out), kAsTuple);
      co_return true;
    }

    // The request is read; the handler's time is not limited here.
    slot.ExpiresNever();
    auto& req = parser.get();
    const bool has_body =
        parser.chunked() || (parser.content_length() && *parser.content_length() > 0) ||
        (body_too_large && !parser.content_length());
    BeastIncoming in(req, has_body);
    Ctx ctx;
    {
      std::optional<std::string> traced;
      std::string_view tp = in.Header("traceparent");
      if (!tp.empty()) traced = TraceIdFromTraceparent(tp);
      ctx.SetTraceId(traced ? std::move(*traced) : NewTraceId());
    }
    Request r(ctx, in);
    const std::string_view target = in.Target();
    std::string path;
    {
      std::string xup;
      bool has_xup = in.HasHeader("x-url-path");
      if (has_xup) xup = std::string(in.Header("x-url-path"));
      path = MatchPath(target, has_xup ? &xup : nullptr);
    }
    std::string_view method = in.Method();
    std::string acrm;
    if (in.HasHeader("Access-Control-Request-Method")) {
      acrm = std::string(in.Header("Access-Control-Request-Method"));
      method = MatchMethod(method, &acrm);
    }
    const RouteEntry* route = router.Find(method, path);
    const internal::StaticAnswer* doc = nullptr;
    if (route == nullptr && docs != nullptr &&
        (req.method() == bhttp::verb::get || req.method() == bhttp::verb::head)) {
      doc = docs->Find(path);
    }
    // The answer's body: the handler's buffer, or a static asset's one
    // shared copy (never copied per connection).
    std::string_view body;
    if (doc != nullptr) {
      r.SetServed(true);
      r.SetStatus(200);
      r.SetHeader("Content-Type", doc->content_type);
      body = doc->body;
    } else if (route != nullptr) {
      internal::ServeOptions opts;
      opts.form_parsing_memory = static_cast<std::size_t>(std::max<std::int64_t>(st.form_parsing_memory, 0));
      opts.body_too_large = body_too_large;
      opts.body_buffer = &req.body();
      if (route->blocking == kMayBlock) {
        auto run = [&] { internal::RunRoute(r, *route, opts); };
        // While the handler waits (on the database), the sweep may arm the
        // disconnect watch; not with bytes of a pipelined request already
        // read, which would end it at once.
        if (buffer.size() == 0) {
          slot.watch_ctx = &ctx;
          ++slot.watch_round;
        }
        // Time spent queued for a worker counts toward the limit of the
        // handler's first statement.
        ctx.SetWaitingSince(Clock::now());
        co_await RunOnPool(route->work == Work::kWrite ? *write_pool : *pool, run);
        slot.watch_ctx = nullptr;
        if (slot.watch_armed) {
          slot.watch_armed = false;
          boost::system::error_code cec;
          lowest.socket().cancel(cec);
        }
      } else {
        internal::RunRoute(r, *route, opts);
      }
    }
    internal::FinishStatus(r);
    if (doc == nullptr) body = r.Buffer();

    const bool keep = st.keep_alive && req.keep_alive() && !body_too_large &&
                      !stopping.load();
    AppendResponseHead(out, r.Status(), ctx.TraceId(), st.server_agent);
    bool has_type = false;
    for (const auto& [k, v] : r.ResponseHeaders()) {
      if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Connection")) continue;
      if (beast::iequals(k, "Content-Type")) has_type = true;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (!has_type) {
      out += "Content-Type: ";
      out += SniffContentType(body);
      out += "\r\n";
    }
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", body.size());
    if (!keep) {
      out += "Connection: close\r\n";
    } else if (req.version() < 11) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    if (req.method() == bhttp::verb::head) body = {};

    const std::array<asio::const_buffer, 2> pieces{asio::buffer(out), asio::buffer(body)};
    boost::system::error_code wec;
    if (st.write_timeout.count() > 0) {
      slot.ExpiresAfter(st.write_timeout);
      std::tie(wec, std::ignore) = co_await asio::async_write(stream, pieces, kAsTuple);
    } else {
      // No limit on the whole answer, but a client that takes nothing for
      // a minute is cut: it would hold its connection and answer forever.
      beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(pieces);
      while (beast::buffer_bytes(rest) > 0) {
        slot.ExpiresAfter(kNoWriteProgressLimit);
        auto [ec, n] = co_await stream.async_write_some(rest, kAsTuple);
        if (ec) {
          wec = ec;
          break;
        }
        rest.consume(n);
      }
    }
    LogRequest(r, in, arrival, target, peer, req.version());
    if (metrics) {
      metrics->Count(route, in.Method(), r.Status(), r.Buffer(),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - arrival)
                         .count());
    }
    if (wec) break;
    if (!keep) co_return body_too_large;
  }
  co_return false;
}

asio::awaitable<bool> Server::Impl::TakeBodyBytes(std::int64_t bytes) {
  if (bodies->TryTake(bytes)) co_return true;
  if (settings.body_memory_wait.count() <= 0) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto timer =
      std::make_shared<asio::steady_timer>(ex, settings.body_memory_wait);
  // Woken early once the bytes are taken for this request.
  auto ticket = bodies->Wait(
      bytes, [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  co_await timer->async_wait(kAsTuple);
  co_return bodies->Withdraw(ticket);
}

void Server::Impl::GiveBodyBytes(std::int64_t bytes) {
  const std::int64_t left = bodies->Give(bytes);
  bool trim = false;
  {
    std::lock_guard lock(trim_mu);
    trim_pending = trim_pending || bytes >= kTrimAfterBytes;
    const auto now = Clock::now();
    if (trim_pending &&
        (left == 0 || now - last_trim >= std::chrono::seconds(1))) {
      trim_pending = false;
      last_trim = now;
      trim = true;
    }
  }
  // Off the I/O threads: it may take a few milliseconds.
  if (trim) pool->Post([] { ReturnFreeHeap(); });
}

void Server::Impl::LogBodyRefusal(std::int64_t bytes) {
  {
    std::lock_guard lock(trim_mu);
    const auto now = Clock::now();
    if (now - last_refusal_logged < std::chrono::seconds(1)) return;
    last_refusal_logged = now;
  }
  logger->Warning(
      nullptr,
      fmt::format("request body of {} bytes refused with 503: {} bytes of "
                  "request bodies in memory, budget {} bytes",
                  bytes, bodies->InUse(), bodies->limit()));
}

void Server::Impl::LogRequest(const Request& r, const Incoming& in,
                              Clock::time_point arrival, std::string_view target,
                              std::string_view peer, unsigned version) {
  const bool error_line = settings.error_log_enabled && r.GetError();
  if (!error_line && !settings.access_log_enabled) return;
  internal::LogItems items;
  items.status = r.Status();
  items.method = in.Method();
  items.host = in.Header("Host");
  items.path_query = MatchPath(target, nullptr);
  if (std::size_t q = target.find('?'); q != std::string_view::npos) {
    items.path_query += target.substr(q);
  }
  std::string proto = fmt::format("HTTP/{}.{}", version / 10, version % 10);
  items.proto = proto;
  items.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - arrival).count();
  items.client = internal::ClientAddress(in, peer);
  Ctx& ctx = const_cast<Request&>(r).ctx();
  if (error_line) {
    error_logger->Print(&ctx, internal::ErrorLogMessage(items, in, r.GetError(),
                                                        settings.error_stack));
  }
  if (settings.access_log_enabled) {
    access_logger->Print(&ctx, internal::AccessLogMessage(items, in));
  }
}

void Server::Shutdown() { impl_->RequestStop(); }

bool Server::Stopping() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stop_requested;
}

void Server::Impl::RequestStop() {
  {
    std::lock_guard lock(mu);
    stop_requested = true;
  }
  cv.notify_all();
}

void Server::Wait() {
  Impl& s = *impl_;
  if (!s.started || s.waited) return;
  s.waited = true;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.stop_requested; });
  }
  s.stopping.store(true);
  if (s.on_shutdown) s.on_shutdown();
  // Stop accepting.
  {
    std::promise<void> done;
    asio::post(*s.contexts[0], [&] {
      for (auto& a : s.acceptors) {
        boost::system::error_code ignored;
        a->close(ignored);
      }
      done.set_value();
    });
    done.get_future().wait();
  }
  // Close idle connections at once; busy ones close after their answer.
  {
    std::lock_guard lock(s.mu);
    for (auto& [ex, slot] : s.sessions) {
      asio::post(ex, [weak = std::weak_ptr<SessionSlot>(slot)] {
        auto p = weak.lock();
        if (p && p->idle && p->stream != nullptr) {
          boost::system::error_code ignored;
          p->stream->socket().cancel(ignored);
        }
      });
    }
  }
  bool in_time;
  {
    std::unique_lock lock(s.mu);
    in_time = s.cv.wait_for(lock, std::chrono::seconds(std::max(0, s.settings.graceful_shutdown_timeout_s)),
                            [&] { return s.active == 0; });
  }
  if (!in_time) {
    s.logger->Error(nullptr, fmt::format("{}: {} server [{}] shutdown error: {}", Pid(), "http",
                                         s.settings.address, "context deadline exceeded"));
  }
  if (s.signals) {
    asio::post(*s.contexts[0], [&s] {
      boost::system::error_code ignored;
      s.signals->cancel(ignored);
    });
  }
  for (auto& c : s.contexts) c->stop();
  for (auto& t : s.threads) t.join();
  if (!in_time) {
    // Cut the connections still open; their tasks never resume.
    std::lock_guard lock(s.mu);
    for (auto& [ex, slot] : s.sessions) {
      boost::system::error_code ignored;
      if (slot->stream != nullptr) slot->stream->socket().close(ignored);
    }
  }
  if (in_time) {
    s.pool->Join();
    s.write_pool->Join();
  } else {
    // Handlers still running keep their threads and their connections'
    // state; the process is ending, so both are left as they are.
    (void)s.pool.release();
    (void)s.write_pool.release();
    for (auto& c : s.contexts) (void)c.release();
  }
  s.logger->Info(nullptr, fmt::format("pid[{}]: all servers shutdown", Pid()));
  internal::ConsoleControlStopped();
}

}  // namespace itemgate::http
