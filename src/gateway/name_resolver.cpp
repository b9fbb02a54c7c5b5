#include "gateway/name_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// The way back from a lookup thread to the coroutine waiting for its answer. Sending wakes the waiter,
// which posts its resumption to the waiter's execution context; so a send must never happen once that
// context has shut down. Owner: the lookup thread, with a weak reference held by the context's
// `PendingAnswers`. `mutex` guards `sender`, and is held while sending so that the context cannot shut
// down half-way through a send.
struct AnswerSlot {
  std::mutex mutex;
  std::optional<async::OneshotSender<Result<Endpoints>>> sender;  // empty once answered or closed

  void answer(Result<Endpoints> endpoints) {
    std::lock_guard lock(mutex);
    if (!sender) return;  // the waiter's context has shut down: the answer goes nowhere
    (void)std::move(*sender).send(std::move(endpoints));
    sender.reset();
  }

  // Drops the sender unsent: the waiter ends with "closed", its resumption posted to a context that
  // still accepts it (and destroys it unrun when shutting down).
  void close() {
    std::lock_guard lock(mutex);
    sender.reset();
  }
};

// One per execution context that has waited for a lookup. When the context shuts down (before it
// destroys its queued handlers) it closes every lookup still unanswered, so no lookup thread ever sends
// to a context that is gone.
class PendingAnswers final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;  // the key Asio finds this service by

  explicit PendingAnswers(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<AnswerSlot>& slot) {
    std::lock_guard lock(mutex_);
    std::erase_if(slots_, [](const std::weak_ptr<AnswerSlot>& s) { return s.expired(); });
    slots_.push_back(slot);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<AnswerSlot>> slots;
    {
      std::lock_guard lock(mutex_);
      slots.swap(slots_);
    }
    for (const auto& weak : slots) {
      if (auto slot = weak.lock()) slot->close();
    }
  }

  // Guards `slots_`; never held while a slot's lock is taken.
  std::mutex mutex_;
  std::vector<std::weak_ptr<AnswerSlot>> slots_;  // lookups started from this context, maybe answered
};

class ThreadedResolver final : public NameResolver {
 public:
  explicit ThreadedResolver(BlockingLookup lookup) : shared_(std::make_shared<Shared>(std::move(lookup))) {}

  asio::awaitable<Result<Endpoints>> resolve(std::string host, std::uint16_t port) const override {
    auto [sender, receiver] = async::oneshot<Result<Endpoints>>();
    auto slot = std::make_shared<AnswerSlot>();
    slot->sender.emplace(std::move(sender));
    const auto executor = co_await asio::this_coro::executor;
    asio::use_service<PendingAnswers>(asio::query(executor, asio::execution::context)).add(slot);
    if (!start(std::move(host), port, std::move(slot))) co_return fail(Code::gateway_unreachable);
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

  bool start(std::string host, std::uint16_t port, std::shared_ptr<AnswerSlot> slot) const {
    if (shared_->in_flight.fetch_add(1, std::memory_order_relaxed) >= kMaxLookupsInFlight) {
      shared_->in_flight.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    try {
      std::thread([shared = shared_, host = std::move(host), port, slot = std::move(slot)] {
        slot->answer(shared->lookup(host, port));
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
