// WebSocket client over Boost.Beast (TCP, or TLS through OpenSSL).
//
// Each socket owns an io_context that only its owner thread runs, and only
// for a bounded time per call: read() polls, send_binary() runs one write
// while bytes keep moving, close() runs the closing handshake for a short
// budget. "Bytes moving" is measured at the TCP layer: bytes the kernel took
// from us (counted by a rate policy on the Beast stream) and bytes the peer
// acknowledged (taken minus what the kernel still holds, SIOCOUTQ).
#include "ingest/ws_client.h"

#include <linux/sockios.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <deque>
#include <future>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "common/log.h"

namespace chorvia::ingest {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// Counts what the TCP layer wrote, without limiting anything.
class ByteCounter {
 public:
  std::uint64_t written() const { return written_; }

 private:
  // Beast reaches a policy's private members through this class, so the functions below can stay
  // private.
  friend class beast::rate_policy_access;
  // Offering the largest possible allowance for each transfer means the stream never has to wait
  // for quota.
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t) noexcept {}
  // Sits below TLS, so for an encrypted connection this counts the encrypted bytes, not the
  // payload.
  void transfer_write_bytes(std::size_t n) noexcept { written_ += n; }
  void on_timer() noexcept {}
  std::uint64_t written_ = 0;
};

using CountingTcp = beast::basic_stream<tcp, net::any_io_executor, ByteCounter>;
using PlainWs = websocket::stream<CountingTcp>;
using TlsWs = websocket::stream<net::ssl::stream<CountingTcp>>;

// Outcome of one asynchronous operation: the completion handler fills it in while the owner thread
// runs the io_context and watches done.
struct OpState {
  bool done = false;
  beast::error_code ec;
};

struct Target {
  bool tls = false;
  bool host_is_ip = false;
  std::string host;         // for resolving, SNI and certificate checks (IPv6 without brackets)
  std::string port;         // decimal
  std::string host_header;  // Host header as written in the URL (with the port when given)
  std::string path_query;   // request target, verbatim
};

// Splits a ws or wss URL into what the connection steps need. On failure it returns nothing and
// puts the reason in error, without quoting the URL. A fragment is ignored.
std::optional<Target> parse_target(const std::string& url, std::string& error) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    error = "invalid URL";
    return std::nullopt;
  }
  boost::urls::url_view u = *parsed;
  Target t;
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    error = "unsupported URL scheme";
    return std::nullopt;
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    error = "URL has no host";
    return std::nullopt;
  }
  // The bare form without IPv6 brackets, which the resolver and certificate check expect; the Host
  // header below keeps the brackets.
  t.host = u.host_address();
  t.host_is_ip = u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::ipv6;
  std::string port(u.port());
  if (u.has_port() && !port.empty()) {
    // The length check comes first so that std::stoul cannot overflow. 65535 passes, while 0 and
    // 65536 are refused.
    if (port.size() > 5 || std::stoul(port) == 0 || std::stoul(port) > 65535) {
      error = "invalid port";
      return std::nullopt;
    }
    t.port = port;
    t.host_header = std::string(u.encoded_host()) + ":" + port;
  } else {
    // Also covers a URL with a colon but no digits after it. The default port is left out of the
    // Host header.
    t.port = t.tls ? "443" : "80";
    t.host_header = std::string(u.encoded_host());
  }
  // A request target cannot be empty, so a missing path becomes a slash. Path and query stay
  // percent-encoded as given, because decoding them could change their meaning.
  t.path_query = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) t.path_query += "?" + std::string(u.encoded_query());
  return t;
}

