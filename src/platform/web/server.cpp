// The accept loop and the I/O threads; connection.cpp serves what is accepted.
#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++23

#include "platform/web/server.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/log/fault.h"
#include "platform/log/logger.h"
#include "platform/sys/network/network.h"
#include "platform/sys/process/process.h"
#include "platform/web/connection.h"

namespace brindle::platform::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;

constexpr auto kFirstAcceptRetry = std::chrono::milliseconds(5);
constexpr auto kLastAcceptRetry = std::chrono::milliseconds(1000);

// The accept errors that mean the process (or the system) has no descriptor left for the new
// connection; ENOBUFS is how Winsock says it.
bool OutOfDescriptors(const error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == boost::system::errc::too_many_files_open_in_system;
}

// "无法在 <address> 上监听：<what it means>（<socket call>: <the system's text>）"; the meaning is
// given for the failures an operator can mend in the settings (HttpPort, HTTPAddr).
Error ListenFailure(const ListenAddress& address, std::string_view step, const error_code& why) {
  const std::string cause = fmt::format("{}: {}", step, why.message());
  std::string_view meaning;
  if (why == asio::error::address_in_use) meaning = "端口已被占用";
  if (why == asio::error::access_denied) meaning = "没有使用这个端口的权限";
  if (why == boost::system::errc::address_not_available) meaning = "本机没有这个地址";
  if (meaning.empty()) return Error{fmt::format("无法在 {} 上监听（{}）", Describe(address), cause)};
  return Error{fmt::format("无法在 {} 上监听：{}（{}）", Describe(address), meaning, cause)};
}

std::expected<void, Error> OpenAcceptor(Acceptor& acceptor, const tcp::endpoint& endpoint,
                                        const ListenAddress& address) {
  error_code error;
  const auto failed = [&address](std::string_view step, const error_code& why) {
    return std::unexpected(ListenFailure(address, step, why));
  };
  if (acceptor.open(endpoint.protocol(), error); error) return failed("open", error);
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
  if (sys::ListenersReuseAddress()) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (acceptor.bind(endpoint, error); error) return failed("bind", error);
  if (acceptor.listen(asio::socket_base::max_listen_connections, error); error) return failed("listen", error);
  return {};
}

}  // namespace

struct Server::Impl {
  // Each I/O thread runs an io_context of its own, which no other thread touches on a request's
  // path: a connection lives on one of them from its accept to its end.
  Impl(const Site& served, int thread_count) : site(served) {
    for (int i = 0; i < std::max(1, thread_count); ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      keep_running.push_back(asio::make_work_guard(*contexts.back()));
    }
  }

  // The home context goes first: the accept still pending in it holds a socket of the next
  // thread's context, which must outlive it. Every other handler holds only its own context's.
  ~Impl() {
    acceptors.clear();
    keep_running.clear();
    for (auto& context : contexts) context.reset();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The first thread's context, which also accepts.
  asio::io_context& Home() { return *contexts.front(); }

  // Takes the next connection for the next thread in turn, then accepts again once there is room
  // (AcceptWhenRoom). Out of descriptors all the same (something besides the connections took
  // the reserve), it has the longest-idle connection closed and accepts again right after; after
  // any other failure, or with no idle connection to close, it waits a little longer each time
  // before trying again instead of spinning.
  void Accept(Acceptor& acceptor, std::chrono::milliseconds retry) {
    // The turn passes on only with a connection taken: were a failed accept to use it up, the
    // connections taken between failures (at the limit, every other attempt) would all go to
    // the same thread.
    asio::io_context& owner = *contexts[next_context % contexts.size()];
    acceptor.async_accept(owner, [this, &acceptor, retry](error_code error, Socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        ++next_context;
        Take(std::move(socket));
        return AcceptWhenRoom(acceptor, kFirstAcceptRetry);
      }
      if (OutOfDescriptors(error) && MakeRoom(acceptor)) return;
      RetryLater(acceptor, retry, error.message());
    });
  }

  // Accepts at once while the connections keep within their descriptor budget. Past it (the
  // connection just taken was one too many), the longest-idle connection is closed first, so the
  // agent's reserve of descriptors stays free for the rest of its work.
  void AcceptWhenRoom(Acceptor& acceptor, std::chrono::milliseconds retry) {
    if (!budget.Exceeded()) return Accept(acceptor, retry);
    if (MakeRoom(acceptor)) return;
    RetryLater(acceptor, retry, "能同时容纳的连接已满，且没有空闲的连接可以关闭");
  }

