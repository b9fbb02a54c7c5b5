// One command invocation from the page, as the host hands it to the command surface.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json_text.h"
#include "platform/window.h"

namespace kivra::platform {

// The page's pending promise for one invocation. Safe to call from any thread; the first answer wins
// and later ones are ignored. Dropping a reply that was never answered rejects the promise.
class Reply {
 public:
  virtual ~Reply() = default;
  // Resolves with the command's JSON reply.
  virtual void resolve(boost::json::value value) = 0;
  // Resolves with the value of a checked compact JSON text (a text that did not come from the JSON
  // writers is a programming error). The host's own reply hands the text on as it is; this default
  // resolves with the parsed value.
  virtual void resolve_text(JsonText text);
  // Rejects with the command error {"code": <code>}.
  virtual void reject(Code code) = 0;
  // Rejects with one of the host's own plain refusal texts.
  virtual void reject_text(std::string text) = 0;
};

struct Invocation {
  std::string command;
  boost::json::value args;  // the page's named arguments; an object unless the page sent nonsense
  std::shared_ptr<NativeWindow> window;
  std::shared_ptr<Reply> reply;
  // The page load the invocation came from: the host counts the pages its window has loaded, and a
  // channel the invocation opens belongs to this one (ChannelOpener::open). 0 when no host counts loads.
  std::uint64_t page_load = 0;
};

}  // namespace kivra::platform
