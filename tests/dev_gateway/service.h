// The development gateway's service without its transport: one store answering every operation the
// program's catalogue sends, with the checks a real service makes before any handler runs:
//   - the route by path template (404, 405, 400 invalid_id; see router.h);
//   - credentials for signed-in routes: 401 {"error":"unauthorized"} with WWW-Authenticate: Bearer;
//   - the query: only the route's keys, each once, well encoded (400 invalid_query);
//   - the body: none where the route takes none (400 unexpected_body); a JSON object of the route's keys
//     under Content-Type application/json (415 unsupported_media_type, 400 invalid_json for text that is
//     not JSON, 400 invalid_request for another value or an unknown key); uploads with their own type.
// Bodies over the route's cap never get here: the transport answers 413 payload_too_large.
//
// Thread safety: every call takes the service's one lock (owner: this object; it guards the store and
// nothing else). Effects are returned to the caller, who carries them out after the lock is released.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dev_gateway/call.h"
#include "dev_gateway/effects.h"
#include "dev_gateway/http.h"
#include "dev_gateway/router.h"
#include "dev_gateway/store.h"

namespace kivra::dev_gateway {

// Who a realtime link belongs to.
struct LinkOwner {
  std::string session_id;
  std::string account_id;
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  [[nodiscard]] const ServiceOptions& options() const { return options_; }

  // Answers one request (anything but the realtime upgrade).
  [[nodiscard]] HttpReply handle(const HttpRequest& request, Effects& effects);

  // The largest body worth reading for this method and path (see router.h).
  [[nodiscard]] std::size_t body_cap(std::string_view method, std::string_view path) const;

  // The session behind a realtime upgrade's Authorization header, or nothing (the upgrade is refused 401).
  [[nodiscard]] std::optional<LinkOwner> authorize_link(std::optional<std::string_view> authorization);

  // The reply generator's answer to a message it owes one (nothing when the message is gone).
  void answer_message(const ReplyJob& job, Effects& effects);

  // Runs `work` on the store under the lock: for seeding, inspection by tests and benchmarks.
  template <typename Work>
  auto with_store(Work&& work) {
    std::lock_guard lock(mutex_);
    return work(store_);
  }

 private:
  HttpReply dispatch(const HttpRequest& request, const Router::Match& match, Effects& effects,
                     boost::json::object body);

  const ServiceOptions options_;
  Router router_;
  std::mutex mutex_;
  Store store_;  // guarded by `mutex_`
};

}  // namespace kivra::dev_gateway
