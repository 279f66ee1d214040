#pragma once

#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++23

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/web/descriptor_budget.h"
#include "platform/web/endpoints.h"
#include "platform/web/idle_connections.h"
#include "platform/web/read_buffer.h"

namespace brindle::platform::web {

class Site;
struct Reply;
class Connection;
using Connections = IdleConnections<Connection>;

// Sockets bound to the io_context's own executor: no type-erased executor and no strand on every
// step. A connection has one step pending at a time, so its handlers never run concurrently.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

// One client connection: read a request, answer it, and read the next while the connection is
// kept alive. Every step of a connection runs on the one I/O thread that owns its socket's
// io_context, so they need no locking; a waiting connection can be closed to make room for a new
// one (see IdleConnections), and that too happens on its own thread.
//
// What a connection keeps is its own: its read buffer, the request being read (its parser and its
// head, which points only into that buffer or its own copies and is dropped once the answer is
// handed over) and what is left to write of its answer. The I/O thread's answer buffer and date
// text are used only within one call and never kept.
class Connection : public Connections::Entry, public std::enable_shared_from_this<Connection> {
 public:
  // The connection's socket counts against budget until it is closed.
  Connection(Socket socket, const Site& site, Connections& connections, DescriptorBudget& budget);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Executor GetExecutor() { return socket_.get_executor(); }

  // Begins serving; on the connection's own thread.
  void Start();

  // Closes the connection if it has waited for its client without a break since stamp, to make
  // room for a new one; on its own thread.
  void EvictIfWaitingSince(Connections::Stamp stamp);

 private:
  class Parser;
  struct Outgoing;
  // What to do once the socket has taken the whole of what is being written.
  enum class AfterWrite { kServeNext, kReadBody };

  void ServeBuffered();
  boost::system::error_code ParseBuffered();
  void DoReceive();
  void OnReceive(boost::system::error_code error, std::size_t received);
  void RefuseRequest(const boost::system::error_code& error);
  bool Answer();
  Endpoints ConnectionEnds() const;
  bool Send(Reply&& reply, bool head, bool client_default);
  bool SendFile(Reply&& reply, bool client_default);
  bool SendNow(std::string_view out, AfterWrite after);
  void SendContinue();
  void DoWrite();
  void OnWrite(const boost::system::error_code& error);
  bool Sent();
  void Close();

  DescriptorBudget::Hold socket_hold_;  // before the socket, so given back only once it is closed
  Socket socket_;
  const Site& site_;
  Connections& connections_;
  DescriptorBudget& budget_;
  std::unique_ptr<Parser> parser_;  // while a request is read: a waiting connection has none
  bool keep_alive_ = false;
  std::unique_ptr<Outgoing> outgoing_;
  ReadBuffer buffer_;
};

}  // namespace brindle::platform::web