// Resolves off the calling thread so a hanging name lookup cannot hold the
// caller past its deadline (the lookup thread finishes on its own later).
std::vector<tcp::endpoint> resolve(const Target& t, SteadyClock::time_point deadline, std::string& error) {
  // A literal address needs no lookup, so no thread is started for it.
  if (t.host_is_ip) {
    beast::error_code ec;
    auto addr = net::ip::make_address(t.host, ec);
    if (ec) {
      error = "resolve: " + ec.message();
      return {};
    }
    return {tcp::endpoint(addr, static_cast<unsigned short>(std::stoul(t.port)))};
  }
  struct Result {
    std::vector<tcp::endpoint> endpoints;
    std::string error;
  };
  // Shared with the lookup thread, which may still be running after this function has timed out
  // and returned. For the same reason the thread copies the host and port and uses its own
  // io_context.
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  std::thread([host = t.host, port = t.port, promise] {
    net::io_context io;
    tcp::resolver resolver(io);
    beast::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    Result r;
    if (ec) {
      r.error = ec.message();
    } else {
      for (const auto& e : results) r.endpoints.push_back(e.endpoint());
    }
    promise->set_value(std::move(r));
  }).detach();
  if (future.wait_until(deadline) != std::future_status::ready) {
    error = "resolve: timed out";
    return {};
  }
  Result r = future.get();
  // Callers test error, not the list, so an empty answer must set it too.
  if (!r.error.empty()) error = "resolve: " + r.error;
  else if (r.endpoints.empty()) error = "resolve: no address";
  return r.endpoints;
}

// One implementation for both transports: Ws is either the plain or the TLS stream, and kTls
// removes the TLS steps from the plain one. It has no locking and runs its handlers only inside
// its own calls, so one thread must own it. An asynchronous read stays pending from the end of
// connect() until the connection closes or fails.
template <class Ws>
class BeastSocket final : public IngestSocket {
  static constexpr bool kTls = std::is_same_v<Ws, TlsWs>;

 public:
  explicit BeastSocket(std::unique_ptr<net::ssl::context> ssl) : ssl_(std::move(ssl)) {
    if constexpr (kTls) {
      ws_.emplace(*io_, *ssl_);
    } else {
      ws_.emplace(*io_);
    }
  }

  // The pending read's handler refers to this object, so it has to finish before the members go
  // away.
  ~BeastSocket() override { abort(); }

  // Runs the whole set-up; answers the error text, empty on success.
  std::string connect(const Target& t, const std::vector<tcp::endpoint>& endpoints,
                      SteadyClock::time_point deadline) {
    auto& lowest = beast::get_lowest_layer(*ws_);
    {
      OpState st;
      // The handler writes to a local variable. That holds because wait() returns only after the
      // handler has run, either normally or during abort().
      lowest.async_connect(endpoints, [&st](beast::error_code ec, const tcp::endpoint&) {
        st.done = true;
        st.ec = ec;
      });
      if (auto err = wait(st, deadline, "connect"); !err.empty()) return err;
    }
    beast::error_code ignored;
    // Small writes go out at once instead of waiting to be merged. A failure here costs only
    // latency, so it is ignored.
    lowest.socket().set_option(tcp::no_delay(true), ignored);

    if constexpr (kTls) {
      auto& tls = ws_->next_layer();
      SSL* ssl = tls.native_handle();
      // The server name is sent only for host names, since the TLS extension does not allow IP
      // addresses.
      if (!t.host_is_ip && SSL_set_tlsext_host_name(ssl, t.host.c_str()) != 1) return "TLS: cannot set server name";
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      // A wildcard must stand for a whole label: a certificate for *.example.com can match, one
      // for w*.example.com cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // Chain verification alone would accept a valid certificate for any host. This ties it to
      // the requested name or address and has to be set before the handshake.
      int ok = t.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size());
      if (ok != 1) return "TLS: cannot set the expected host";
      tls.set_verify_mode(net::ssl::verify_peer);
      OpState st;
      tls.async_handshake(net::ssl::stream_base::client, [&st](beast::error_code ec) {
        st.done = true;
        st.ec = ec;
      });
      if (auto err = wait(st, deadline, "TLS handshake"); !err.empty()) {
        long verify = SSL_get_verify_result(ssl);
        // The certificate reason is added only when the handshake really finished; after a timeout
        // the stored result would say nothing about the cause.
        if (st.done && verify != X509_V_OK) err += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
        return err;
      }
    }

