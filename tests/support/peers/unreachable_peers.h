// Peers that keep a connection from coming about, for tests of the connect limits.
//
// - BlackholeListener: a TCP port on 127.0.0.1 whose accept queue is full and never drained, so a
//   connection attempt to it gets no answer at all (its SYN is dropped, as by a firewall or an address
//   nobody routes): the attempt hangs until the client gives up.
// - ScriptedResolver: a name resolver that answers each host as scripted: with given addresses, never
//   (a silent DNS server), or after a delay. It records every lookup. Abandoning a lookup ends its wait
//   at once, like the program's own resolver.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/name_resolver.h"

namespace kivra::test {

class BlackholeListener {
 public:
  BlackholeListener();
  ~BlackholeListener();
  BlackholeListener(const BlackholeListener&) = delete;
  BlackholeListener& operator=(const BlackholeListener&) = delete;

  [[nodiscard]] boost::asio::ip::tcp::endpoint endpoint() const;

 private:
  int listener_ = -1;
  int filler_ = -1;  // the one connection that fills the accept queue
  std::uint16_t port_ = 0;
};

class ScriptedResolver final : public gateway::NameResolver {
 public:
  struct Answer {
    gateway::Endpoints endpoints;           // empty: the name has no address ("gateway_unreachable")
    bool silent = false;                    // never answers
    std::chrono::milliseconds delay{0};     // answers after this long
  };

  // How `host` is answered; a host without an answer has no address.
  void answer(const std::string& host, Answer answer);
  [[nodiscard]] std::size_t lookups() const;

  boost::asio::awaitable<Result<gateway::Endpoints>> resolve(std::string host, std::uint16_t port) const override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;  // guarded by `mutex_`
  mutable std::size_t lookups_ = 0;        // guarded by `mutex_`
};

}  // namespace kivra::test