  void RetryLater(Acceptor& acceptor, std::chrono::milliseconds retry, std::string_view why) {
    log::Error("Web 服务器无法接受新连接：{}；{} 毫秒后重试", why, retry.count());
    auto timer = std::make_shared<asio::steady_timer>(Home(), retry);
    timer->async_wait([this, &acceptor, retry, timer](error_code waited) {
      if (!waited) AcceptWhenRoom(acceptor, std::min(retry * 2, kLastAcceptRetry));
    });
  }

  // A connection that cannot be set up (out of memory) is dropped; accepting goes on.
  void Take(Socket socket) {
    try {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto connection = std::make_shared<Connection>(std::move(socket), site, connections, budget);
      asio::post(connection->GetExecutor(), [connection] { connection->Start(); });
    } catch (...) {
      log::LogCurrentFault(log::Level::kCritical, "Web 服务器无法接受新连接");
    }
  }

  // Has the longest-idle connection closed on its own thread, which then has this thread accept
  // again when there is room; false when no connection is idle. Should that connection have
  // woken up meanwhile, it stays, and the next attempt finds another.
  bool MakeRoom(Acceptor& acceptor) {
    auto found = connections.LongestWaiting();
    if (!found) return false;
    const Executor executor = found->connection->GetExecutor();
    asio::post(executor, [this, &acceptor, found = std::move(*found)] {
      found.connection->EvictIfWaitingSince(found.waiting_since);
      asio::post(Home(), [this, &acceptor] { AcceptWhenRoom(acceptor, kFirstAcceptRetry); });
    });
    return true;
  }

  // Runs one I/O loop until Stop. A fault that escapes a handler unwinds out of run(); the
  // connection whose step it was loses its last owner there and is closed by its destructor, and
  // the thread goes back into run(), which Asio allows without a restart.
  static void ServeIo(asio::io_context& context) noexcept {
    while (true) {
      try {
        context.run();
        return;
      } catch (...) {
        log::LogCurrentFault(log::Level::kCritical, "Web 服务器处理连接时出错");
      }
    }
  }

  // Before the contexts: the connections that their handlers still own leave the list and give
  // their descriptors back when the contexts go.
  Connections connections;
  DescriptorBudget budget;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<Executor>> keep_running;  // an idle thread waits, not ends
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  std::size_t next_context = 0;  // the accepting thread's only
  const Site& site;
};

std::expected<std::unique_ptr<Server>, Error> Server::Listen(const ListenAddress& address, const Site& site,
                                                             int threads) {
  sys::RaiseOpenFileLimit();
  auto impl = std::make_unique<Impl>(site, threads);
  const auto add = [&](const tcp::endpoint& endpoint) -> std::expected<void, Error> {
    auto acceptor = std::make_unique<Acceptor>(impl->Home().get_executor());
    if (auto opened = OpenAcceptor(*acceptor, endpoint, address); !opened) return opened;
    impl->acceptors.push_back(std::move(acceptor));
    return {};
  };

  if (address.host.empty()) {
    if (auto v4 = add(tcp::endpoint(tcp::v4(), address.port)); !v4) return std::unexpected(v4.error());
    // IPv6 is served where the machine has it; its absence is no reason not to serve IPv4.
    const auto bound = impl->acceptors.front()->local_endpoint().port();
    if (auto v6 = add(tcp::endpoint(tcp::v6(), bound)); !v6) {
      log::Warning("Web 服务器只在 IPv4 上提供服务：{}", v6.error());
    }
  } else {
    error_code error;
    tcp::resolver resolver(impl->Home());
    const auto found = resolver.resolve(address.host, std::to_string(address.port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (error || found.empty()) {
      return std::unexpected(
          Error{error ? fmt::format("无法在 {} 上监听：主机名无法解析（{}）", Describe(address), error.message())
                      : fmt::format("无法在 {} 上监听：主机名没有对应的地址", Describe(address))});
    }
    if (auto opened = add(found.begin()->endpoint()); !opened) return std::unexpected(opened.error());
  }
  // Counted once the server's own descriptors (its I/O loops and listeners) are open, and with
  // whatever else the process holds by now: those are no connection's to take.
  impl->budget.Allow(sys::AvailableDescriptors());
  for (auto& acceptor : impl->acceptors) impl->Accept(*acceptor, kFirstAcceptRetry);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

std::uint16_t Server::Port() const {
  error_code ignored;
  return impl_->acceptors.front()->local_endpoint(ignored).port();
}

void Server::Run() {
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
    workers.emplace_back([this, i] { Impl::ServeIo(*impl_->contexts[i]); });
  }
  Impl::ServeIo(impl_->Home());
  for (auto& worker : workers) worker.join();
}

void Server::Stop() {
  for (auto& context : impl_->contexts) context->stop();
}

}  // namespace brindle::platform::web