    // Beast's own timers are off because the time limits come from here: the deadline during
    // set-up, and the budgets of send_binary() and close() later.
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                    false});
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "Chorvia"); }));
    {
      OpState st;
      websocket::response_type response;
      ws_->async_handshake(response, t.host_header, t.path_query, [&st](beast::error_code ec) {
        st.done = true;
        st.ec = ec;
      });
      if (!run_until([&] { return st.done; }, deadline)) {
        // Must run before returning, as the handler still refers to the local state and response.
        abort();
        return "WebSocket handshake: timed out";
      }
      // The server answered, but not with an upgrade; its HTTP status tells more than the error
      // text.
      if (st.ec == websocket::error::upgrade_declined)
        return "WebSocket handshake declined (HTTP " + std::to_string(response.result_int()) + ")";
      if (st.ec) return "WebSocket handshake: " + st.ec.message();
    }
    ws_->binary(true);
    // Each message goes out as a single frame, whatever its size.
    ws_->auto_fragment(false);
    // A client has to mask its payload, and Beast does that piece by piece in this buffer; a
    // larger one means fewer separate writes for a big message.
    ws_->write_buffer_bytes(64 * 1024);
    // Incoming messages are read in pieces and measured here: one beyond
    // kMaxIncomingMessage is discarded on its own, never the connection.
    ws_->read_message_max(0);
    // Started last, so the handshake and the options are in place before the first message is
    // handled.
    start_read();
    return {};
  }

  ReadStatus read(WsMessage& out) override {
    pump();
    // Messages already received come before the closed or failed state, so those that arrived just
    // ahead of a Close are still delivered.
    if (!inbox_.empty()) {
      out = std::move(inbox_.front());
      inbox_.pop_front();
      return ReadStatus::Message;
    }
    if (server_closed_) return ReadStatus::Closed;
    if (failed_) return ReadStatus::Failed;
    return ReadStatus::WouldBlock;
  }

  // The budget limits the time without progress, not the whole send. With 2000 ms, a slow transfer
  // may take a minute as long as bytes move at least every two seconds. A failed send drops the
  // connection, as a partly written message cannot be continued.
  bool send_binary(std::string_view data, std::chrono::milliseconds budget) override {
    if (server_closed_) {
      error_ = "send: the server has closed the connection";
      return false;
    }
    if (failed_ || closed_) return false;
    auto st = std::make_shared<OpState>();
    // The handler holds a copy of the data, so the buffer lives until the write completes,
    // whatever happens to the caller's view.
    auto payload = std::make_shared<std::string>(data);
    ws_->async_write(net::buffer(*payload), [st, payload](beast::error_code ec, std::size_t) {
      st->done = true;
      st->ec = ec;
    });
    Progress last = progress();
    auto last_move = SteadyClock::now();
    while (!st->done) {
      if (io_->stopped()) io_->restart();
      // Short slices let the loop check for progress every millisecond or so. The pending read
      // runs here too, so incoming messages are queued and a Close is noticed during a long send.
      io_->run_one_for(std::chrono::milliseconds(1));
      if (st->done) break;
      Progress now_progress = progress();
      auto now = SteadyClock::now();
      if (now_progress != last) {
        last = now_progress;
        last_move = now;
      } else if (now - last_move >= budget) {
        fail("send: no progress for " + std::to_string(budget.count()) + " ms");
        abort();
        return false;
      }
    }
    if (st->ec) {
      fail("send: " + st->ec.message());
      abort();
      return false;
    }
    return true;
  }

  // Sends a Close without a status code and waits up to the budget for the answer. The handshake
  // is skipped if the connection has failed or the server has already closed it; the TCP
  // connection is dropped in every case.
  void close(std::chrono::milliseconds budget) override {
    if (closed_) return;
    // Set before the handshake so that the read ending along with it is not recorded as a failure.
    closed_ = true;
    if (!failed_ && !server_closed_ && ws_->is_open()) {
      auto st = std::make_shared<OpState>();
      ws_->async_close(websocket::close_reason{}, [st](beast::error_code ec) {
        st->done = true;
        st->ec = ec;
      });
      run_until([&] { return st->done; }, SteadyClock::now() + budget);
    }
    abort();
  }

  bool server_closed() const override { return server_closed_; }
  std::string last_error() const override { return error_; }

 private:
  struct Progress {
    std::uint64_t written = 0;
    std::uint64_t acked = 0;
    bool operator!=(const Progress& o) const { return written != o.written || acked != o.acked; }
  };

  // Two measures are needed because a large write may sit in the kernel while the peer is still
  // draining it. With 100,000 bytes written and 30,000 still held, acked is 70,000; when the held
  // amount falls to 20,000 it becomes 80,000, which counts as progress although written has not
  // changed.
  Progress progress() {
    auto& lowest = beast::get_lowest_layer(*ws_);
    Progress p;
    p.written = lowest.rate_policy().written();
    int queued = 0;
    // If the query fails, or reports more than was counted, everything written is taken as
    // acknowledged; this also keeps the unsigned subtraction from wrapping.
    if (lowest.socket().is_open() && ::ioctl(lowest.socket().native_handle(), SIOCOUTQ, &queued) == 0 && queued > 0 &&
        static_cast<std::uint64_t>(queued) <= p.written)
      p.acked = p.written - static_cast<std::uint64_t>(queued);
    else
      p.acked = p.written;
    return p;
  }

  // Keeps the first error, since later ones, such as reads cancelled by abort(), are only
  // consequences.
  void fail(std::string text) {
    if (!failed_) error_ = std::move(text);
    failed_ = true;
  }

  // Exactly one read may be pending, so this is called once after the handshake and then only from
  // on_read().
  void start_read() {
    ws_->async_read_some(rbuf_, kReadPiece, [this](beast::error_code ec, std::size_t) { on_read(ec); });
  }

  // Handles one piece of a message. Pieces collect in rbuf_ until the message is complete, and
  // each success starts the next read; a Close or an error ends the chain.
  void on_read(beast::error_code ec) {
    if (ec == websocket::error::closed) {
      server_closed_ = true;
      return;
    }
    if (ec) {
      if (!closed_) fail("read: " + ec.message());
      return;
    }
    if (rbuf_.size() > kMaxIncomingMessage) {
      // The server only ever asks for key frames: an oversized message is
      // dropped and the stream goes on.
      oversized_ = true;
      // Empties the buffer at once, so memory stays bounded however long the message is. The flag
      // stays set until its last piece, so the tail is not mistaken for a message of its own.
      rbuf_.consume(rbuf_.size());
    }
    if (ws_->is_message_done()) {
      if (!oversized_) inbox_.push_back(WsMessage{ws_->got_text(), beast::buffers_to_string(rbuf_.data())});
      rbuf_.consume(rbuf_.size());
      oversized_ = false;
    }
    start_read();
  }

  // Runs whatever is ready without waiting.
  void pump() {
    if (aborted_) return;
    // An io_context that ran out of work stays stopped and would run nothing until restarted.
    if (io_->stopped()) io_->restart();
    io_->poll();
  }

  // Runs handlers until the condition holds or the deadline passes. The condition is checked
  // first, so an operation already complete succeeds even with the deadline gone.
  template <class Pred>
  bool run_until(Pred pred, SteadyClock::time_point deadline) {
    while (!pred()) {
      if (SteadyClock::now() >= deadline) return false;
      if (io_->stopped()) io_->restart();
      // A stopped context has no work left, so nothing could make the condition true any more;
      // waiting for the deadline would be pointless.
      if (io_->run_one_until(deadline) == 0 && io_->stopped() && !pred()) return pred();
    }
    return true;
  }

  // Turns an operation's outcome into an error text that starts with the step's name, or an empty
  // one on success. On a timeout abort() runs the handler while st still exists.
  std::string wait(OpState& st, SteadyClock::time_point deadline, const char* step) {
    if (!run_until([&] { return st.done; }, deadline)) {
      abort();
      return std::string(step) + ": timed out";
    }
    if (st.ec) return std::string(step) + ": " + st.ec.message();
    return {};
  }

  // Drops the connection and lets every pending handler finish (they see
  // operation_aborted) so none outlives the state it refers to.
  void abort() {
    if (aborted_) return;
    aborted_ = true;
    // A drop with no earlier cause is recorded as a failure, so read() reports Failed afterwards
    // and send_binary() refuses.
    if (!server_closed_ && !failed_ && !closed_) fail("connection dropped");
    beast::get_lowest_layer(*ws_).close();
    // Closing only queues the cancelled handlers; the context has to be restarted and polled until
    // none is left.
    io_->restart();
    while (io_->poll() > 0) {
    }
  }

  // Declared before the stream, like the TLS context, because members are destroyed in reverse
  // order and the stream uses both until its end.
  std::unique_ptr<net::io_context> io_ = std::make_unique<net::io_context>(1);
  std::unique_ptr<net::ssl::context> ssl_;
  std::optional<Ws> ws_;
  static constexpr std::size_t kReadPiece = 64 * 1024;
  beast::flat_buffer rbuf_;
  bool oversized_ = false;  // the message being read is being discarded
  std::deque<WsMessage> inbox_;
  bool server_closed_ = false;
  bool failed_ = false;
  bool closed_ = false;
  bool aborted_ = false;
  std::string error_;
};

