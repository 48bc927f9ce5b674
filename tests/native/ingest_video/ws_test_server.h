/*
 * One io_context thread does the network work, and tests talk to it from their own thread:
 * commands are posted to it, and results come back through conns_ under mutex_. An accepted socket
 * becomes a Session, which does the TLS handshake if there is one, reads the HTTP request,
 * upgrades, and then reads as the mode says. A connection gets its index only when upgraded, so a
 * test must wait for it before sending by index. Changes to conns_ wake wait_for, which checks its
 * condition again.
 */
#pragma once
// A WebSocket server on 127.0.0.1 for tests (Boost.Beast, plain or TLS), run
// on its own thread. It records what each connection sent and can send text
// messages and a Close of its own. Modes shape how it treats a connection:
// Normal reads every message; NoHandshake never accepts connections (the
// kernel completes the TCP handshake, the WebSocket upgrade never gets an
// answer); NoRead accepts and then never reads; SlowRead reads a small chunk,
// pauses, and reads again, like a slow uplink.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_certs.h"

namespace wstest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct Received {
  bool text = false;
  std::string data;
};

// Created when the upgrade completes, so failed handshakes leave no entry. The live copies sit in
// conns_ under mutex_; tests get copies or look at them inside wait_for.
struct ConnState {
  std::string target;  // request target exactly as the client sent it
  std::string host;    // Host header
  std::string sni;     // TLS server name the client sent (empty without)
  std::vector<Received> messages;
  std::size_t bytes_read = 0;   // payload bytes read so far (all modes)
  bool close_received = false;  // the client sent a Close
  int close_code = -1;          // its status code; 0 when it carried none
  bool ended = false;           // the connection is over
};

enum class ServerMode { Normal, NoHandshake, NoRead, SlowRead };
struct ServerOptions {
  ServerMode mode = ServerMode::Normal;
  const KeyPair* tls = nullptr;  // serve wss with this certificate when set
  int rcvbuf = 0;                // SO_RCVBUF of the listening socket (0: default)
  std::size_t slow_chunk = 64 * 1024;
  std::chrono::milliseconds slow_pause{10};
};

class WsTestServer {
 public:
  using Mode = ServerMode;
  using Options = ServerOptions;

  explicit WsTestServer(Options options = {}) : options_(options), acceptor_(io_), work_(io_.get_executor()) {
    if (options_.tls) {
      ssl_ = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
      ssl_->use_certificate_chain(net::buffer(options_.tls->cert_pem));
      ssl_->use_private_key(net::buffer(options_.tls->key_pem), net::ssl::context::pem);
    }
    // Port 0 lets the kernel pick a free port, read back after bind, so servers in parallel tests
    // do not collide.
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // Set before listen because accepted sockets inherit the size and TCP settles its window
    // scaling during the handshake.
    if (options_.rcvbuf > 0) acceptor_.set_option(net::socket_base::receive_buffer_size(options_.rcvbuf));
    acceptor_.bind(ep);
    acceptor_.listen(16);
    port_ = acceptor_.local_endpoint().port();
    // The first accept is queued before the thread starts. Without one, as in NoHandshake, work_
    // alone keeps run() from returning.
    if (options_.mode != Mode::NoHandshake) do_accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~WsTestServer() {
    // Closing happens on the io thread because acceptor_ and all_ are used there. Pending
    // operations then finish with errors, and once work_ is released and those handlers have run,
    // run() returns and the join completes before any member is destroyed.
    net::post(io_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      for (auto& s : all_) s->shutdown();
    });
    work_.reset();
    thread_.join();
  }

  unsigned short port() const { return port_; }
  std::string url(const std::string& path_query, const std::string& host = "127.0.0.1") const {
    return std::string(options_.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + path_query;
  }

  // Waits until pred(connections) holds; false on timeout.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // pred runs with mutex_ held, so it must use its argument and not call snapshot() or another
    // wait, which would lock the same mutex again.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(conns_); });
  }
  std::vector<ConnState> snapshot() {
    std::lock_guard lock(mutex_);
    return conns_;
  }
  // Waits for connection `i` to be upgraded.
  bool wait_connection(std::size_t i, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return wait_for([&](const auto& c) { return c.size() > i; }, timeout);
  }

