#include "gateway/exchange.h"
#include "base/async/slot_scope.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "gateway/binary_body.h"
#include "gateway/origin.h"

namespace kivra::gateway::detail {

// A completion handler that tells Asio it continues the exchange running on this thread. An exchange is
// a strict sequence (write, then read the head, then the body), so when one of its socket operations
// completes at once (a write, or a read the TLS layer or the socket can already serve) the next step
// runs on the same worker right after the current one, instead of waking another worker to run it (and
// interrupting the reactor's wait for that). Operations that do wait are completed by the reactor as
// usual. Everything else about the handler (executor, allocator, cancellation slot) is the wrapped one's.
template <typename Handler>
struct ContinuingHandler {
  Handler handler;

  template <typename... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(ContinuingHandler*) { return true; }
};

}  // namespace kivra::gateway::detail

namespace boost::asio {

// The wrapped handler's associated executor, allocator and cancellation slot.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, kivra::gateway::detail::ContinuingHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const kivra::gateway::detail::ContinuingHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const kivra::gateway::detail::ContinuingHandler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio

namespace kivra::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The longest reply head read (status line and fields).
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// The first allocation for a body of undeclared length.
constexpr std::size_t kInitialBodyCapacity = 16 * 1024;

// ---- connections ------------------------------------------------------------------------------

// One TLS connection to the gateway, with the bytes read past the last reply (none when it is idle).
struct Connection {
  Connection(tcp::socket socket, SSL* ssl) : stream(std::move(socket), ssl) {}

  tcp::socket& socket() { return stream.next_layer(); }

