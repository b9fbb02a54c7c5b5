// A session scope binds a stored desktop context, a realtime task or a long command to one session of
// one realm. It is current while the realm's session state still has that realm and the generation it
// names is the one last published (the account id is carried along but not compared for currency).
#pragma once

#include <cstdint>
#include <string>

namespace kivra::session {

struct SessionScope {
  std::string realm;
  std::string account_id;
  std::uint64_t generation = 0;

  friend bool operator==(const SessionScope&, const SessionScope&) = default;
};

}  // namespace kivra::session