  void send_text(std::size_t conn, std::string text) {
    // Returns before anything is sent. The connection must already be upgraded: session() throws
    // for an unknown index, and on the io thread nothing catches it.
    net::post(io_, [this, conn, text = std::move(text)] { session(conn)->send_text(text); });
  }
  // A Close of the server's own (status 1000).
  void close(std::size_t conn) {
    net::post(io_, [this, conn] { session(conn)->close(); });
  }

 private:
  // Lets plain and TLS sessions, which are different template instances, share the same lists.
  struct SessionBase {
    virtual ~SessionBase() = default;
    virtual void send_text(const std::string& text) = 0;
    virtual void close() = 0;
    virtual void shutdown() = 0;
  };

  // Each pending operation's handler holds a shared_ptr to the session, so the session outlives
  // the operation even without the server's lists.
  template <class Next>
  struct Session final : SessionBase, std::enable_shared_from_this<Session<Next>> {
    WsTestServer& server;
    std::size_t index = 0;
    websocket::stream<Next> ws;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    std::deque<std::string> outbox;
    bool writing = false;
    bool upgraded = false;
    net::steady_timer timer;

    template <class... Args>
    Session(WsTestServer& s, Args&&... args) : server(s), ws(std::forward<Args>(args)...), timer(s.io_) {}

    void start() {
      // This has to be a compile-time choice: a plain tcp::socket has no async_handshake, so the
      // other branch would not compile for it.
      if constexpr (std::is_same_v<Next, tcp::socket>) {
        read_request();
      } else {
        ws.next_layer().async_handshake(net::ssl::stream_base::server,
                                        [self = this->shared_from_this()](beast::error_code ec) {
                                          if (ec) return;
                                          const char* sni = SSL_get_servername(self->ws.next_layer().native_handle(),
                                                                               TLSEXT_NAMETYPE_host_name);
                                          // The name is null when the client sent none, as for an
                                          // address. It is copied into the session because
                                          // add_conn needs it only after the upgrade.
                                          self->sni = sni ? sni : "";
                                          self->read_request();
                                        });
      }
    }
    std::string sni;

    void read_request() {
      // The request is read here and handed to async_accept, so that its target and Host are still
      // available to record afterwards.
      beast::http::async_read(ws.next_layer(), buffer, request,
                              [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                if (ec) return;
                                // 256 MiB, since Beast's default limit of 16 MiB would fail the
                                // read of a larger message.
                                self->ws.read_message_max(256u << 20);
                                self->ws.async_accept(self->request, [self](beast::error_code ec2) {
                                  if (ec2) return;
                                  self->upgraded = true;
                                  // The same buffer collects message payloads from here on, so it
                                  // must start empty.
                                  self->buffer.clear();
                                  // add_conn wakes waiting tests before register_session has run.
                                  // A send they post still finds the session, because it can only
                                  // run after this handler has finished.
                                  self->index = self->server.add_conn(
                                      std::string(self->request.target()),
                                      std::string(self->request[beast::http::field::host]), self->sni);
                                  self->server.register_session(self->index, self);
                                  self->read_next();
                                });
                              });
    }