  asio::ssl::stream<tcp::socket> stream;
  beast::flat_buffer buffer;
};

// True while the peer has neither closed the connection nor sent anything unasked: the socket has
// nothing to read and TLS holds nothing decrypted.
bool idle_and_open(Connection& connection) {
  if (SSL_pending(connection.stream.native_handle()) > 0) return false;
  char byte = 0;
  const ssize_t n = ::recv(connection.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The io_context's own executor behind a task's strand: connections outlive the task that opened them
// and are reused by others, so they are not tied to one task's strand.
asio::any_io_executor io_executor_of(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

asio::execution_context* context_of(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

}  // namespace

// ---- the pool of idle connections -------------------------------------------------------------

// Idle connections of one client, most recently returned last. Owner: the HttpClient; each runtime it
// holds connections of keeps a weak reference (see PoolReaper). `mutex` guards every field.
struct HttpClient::Pool : std::enable_shared_from_this<HttpClient::Pool> {
  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
    asio::execution_context* context = nullptr;  // the runtime whose io_context the socket belongs to
  };

  Pool(std::size_t capacity, Clock::duration idle_limit) : capacity(capacity), idle_limit(idle_limit) {}

  // A connection made on `context` that has been idle no longer than the limit and is still open.
  // Connections found closed or too old are closed on the way.
  std::unique_ptr<Connection> take(asio::execution_context* context, Clock::time_point now) {
    std::vector<std::unique_ptr<Connection>> discarded;  // closed after the lock is released
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lock(mutex);
      for (auto i = idle.size(); i-- > 0;) {
        if (idle[i].context != context) continue;
        Idle entry = std::move(idle[i]);
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
        if (now - entry.since <= idle_limit && idle_and_open(*entry.connection)) {
          found = std::move(entry.connection);
          break;
        }
        discarded.push_back(std::move(entry.connection));
      }
    }
    return found;
  }

  // Keeps `connection` for reuse; the oldest idle connection makes room when the pool is full.
  void put(std::unique_ptr<Connection> connection, Clock::time_point now);

  // Closes every idle connection of `context` (its runtime is shutting down).
  void drop_context(asio::execution_context* context) {
    std::vector<std::unique_ptr<Connection>> discarded;
    {
      std::lock_guard lock(mutex);
      for (auto i = idle.size(); i-- > 0;) {
        if (idle[i].context != context) continue;
        discarded.push_back(std::move(idle[i].connection));
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex);
    return idle.size();
  }

  const std::size_t capacity;
  const Clock::duration idle_limit;
  mutable std::mutex mutex;
  std::vector<Idle> idle;  // guarded by `mutex`
};

namespace {

// A socket must be closed while its io_context still exists. The runtime usually outlives the gateway
// configuration, but not always (tests, shutdown order): this service of each io_context closes the idle
// connections it owns when the io_context shuts down, before the socket services go away. Owner: the
// io_context. `mutex` guards both fields.
class PoolReaper final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit PoolReaper(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Registers `pool` for the shutdown; false once the io_context is shutting down.
  bool watch(const std::shared_ptr<HttpClient::Pool>& pool) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    for (const auto& known : pools_) {
      if (!known.owner_before(pool) && !pool.owner_before(known)) return true;
    }
    std::erase_if(pools_, [](const auto& known) { return known.expired(); });
    pools_.push_back(pool);
    return true;
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<HttpClient::Pool>> pools;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      pools.swap(pools_);
    }
    for (const auto& weak : pools) {
      if (auto pool = weak.lock()) pool->drop_context(&context());
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<HttpClient::Pool>> pools_;
  bool shut_down_ = false;
};

}  // namespace

void HttpClient::Pool::put(std::unique_ptr<Connection> connection, Clock::time_point now) {
  asio::execution_context* context = context_of(connection->socket().get_executor());
  if (!asio::use_service<PoolReaper>(*context).watch(shared_from_this())) return;  // closed here
  std::unique_ptr<Connection> evicted;
  std::lock_guard lock(mutex);
  if (idle.size() >= capacity) {
    evicted = std::move(idle.front().connection);
    idle.erase(idle.begin());
  }
  idle.push_back(Idle{std::move(connection), now, context});
}

HttpClient::HttpClient(ExchangeTimings timings)
    : timings_(timings), pool_(std::make_shared<Pool>(kGatewayRequestSlots, timings.idle)) {}

HttpClient::~HttpClient() = default;

std::size_t HttpClient::idle_connections() const { return pool_->size(); }

namespace {

// ---- time limits --------------------------------------------------------------------------------

// Ends the current step of an exchange when its deadline passes, by cancelling the pending operations of
// the socket (or the name resolution) it watches. It runs on the exchange's strand, the same one that
// starts those operations, so it never touches them concurrently. The deadline may move either way.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& strand, Clock::time_point deadline)
      : state_(std::make_shared<State>(strand, deadline)) {
    wait(state_);
  }
  ~Watchdog() { stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void set_deadline(Clock::time_point deadline) {
    State& state = *state_;
    if (state.stopped || state.expired) return;
    state.deadline = deadline;
    if (deadline < state.timer.expiry()) {
      ++state.generation;
      state.timer.expires_at(deadline);
      wait(state_);
    }
  }
  void watch(tcp::socket* socket) { state_->socket = socket; }
  void watch(tcp::resolver* resolver) { state_->resolver = resolver; }
  [[nodiscard]] bool expired() const { return state_->expired; }

  // Forgets the watched objects and stops the timer.
  void stop() {
    State& state = *state_;
    if (state.stopped) return;
    state.stopped = true;
    state.socket = nullptr;
    state.resolver = nullptr;
    state.timer.cancel();
  }

 private:
  // Owner: the Watchdog and its pending timer handler; touched only on the exchange's strand.
  struct State {
    State(const asio::any_io_executor& strand, Clock::time_point deadline)
        : timer(strand, deadline), deadline(deadline) {}
    asio::steady_timer timer;
    Clock::time_point deadline;
    std::uint64_t generation = 0;  // a wait started under an older generation is stale
    bool expired = false;
    bool stopped = false;
    tcp::socket* socket = nullptr;
    tcp::resolver* resolver = nullptr;
  };

  static void wait(const std::shared_ptr<State>& state) {
    state->timer.async_wait([state, generation = state->generation](const error_code& ec) {
      if (ec || state->stopped || state->expired || generation != state->generation) return;
      if (Clock::now() < state->deadline) {  // the deadline moved later meanwhile
        ++state->generation;
        state->timer.expires_at(state->deadline);
        wait(state);
        return;
      }
      state->expired = true;
      error_code ignored;
      if (state->socket != nullptr) state->socket->cancel(ignored);
      if (state->resolver != nullptr) state->resolver->cancel();
    });
  }

  std::shared_ptr<State> state_;
};

// The TLS stream with every read and write completing through a ContinuingHandler.
class ContinuingStream {
 public:
  using Stream = asio::ssl::stream<tcp::socket>;
  using executor_type = Stream::executor_type;

  explicit ContinuingStream(Stream& stream) : stream_(stream) {}

  executor_type get_executor() noexcept { return stream_.get_executor(); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(StartRead{&stream_}, token, buffers);
  }
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(StartWrite{&stream_}, token, buffers);
  }

 private:
  struct StartRead {
    Stream* stream;
    template <typename Handler, typename MutableBuffers>
    void operator()(Handler&& handler, const MutableBuffers& buffers) const {
      using Continuing = detail::ContinuingHandler<std::decay_t<Handler>>;
      stream->async_read_some(buffers, Continuing{std::forward<Handler>(handler)});
    }
  };
  struct StartWrite {
    Stream* stream;
    template <typename Handler, typename ConstBuffers>
    void operator()(Handler&& handler, const ConstBuffers& buffers) const {
      using Continuing = detail::ContinuingHandler<std::decay_t<Handler>>;
      stream->async_write_some(buffers, Continuing{std::forward<Handler>(handler)});
    }
  };

  Stream& stream_;
};

// The connection's stream as the body reader sees it: every completed read is a piece of the reply, and
// moves the watchdog's deadline to `read` after it (never past the total limit). Reading the whole body
// through one composed operation keeps its steps on the exchange's strand without a round trip through
// the coroutine per TLS record.
class ProgressStream {
 public:
  using Stream = ContinuingStream;
  using executor_type = Stream::executor_type;

  ProgressStream(Stream& stream, Watchdog& watchdog, Clock::duration read, Clock::time_point total_deadline)
      : stream_(stream), watchdog_(watchdog), read_(read), total_deadline_(total_deadline) {}

  executor_type get_executor() noexcept { return stream_.get_executor(); }

  // Moves the deadline to the read limit from now (never past the total limit).
  void note_progress() { watchdog_.set_deadline(std::min(Clock::now() + read_, total_deadline_)); }
  [[nodiscard]] bool expired() const { return watchdog_.expired(); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(ReadSome<MutableBuffers>{this, buffers},
                                                                      token, stream_);
  }

 private:
  template <typename MutableBuffers>
  struct ReadSome {
    ProgressStream* self_stream;
    MutableBuffers buffers;
    bool started = false;

    template <typename Self>
    void operator()(Self& self, error_code ec = {}, std::size_t bytes = 0) {
      if (!started) {
        started = true;
        self_stream->stream_.async_read_some(buffers, std::move(self));
        return;
      }
      if (bytes > 0) self_stream->note_progress();
      self.complete(ec, bytes);
    }
  };

  Stream& stream_;
  Watchdog& watchdog_;
  Clock::duration read_;
  Clock::time_point total_deadline_;
};

using async::SlotHandlerScope;

// Overwrites a text that held a secret (a token in a request head or body) before it is freed.
class Wipe {
 public:
  explicit Wipe(std::string& text) : text_(text) {}
  ~Wipe() {
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  std::string& text_;
};

// ---- connecting -----------------------------------------------------------------------------------

// Resolves (for a host name), connects and completes the TLS handshake with the peer's chain and name
// verified. Nothing when any of it fails or the watchdog ends it.
asio::awaitable<std::unique_ptr<Connection>> connect(const GatewayConfiguration& configuration, Watchdog& watchdog) {
  const asio::any_io_executor io = io_executor_of(co_await asio::this_coro::executor);
  SSL* ssl = SSL_new(configuration.tls_context.get());
  if (ssl == nullptr) {
    ERR_clear_error();
    co_return nullptr;
  }
  auto connection = std::make_unique<Connection>(tcp::socket(io), ssl);  // the stream owns `ssl`
  if (!prepare_tls_connection(ssl, configuration.origin)) co_return nullptr;

  const std::string host(bare_host(configuration.origin));
  const std::uint16_t port = effective_port(configuration.origin);
  error_code ec;
  if (host_kind(configuration.origin) != HostKind::domain) {
    const auto address = asio::ip::make_address(host, ec);
    if (ec) co_return nullptr;
    watchdog.watch(&connection->socket());
    std::tie(ec) = co_await connection->socket().async_connect(tcp::endpoint(address, port), kAwait);
  } else {
    // Name resolution ignores per-operation cancellation: abandoning the exchange cancels it by hand.
    tcp::resolver resolver(io);
    watchdog.watch(&resolver);
    tcp::resolver::results_type endpoints;
    {
      asio::cancellation_slot slot = (co_await asio::this_coro::cancellation_state).slot();
      const SlotHandlerScope scope(slot);
      if (slot.is_connected()) slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
      std::tie(ec, endpoints) =
          co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, kAwait);
    }
    watchdog.watch(static_cast<tcp::resolver*>(nullptr));
    if (ec || watchdog.expired()) co_return nullptr;
    watchdog.watch(&connection->socket());
    tcp::endpoint ignored;
    std::tie(ec, ignored) = co_await asio::async_connect(connection->socket(), endpoints, kAwait);
  }
  if (ec || watchdog.expired()) co_return nullptr;
  connection->socket().set_option(tcp::no_delay(true), ec);

  std::tie(ec) = co_await connection->stream.async_handshake(asio::ssl::stream_base::client, kAwait);
  if (ec || watchdog.expired()) {
    ERR_clear_error();
    co_return nullptr;
  }
  co_return connection;
}

// ---- the request head -----------------------------------------------------------------------------

// A request target of visible ASCII, beginning "/".
bool is_request_target(std::string_view target) {
  if (!target.starts_with('/')) return false;
  return std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// A field value without control characters (tab allowed), so no header can end early or add another.
bool is_field_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

void add_field(std::string& head, std::string_view name, std::string_view value) {
  head += name;
  head += ": ";
  head += value;
  head += "\r\n";
}

// The HTTP/1.1 request head: request line, Host, Accept, the optional fields, the body length.
std::optional<std::string> write_request_head(const GatewayOrigin& origin, const HttpRequest& request) {
  if (!is_request_target(request.target) || !is_field_value(request.accept) ||
      !is_field_value(request.content_type) || (request.authorization && !is_field_value(*request.authorization)) ||
      (request.origin && !is_field_value(*request.origin))) {
    return std::nullopt;
  }
  std::string head;
  head.reserve(256 + request.target.size() + (request.authorization ? request.authorization->size() : 0));
  head += method_text(request.method);
  head += ' ';
  head += request.target;
  head += " HTTP/1.1\r\n";
  std::string host = origin.host;
  if (origin.port) host += ":" + std::to_string(*origin.port);
  add_field(head, "Host", host);
  add_field(head, "Accept", request.accept);
  if (request.authorization) add_field(head, "Authorization", *request.authorization);
  if (request.origin) add_field(head, "Origin", *request.origin);
  if (request.body) {
    if (!request.content_type.empty()) add_field(head, "Content-Type", request.content_type);
    add_field(head, "Content-Length", std::to_string(request.body->size()));
  } else if (request.method == HttpMethod::post || request.method == HttpMethod::put ||
             request.method == HttpMethod::patch) {
    add_field(head, "Content-Length", "0");
  }
  head += "\r\n";
  return head;
}

// ---- the reply body ---------------------------------------------------------------------------------

// One growing buffer for a reply body. It never offers room for more than one byte over the cap, which
// is how a body over the cap is noticed without reading further.
class BodyBuffer {
 public:
  explicit BodyBuffer(std::size_t cap) : limit_(cap + 1) {}

  void reserve(std::size_t bytes) {
    if (bytes > capacity_) grow(std::min(bytes, limit_));
  }
  // Room for the next piece: at least one byte.
  std::span<char> room() {
    if (size_ == capacity_) grow(std::min(std::max(capacity_ * 2, kInitialBodyCapacity), limit_));
    return {data_.get() + size_, capacity_ - size_};
  }
  void commit(std::size_t bytes) { size_ += bytes; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::string_view view() const { return {data_.get(), size_}; }

 private:
  void grow(std::size_t capacity) {
    std::unique_ptr<char[]> bigger(new char[capacity]);
    if (size_ > 0) std::copy_n(data_.get(), size_, bigger.get());
    data_ = std::move(bigger);
    capacity_ = capacity;
  }

  std::size_t limit_;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Large reply texts are written from start to end right after they are reserved, and a fresh block of
// that size comes straight from the system, one page fault per 4 KiB page on first touch. Asking for huge
// pages where the system grants them on request cuts a 33 MiB text from some 8600 faults (each a trap,
// costly above all in a virtual machine) to a few dozen; the write itself then runs at memory speed.
// Only a hint: refused or ignored, nothing changes but the speed.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
void prefer_huge_pages(char* data, std::size_t size) {
  if (size < 4 * kHugePage) return;
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (first + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (first + size) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A binary success body, written as standard base64 while it arrives, straight into the JSON string of
// the reply: the raw bytes are never held whole, and the text is written once (a 25 MiB reply would
// otherwise pass through three buffers of its size). Counts the raw bytes against the cap like
// BodyBuffer.
class Base64Body {
 public:
  explicit Base64Body(std::size_t cap) : limit_(cap + 1), chunk_(new char[kChunk]) {}

  void reserve(std::size_t bytes) {
    text_.reserve(base64_standard_length(bytes));
    prefer_huge_pages(text_.data(), text_.capacity());
  }
  std::span<char> room() { return {chunk_.get(), std::min(kChunk, limit_ - size_)}; }
  // Encodes the first `bytes` of the room; up to two bytes wait for the next piece.
  void commit(std::size_t bytes) {
    const std::span<const std::byte> in = byte_view(std::string_view(chunk_.get(), bytes));
    size_ += bytes;
    std::size_t used = 0;
    if (carried_ > 0) {
      while (carried_ < 3 && used < bytes) carry_[carried_++] = in[used++];
      if (carried_ < 3) return;
      append(carry_);
      carried_ = 0;
    }
    const std::size_t whole = (bytes - used) / 3 * 3;
    append(in.subspan(used, whole));
    used += whole;
    while (used < bytes) carry_[carried_++] = in[used++];
  }
  [[nodiscard]] std::size_t size() const { return size_; }
  // The whole text, padded.
  json::string finish() {
    append(std::span<const std::byte>(carry_).first(carried_));
    carried_ = 0;
    return std::move(text_);
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  // Appends the text of `bytes`: whole groups, or the final (padded) piece.
  void append(std::span<const std::byte> bytes) {
    const std::size_t characters = base64_standard_length(bytes.size());
    if (characters == 0) return;
    if (text_.capacity() - text_.size() < characters) {
      text_.reserve(std::max(text_.size() + characters, text_.capacity() * 2));
      prefer_huge_pages(text_.data() + text_.size(), text_.capacity() - text_.size());
    }
    encode_base64_standard_into(bytes, text_.data() + text_.size());
    text_.grow(characters);
  }

  std::size_t limit_;
  std::unique_ptr<char[]> chunk_;
  json::string text_;
  std::size_t size_ = 0;
  std::array<std::byte, 3> carry_{};
  std::size_t carried_ = 0;
};

bool is_usable_error_code(std::string_view code) {
  if (code.empty() || code.size() > 80) return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool is_visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> first_field(const http::response_header<>& head, http::field name) {
  const auto found = head.find(name);
  if (found == head.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

// The reply body of a complete reply held as bytes: every reply but a binary success (which is encoded
// while it arrives, see Base64Body).
Result<json::value> build_reply_body(ResponseKind kind, unsigned status, std::string_view media_type,
                                     std::optional<std::uint32_t> retry_after, std::string_view bytes) {
  if (status < 200 || status > 299) return map_gateway_error_body(bytes, retry_after);
  switch (kind) {
    case ResponseKind::json: {
      if (bytes.empty()) return json::value(nullptr);
      auto parsed = parse_json(bytes);
      if (!parsed) return fail(Code::invalid_gateway_response);
      sort_keys_deep(*parsed);  // a generic value: written in ascending key order like every other
      return std::move(*parsed);
    }
    case ResponseKind::binary:
      break;
    case ResponseKind::health:
      return map_health_reply(status, media_type, bytes);
  }
  return fail(Code::internal_error);
}

// The BinaryPayload {bytes_base64, content_type} around an encoded text.
json::value binary_payload_value(json::string text, std::string_view content_type) {
  json::object payload;
  payload.emplace("bytes_base64", std::move(text));
  payload.emplace("content_type", content_type);
  return payload;
}

// Reads the rest of the body into `sink`, piece by piece, each piece within the read limit of the one
// before (the ProgressStream moves the deadline). Nothing when the body is complete, else the code.
template <typename Sink>
asio::awaitable<std::optional<Code>> read_body(ProgressStream& stream, beast::flat_buffer& buffer,
                                               http::response_parser<http::buffer_body>& parser, Sink& sink,
                                               std::size_t cap) {
  while (!parser.is_done()) {
    stream.note_progress();
    const std::span<char> room = sink.room();
    auto& body = parser.get().body();
    body.data = room.data();
    body.size = room.size();
    body.more = true;
    auto [read_error, consumed] = co_await http::async_read(stream, buffer, parser, kAwait);
    sink.commit(room.size() - parser.get().body().size);
    if (read_error == http::error::body_limit || sink.size() > cap) co_return Code::response_too_large;
    if (read_error == http::error::need_buffer) read_error = {};
    if (read_error || stream.expired()) co_return Code::gateway_unavailable;
  }
  parser.get().body().data = nullptr;
  co_return std::nullopt;
}

// A reply read completely leaves its connection for the next exchange, unless the gateway ends it or
// sent more than the reply.
void release_connection(HttpClient::Pool& pool, std::unique_ptr<Connection> connection,
                        const http::response_parser<http::buffer_body>& parser, Watchdog& watchdog) {
  watchdog.stop();
  if (connection && parser.keep_alive() && connection->buffer.size() == 0) pool.put(std::move(connection), Clock::now());
}

// ---- one exchange on a connection ---------------------------------------------------------------------

asio::awaitable<Result<GatewayReply>> run_exchange(const GatewayConfiguration& configuration, const std::string& head,
                                                   std::optional<std::span<const std::byte>> body, ResponseKind kind) {
  const ExchangeTimings& timings = configuration.client->timings();
  HttpClient::Pool& pool = *configuration.client->pool();
  const auto start = Clock::now();
  const auto total_deadline = start + timings.total;
  const auto head_deadline = std::min(start + timings.read, total_deadline);

  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  std::unique_ptr<Connection> connection = pool.take(context_of(strand), start);
  Watchdog watchdog(strand, connection ? head_deadline : std::min(start + timings.connect, head_deadline));
  if (!connection) {
    connection = co_await connect(configuration, watchdog);
    if (!connection) co_return fail(Code::gateway_unreachable);
    watchdog.set_deadline(head_deadline);
  }
  watchdog.watch(&connection->socket());

  // Sending. From here on the request may have reached the gateway.
  std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::const_buffer()};
  if (body) request[1] = asio::buffer(body->data(), body->size());
  ContinuingStream stream(connection->stream);
  auto [write_error, written] = co_await asio::async_write(stream, request, kAwait);
  if (write_error || watchdog.expired()) co_return fail(Code::gateway_unavailable);

  // The reply head.
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // the cap depends on the status; it is applied below
  auto [head_error, head_bytes] = co_await http::async_read_header(stream, connection->buffer, parser, kAwait);
  if (head_error || watchdog.expired()) co_return fail(Code::gateway_unavailable);

  const unsigned status = parser.get().result_int();
  if (status < 200) co_return fail(Code::gateway_unavailable);  // no interim reply was asked for
  if (status >= 300 && status <= 399) co_return fail(Code::gateway_redirect_denied);
  const std::size_t cap = reply_body_cap(kind, status);
  const auto declared = parser.content_length();
  if (declared && *declared > cap) co_return fail(Code::response_too_large);
  std::optional<std::uint32_t> retry_after;
  if (auto value = first_field(parser.get().base(), http::field::retry_after)) retry_after = usable_retry_after(*value);
  const std::string_view media_type = reply_media_type(first_field(parser.get().base(), http::field::content_type));
  parser.body_limit(cap);  // chunk sizes are held to the cap as they are announced, too

  // The body. A binary success is encoded as it arrives; every other body is kept as bytes.
  ProgressStream progress(stream, watchdog, timings.read, total_deadline);
  const bool binary_success = kind == ResponseKind::binary && status >= 200 && status <= 299;
  json::value reply_body;
  if (binary_success) {
    Base64Body text(cap);
    if (declared) text.reserve(static_cast<std::size_t>(*declared));
    if (auto failed = co_await read_body(progress, connection->buffer, parser, text, cap)) co_return fail(*failed);
    reply_body = binary_payload_value(text.finish(), canonical_content_type(media_type).value_or(kOctetStream));
  } else {
    BodyBuffer bytes(cap);
    if (declared) bytes.reserve(static_cast<std::size_t>(*declared));
    if (auto failed = co_await read_body(progress, connection->buffer, parser, bytes, cap)) co_return fail(*failed);
    auto built = build_reply_body(kind, status, media_type, retry_after, bytes.view());
    if (!built) {
      release_connection(pool, std::move(connection), parser, watchdog);
      co_return fail(built.error());
    }
    reply_body = std::move(*built);
  }
  release_connection(pool, std::move(connection), parser, watchdog);
  co_return GatewayReply{static_cast<std::uint16_t>(status), std::move(reply_body)};
}

}  // namespace

// ---- public interface -------------------------------------------------------------------------------

json::value write_gateway_reply(GatewayReply reply) {
  json::object object;
  object["status"] = reply.status;
  object["body"] = std::move(reply.body);
  return object;
}

asio::awaitable<Result<GatewayReply>> exchange_gateway_request(const GatewayConfiguration& configuration,
                                                               HttpRequest request, ResponseKind kind) {
  if (!configuration.request_slots || !configuration.client || !configuration.tls_context) {
    co_return fail(Code::internal_error);
  }
  std::string no_secret;
  const Wipe wipe_authorization(request.authorization ? *request.authorization : no_secret);
  auto head = write_request_head(configuration.origin, request);
  if (!head) co_return fail(Code::internal_error);
  const Wipe wipe_head(*head);
  // The slot is held until this coroutine ends, however it ends.
  auto slot = co_await configuration.request_slots->acquire(configuration.client->timings().slot_wait);
  if (!slot) co_return fail(Code::gateway_busy);
  co_return co_await run_exchange(configuration, *head, request.body, kind);
}

asio::awaitable<Result<GatewayReply>> send_gateway_request(const GatewayConfiguration& configuration,
                                                           const PreparedRequest& prepared,
                                                           std::optional<std::string> access_token) {
  std::string token = access_token.value_or(std::string());
  const Wipe wipe_token(token);
  if (!same_gateway_origin(configuration.origin, prepared.url)) co_return fail(Code::gateway_origin_denied);
  const auto url = parse_absolute_url(prepared.url);
  if (!url) co_return fail(Code::gateway_origin_denied);

  const OperationSpec& spec = operation_spec(prepared.operation);
  HttpRequest request;
  request.method = prepared.method;
  request.target = url->path;
  if (url->query) request.target += "?" + *url->query;
  if (!spec.accept.empty()) request.accept = spec.accept;
  if (access_token) request.authorization = "Bearer " + token;
  if (spec.sends_origin_header) request.origin = gateway_origin_header(configuration.origin);
  if (prepared.body) {
    request.content_type = prepared.content_type;
    request.body = std::span<const std::byte>(*prepared.body);
  }
  co_return co_await exchange_gateway_request(configuration, std::move(request), response_kind(prepared.operation));
}

asio::awaitable<Result<GatewayReply>> call_auth_endpoint(const GatewayConfiguration& configuration,
                                                         AuthEndpoint endpoint, std::string refresh_token) {
  const Wipe wipe_token(refresh_token);
  json::object payload;
  payload["refresh_token"] = refresh_token;
  std::string body = serialize_compact(payload);
  const Wipe wipe_body(body);
  if (auto* text = payload["refresh_token"].if_string(); text != nullptr && !text->empty()) {
    OPENSSL_cleanse(text->data(), text->size());
  }

  HttpRequest request;
  request.method = HttpMethod::post;
  request.target = endpoint == AuthEndpoint::refresh ? "/v1/auth/refresh" : "/v1/auth/logout";
  request.content_type = std::string(kJsonContentType);
  request.body = byte_view(body);
  co_return co_await exchange_gateway_request(configuration, std::move(request), ResponseKind::json);
}

json::value map_gateway_error_body(std::string_view bytes, std::optional<std::uint32_t> retry_after) {
  json::object body;
  body["error"] = "gateway_request_failed";
  if (auto parsed = parse_json(bytes)) {
    if (const auto* object = parsed->if_object()) {
      if (const auto* error = object->if_contains("error")) {
        if (const auto* code = error->if_string(); code != nullptr && is_usable_error_code(*code)) {
          body["error"] = *code;
        }
      }
    }
  }
  if (retry_after) body["retry_after"] = *retry_after;
  return body;
}

Result<json::value> map_health_reply(unsigned status, std::string_view media_type, std::string_view bytes) {
  bool up = false;
  if (status == 200 && media_type == "application/json") {
    if (auto parsed = parse_json(bytes)) {
      if (const auto* object = parsed->if_object()) {
        const auto* value = object->if_contains("status");
        up = value != nullptr && value->is_string() && value->get_string() == "ok";
      }
    }
  } else if (status == 200 && media_type == "text/plain") {
    up = bytes == "ok" || bytes == "ok\n";
  }
  if (!up) return fail(Code::invalid_gateway_response);
  json::object body;
  body["status"] = "ok";
  return json::value(std::move(body));
}

std::optional<std::uint32_t> usable_retry_after(std::string_view value) {
  if (!is_visible_ascii_or_tab(value)) return std::nullopt;
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;  // beyond 32 bits
  if (seconds > 3600) return std::nullopt;
  return seconds;
}

std::string_view reply_media_type(std::optional<std::string_view> content_type) {
  if (!content_type || !is_visible_ascii_or_tab(*content_type)) return kOctetStream;
  std::string_view type = content_type->substr(0, content_type->find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (equals_ignoring_ascii_case(type, "application/json")) return "application/json";
  return canonical_content_type(type).value_or(kOctetStream);
}

}  // namespace kivra::gateway
