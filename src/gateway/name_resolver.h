// Name resolution for gateway connections (HTTPS and the realtime link alike).
//
// Promises:
// - `resolve` can always be abandoned: cancelling the awaiting coroutine ends its wait at once, even
//   while the system's lookup is still running. A result that arrives after that is dropped.
// - A lookup that outlives the execution context of the coroutine waiting for it (the context was shut
//   down and destroyed with the wait still pending) touches nothing of that context when it returns:
//   shutting the context down ends the wait (its coroutine is destroyed unrun with the context's other
//   handlers) and the late result is dropped.
// - Lookups are independent: one lookup that the system's resolver keeps waiting (a silent DNS server)
//   holds up no other lookup.
// - The answer is the addresses in the order the system gave them, or "gateway_unreachable" when the
//   name has none or the lookup failed.
// Limits: nothing here bounds the wait by time; the connector does that with its deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace kivra::gateway {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // The addresses of `host` with `port`. Resumes on the caller's executor.
  [[nodiscard]] virtual boost::asio::awaitable<Result<Endpoints>> resolve(std::string host,
                                                                          std::uint16_t port) const = 0;
};

// A blocking lookup, as the system's getaddrinfo performs it.
using BlockingLookup = std::function<Result<Endpoints>(const std::string& host, std::uint16_t port)>;

// The most lookups a threaded resolver runs at once (abandoned ones that still wait for the system
// count too); a lookup beyond them fails at once with "gateway_unreachable".
inline constexpr std::size_t kMaxLookupsInFlight = 32;

// A resolver that runs each lookup on a thread of its own, so that a stuck lookup blocks only that
// thread, and abandons it on cancellation (the thread ends whenever the lookup returns).
[[nodiscard]] std::shared_ptr<const NameResolver> make_threaded_resolver(BlockingLookup lookup);

// The system's resolver (getaddrinfo, TCP addresses of both families), threaded as above.
[[nodiscard]] std::shared_ptr<const NameResolver> system_name_resolver();

}  // namespace kivra::gateway