    void read_next() {
      switch (server.options_.mode) {
        // With no read pending, incoming bytes pile up in the kernel until the client can send no
        // more. A Close from the client goes unnoticed too.
        case Mode::NoRead:
        case Mode::NoHandshake:
          return;
        case Mode::Normal:
          ws.async_read(buffer, [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) return self->on_end(ec);
            self->server.update(self->index, [&](ConnState& c) {
              c.bytes_read += n;
              c.messages.push_back({self->ws.got_text(), beast::buffers_to_string(self->buffer.data())});
            });
            // async_read appends to the buffer, so without this the next message would be recorded
            // with this one in front.
            self->buffer.consume(self->buffer.size());
            self->read_next();
          });
          return;
        case Mode::SlowRead:
          ws.async_read_some(buffer.prepare(server.options_.slow_chunk),
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                               if (ec) return self->on_end(ec);
                               self->buffer.commit(n);
                               // One read may deliver only part of a message. The parts gather in
                               // the buffer, and the last one records the whole: a 12 MiB message
                               // at 64 KiB a read adds one entry after at least 192 reads.
                               bool done = self->ws.is_message_done();
                               self->server.update(self->index, [&](ConnState& c) {
                                 c.bytes_read += n;
                                 if (done)
                                   c.messages.push_back(
                                       {self->ws.got_text(), beast::buffers_to_string(self->buffer.data())});
                               });
                               if (done) self->buffer.consume(self->buffer.size());
                               self->timer.expires_after(self->server.options_.slow_pause);
                               // The wait's error is ignored on purpose: when shutdown() cancels
                               // the timer, the next read fails on the closed socket and ends
                               // through on_end.
                               self->timer.async_wait([self](beast::error_code) { self->read_next(); });
                             });
          return;
      }
    }

    void on_end(beast::error_code ec) {
      // Beast reports this error only after a WebSocket Close. A dropped connection sets ended
      // alone and leaves close_code at -1.
      bool closed = ec == websocket::error::closed;
      int code = closed ? static_cast<int>(ws.reason().code) : -1;
      server.update(index, [&](ConnState& c) {
        if (closed) {
          c.close_received = true;
          c.close_code = code;
        }
        c.ended = true;
      });
    }

    void send_text(const std::string& text) override {
      // The write below refers to the queued string without copying it, so the string stays at the
      // front until its handler pops it; adding to the back of a deque does not move it.
      outbox.push_back(text);
      write_next();
    }
    void write_next() {
      // Beast allows one async_write at a time. Of three quick texts the first starts at once, and
      // each completion starts the next.
      if (writing || outbox.empty()) return;
      writing = true;
      ws.text(true);
      ws.async_write(net::buffer(outbox.front()), [self = this->shared_from_this()](beast::error_code, std::size_t) {
        self->outbox.pop_front();
        self->writing = false;
        self->write_next();
      });
    }
    void close() override {
      ws.async_close(websocket::close_code::normal, [self = this->shared_from_this()](beast::error_code) {
        self->server.update(self->index, [](ConnState& c) { c.ended = true; });
      });
    }
    // Drops the TCP connection without a closing handshake, so a peer that does not answer cannot
    // hold up the destructor.
    void shutdown() override {
      beast::error_code ec;
      timer.cancel();
      beast::get_lowest_layer(ws).close(ec);
    }
  };

  void do_accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // An error, such as the acceptor being closed by the destructor, ends the accept loop
      // because no new accept is queued.
      if (ec) return;
      std::shared_ptr<SessionBase> base;
      if (ssl_) {
        auto s = std::make_shared<Session<net::ssl::stream<tcp::socket>>>(*this, std::move(socket), *ssl_);
        // Listed before the handshake, so the destructor also reaches sockets that never get as
        // far as an upgrade.
        all_.push_back(s);
        s->start();
      } else {
        auto s = std::make_shared<Session<tcp::socket>>(*this, std::move(socket));
        all_.push_back(s);
        s->start();
      }
      do_accept();
    });
  }

  std::size_t add_conn(std::string target, std::string host, std::string sni) {
    std::lock_guard lock(mutex_);
    ConnState c;
    c.target = std::move(target);
    c.host = std::move(host);
    c.sni = std::move(sni);
    conns_.push_back(std::move(c));
    cv_.notify_all();
    return conns_.size() - 1;
  }
  void register_session(std::size_t i, std::shared_ptr<SessionBase> s) {
    if (sessions_.size() <= i) sessions_.resize(i + 1);
    sessions_[i] = std::move(s);
  }
  SessionBase* session(std::size_t i) { return sessions_.at(i).get(); }
  template <class F>
  void update(std::size_t i, F f) {
    // The change and the wake-up happen under one lock, so a waiting test sees all fields f sets
    // together, such as close_code and ended.
    std::lock_guard lock(mutex_);
    f(conns_.at(i));
    cv_.notify_all();
  }

  Options options_;
  // Declared before the acceptor, the work guard and the session lists, so it is destroyed after
  // the sockets and timers that use it.
  net::io_context io_;
  std::unique_ptr<net::ssl::context> ssl_;
  tcp::acceptor acceptor_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  unsigned short port_ = 0;
  std::vector<std::shared_ptr<SessionBase>> sessions_;  // upgraded, by connection index (io thread only)
  std::vector<std::shared_ptr<SessionBase>> all_;       // every accepted socket (io thread only)
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ConnState> conns_;
  std::thread thread_;
};

}  // namespace wstest