// Builds the client context, with the system's certificate authorities plus the optional extra
// one. Returns null with error set only when the extra one cannot be loaded.
std::unique_ptr<net::ssl::context> make_tls_context(const ConnectOptions& options, std::string& error) {
  auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
  beast::error_code ec;
  // Leaves TLS 1.2 and newer.
  ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                       net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1,
                   ec);
  ctx->set_default_verify_paths(ec);  // a system without a CA store still trusts the extra CA
  if (!options.extra_ca_pem.empty()) {
    // Overwrites the result of loading the system store, so only a failure of this step is
    // reported.
    ctx->add_certificate_authority(net::buffer(options.extra_ca_pem), ec);
    if (ec) {
      error = "TLS: cannot load the extra certificate authority: " + ec.message();
      return nullptr;
    }
  }
  ctx->set_verify_mode(net::ssl::verify_peer);
  return ctx;
}

// Builds the socket and runs its whole set-up. On failure the half-connected socket is destroyed
// on return, which drops the connection.
template <class Ws>
ConnectResult connect_with(const Target& t, const std::vector<tcp::endpoint>& endpoints,
                           std::unique_ptr<net::ssl::context> ssl, SteadyClock::time_point deadline) {
  auto socket = std::make_unique<BeastSocket<Ws>>(std::move(ssl));
  std::string error = socket->connect(t, endpoints, deadline);
  if (!error.empty()) return {nullptr, std::move(error)};
  return {std::move(socket), {}};
}

}  // namespace

