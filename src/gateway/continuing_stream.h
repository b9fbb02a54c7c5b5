// Handler plumbing of the exchange: a stream whose every read and write completes through a handler that
// tells Asio it continues the operation running on this thread. An exchange is a strict sequence (write,
// then read the head, then the body), so when one of its socket operations completes at once (a write,
// or a read the TLS layer or the socket can already serve) the next step runs on the same worker right
// after the current one, instead of waking another worker to run it (and interrupting the reactor's wait
// for that). Operations that do wait are completed by the reactor as usual. Everything else about the
// handler (executor, allocator, cancellation slot) is the wrapped one's.
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <type_traits>
#include <utility>

namespace kivra::gateway::detail {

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

// `Stream` with every read and write completing through a ContinuingHandler.
template <typename Stream>
class ContinuingStream {
 public:
  using executor_type = typename Stream::executor_type;

  explicit ContinuingStream(Stream& stream) : stream_(stream) {}

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  // The wrapped stream, for calls that complete at once.
  Stream& wrapped() noexcept { return stream_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(StartRead{&stream_},
                                                                                            token, buffers);
  }
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(StartWrite{&stream_},
                                                                                            token, buffers);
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

}  // namespace kivra::gateway
