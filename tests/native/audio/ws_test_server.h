#pragma once
// A small WebSocket server on 127.0.0.1 for the audio tests. Every accepted
// connection is recorded: its request target, the binary messages it got
// (with arrival times), and how it ended (the client's Close and its status
// code, or the server's own Close after a set number of binary messages).
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace audio_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct WsConnection {
  std::string target;
  std::vector<std::string> binaries;
  std::vector<Clock::time_point> arrivals;
  int texts = 0;
  bool client_closed = false;      // the client sent a Close of its own
  bool client_close_has_code = false;
  bool server_closed = false;      // this server sent a Close
  bool ended = false;              // the connection is over
};

class WsTestServer {
 public:
  struct Options {
    // How many binary messages a connection on the given request target may
    // send before the server closes it (negative: never).
    std::function<int(const std::string&)> close_after = [](const std::string&) { return -1; };
    // How long the server waits before it reads the upgrade request.
    std::chrono::milliseconds handshake_delay{0};
  };

  WsTestServer() : WsTestServer(Options{}) {}
  explicit WsTestServer(Options options)
      : options_(std::move(options)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~WsTestServer() {
    stopping_ = true;
    {
      // Wake the blocking accept.
      boost::system::error_code ec;
      tcp::socket poke(io_);
      poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    accept_thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (auto& [conn, fd] : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }

  unsigned short port() const { return port_; }
  std::string url(const std::string& target) const { return "ws://127.0.0.1:" + std::to_string(port_) + target; }

  // A copy of every connection so far, in accept order.
  std::vector<WsConnection> connections() {
    std::lock_guard lock(mutex_);
    return {conns_.begin(), conns_.end()};
  }

  // Waits until `pred` holds for the connections, or the timeout passes.
  bool wait_for(std::chrono::milliseconds timeout, const std::function<bool(const std::vector<WsConnection>&)>& pred) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred({conns_.begin(), conns_.end()}); });
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) break;
      std::lock_guard lock(mutex_);
      conns_.emplace_back();
      WsConnection* conn = &conns_.back();
      fds_[conn] = socket.native_handle();
      threads_.emplace_back([this, conn, s = std::move(socket)]() mutable { serve(conn, std::move(s)); });
    }
  }

  void serve(WsConnection* conn, tcp::socket socket) {
    if (options_.handshake_delay.count() > 0) std::this_thread::sleep_for(options_.handshake_delay);
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    beast::http::request<beast::http::string_body> req;
    beast::http::read(socket, buffer, req, ec);
    if (ec) return finish(conn);
    {
      std::lock_guard lock(mutex_);
      conn->target = std::string(req.target());
    }
    const int limit = options_.close_after(std::string(req.target()));
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(req, ec);
    if (ec) return finish(conn);
    int count = 0;
    for (;;) {
      beast::flat_buffer msg;
      ws.read(msg, ec);
      if (ec == websocket::error::closed) {
        std::lock_guard lock(mutex_);
        conn->client_closed = true;
        conn->client_close_has_code = ws.reason().code != websocket::close_code::none;
        break;
      }
      if (ec) break;
      {
        std::lock_guard lock(mutex_);
        if (ws.got_binary()) {
          conn->binaries.push_back(beast::buffers_to_string(msg.data()));
          conn->arrivals.push_back(Clock::now());
        } else {
          conn->texts++;
        }
      }
      cv_.notify_all();
      if (ws.got_binary() && ++count == limit) {
        {
          std::lock_guard lock(mutex_);
          conn->server_closed = true;
        }
        ws.close(websocket::close_code::normal, ec);  // waits for the client's answer
        break;
      }
    }
    finish(conn);
  }

  void finish(WsConnection* conn) {
    {
      std::lock_guard lock(mutex_);
      conn->ended = true;
      fds_.erase(conn);  // the socket closes right after
    }
    cv_.notify_all();
  }

  Options options_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::list<WsConnection> conns_;
  std::map<const WsConnection*, int> fds_;  // sockets still open
  std::vector<std::thread> threads_;
};

}  // namespace audio_test