ConnectResult websocket_connect(const std::string& url, std::chrono::milliseconds timeout) {
  return websocket_connect(url, timeout, ConnectOptions{});
}

ConnectResult websocket_connect(const std::string& url, std::chrono::milliseconds timeout,
                                const ConnectOptions& options) {
  static const auto logger = log::get("chorvia::ws_client");
  // One deadline covers the lookup, TCP, TLS and WebSocket steps together: with a timeout of 10 s,
  // a lookup of 4 s leaves 6 s for the rest.
  auto deadline = SteadyClock::now() + timeout;
  std::string error;
  auto target = parse_target(url, error);
  if (!target) return {nullptr, error};
  auto endpoints = resolve(*target, deadline, error);
  if (!error.empty()) return {nullptr, error};

  ConnectResult result;
  if (target->tls) {
    auto ctx = make_tls_context(options, error);
    if (!ctx) return {nullptr, error};
    result = connect_with<TlsWs>(*target, endpoints, std::move(ctx), deadline);
  } else {
    result = connect_with<PlainWs>(*target, endpoints, nullptr, deadline);
  }
  // The URL carries the session token: only the outcome is logged.
  if (result.socket)
    logger->debug("ingest WebSocket connected ({})", target->tls ? "TLS" : "plain");
  else
    logger->debug("ingest WebSocket connect failed: {}", result.error);
  return result;
}

}  // namespace chorvia::ingest
