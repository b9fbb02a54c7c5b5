/*
 * Holds two peers that never finish answering a client. `BlackholeListener` binds a loopback port
 * with a zero backlog and fills its accept queue with one connection of its own, so later
 * connection attempts hang. `ScriptedResolver` looks up each host's scripted answer and counts
 * lookups under a mutex, then waits or sleeps outside the lock before answering.
 */
#include "support/peers/unreachable_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <utility>

#include "base/async/race.h"

namespace kivra::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

BlackholeListener::BlackholeListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the kernel for a free one; getsockname writes the chosen port back into
  // `address`, which the filler then connects to.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // A backlog of 0 lets one connection wait for accept(); it is never accepted, and every later SYN
  // finds the queue full and is dropped without an answer.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("blackhole listener");
  }
  port_ = ntohs(address.sin_port);
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This connect completes without anyone calling accept, because the kernel finishes the
  // handshake and queues the connection.
  if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("blackhole listener filler");
  }
}

BlackholeListener::~BlackholeListener() {
  if (filler_ >= 0) ::close(filler_);
  if (listener_ >= 0) ::close(listener_);
}

tcp::endpoint BlackholeListener::endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }

void ScriptedResolver::answer(const std::string& host, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[host] = std::move(answer);
}

std::size_t ScriptedResolver::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

// The answer is copied under the lock and the lock is released before any co_await, so a waiting
// lookup never blocks `answer` or `lookups`. A host with no entry gets a default `Answer`: not
// silent, no delay, no endpoints, and so `gateway_unreachable`.
asio::awaitable<Result<gateway::Endpoints>> ScriptedResolver::resolve(std::string host, std::uint16_t) const {
  Answer answer;
  {
    std::lock_guard lock(mutex_);
    ++lookups_;
    if (const auto found = answers_.find(host); found != answers_.end()) answer = found->second;
  }
  if (answer.silent) {
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);  // ends only by cancellation
  }
  if (answer.delay.count() > 0) co_await async::sleep_for(answer.delay);
  if (answer.endpoints.empty()) co_return fail(Code::gateway_unreachable);
  co_return answer.endpoints;
}

}  // namespace kivra::test
