#include "gateway/name_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/async/oneshot.h"

namespace kivra::gateway {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<Endpoints> getaddrinfo_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return fail(Code::gateway_unreachable);
  Endpoints endpoints;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) return fail(Code::gateway_unreachable);
  return endpoints;
}

class ThreadedResolver final : public NameResolver {
 public:
  explicit ThreadedResolver(BlockingLookup lookup) : shared_(std::make_shared<Shared>(std::move(lookup))) {}

  asio::awaitable<Result<Endpoints>> resolve(std::string host, std::uint16_t port) const override {
    auto [sender, receiver] = async::oneshot<Result<Endpoints>>();
    if (!start(std::move(host), port, std::move(sender))) co_return fail(Code::gateway_unreachable);
    // Abandoning this wait drops the receiver; the lookup's late answer then goes nowhere.
    auto answer = co_await receiver.receive();
    if (!answer) co_return fail(Code::gateway_unreachable);
    co_return std::move(*answer);
  }

 private:
  // Owner: the resolver and every lookup thread still running (a thread may outlive the resolver).
  struct Shared {
    explicit Shared(BlockingLookup lookup) : lookup(std::move(lookup)) {}
    const BlockingLookup lookup;
    std::atomic<std::size_t> in_flight{0};
  };

  bool start(std::string host, std::uint16_t port, async::OneshotSender<Result<Endpoints>> sender) const {
    if (shared_->in_flight.fetch_add(1, std::memory_order_relaxed) >= kMaxLookupsInFlight) {
      shared_->in_flight.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    try {
      std::thread([shared = shared_, host = std::move(host), port, sender = std::move(sender)]() mutable {
        auto endpoints = shared->lookup(host, port);
        (void)std::move(sender).send(std::move(endpoints));
        shared->in_flight.fetch_sub(1, std::memory_order_relaxed);
      }).detach();
    } catch (const std::system_error&) {
      shared_->in_flight.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::shared_ptr<const NameResolver> make_threaded_resolver(BlockingLookup lookup) {
  return std::make_shared<ThreadedResolver>(std::move(lookup));
}

std::shared_ptr<const NameResolver> system_name_resolver() { return make_threaded_resolver(getaddrinfo_lookup); }

}  // namespace kivra::gateway
