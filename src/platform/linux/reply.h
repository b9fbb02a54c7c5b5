// The page's pending promise for one command, as WebKit hands it to the script message handler. The
// answer travels to the page as an envelope {ok, value} or {ok: false, error} in JSON text (the injected
// interface turns a failed one into a rejection), as a JavaScript string. A reply given as text
// (`resolve_text`) is wrapped in place and made into that string without another copy of the text.
// The WebKit reply and its JavaScript context are main-thread objects: whatever thread answers, they
// are handed exactly once to a function posted to the main thread, which answers and releases them.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <string>

#include "platform/invocation.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/memory_release.h"
#include "platform/main_thread.h"

namespace kivra::platform::linux_host {

class LinuxReply final : public Reply {
 public:
  // Main thread. Takes its own references to `reply` and `context`. Each answer is counted in `memory`.
  LinuxReply(MainThread& main, MemoryRelease& memory, WebKitScriptMessageReply* reply, JSCContext* context);
  // Rejects the promise when nothing answered it.
  ~LinuxReply() override;

  void resolve(boost::json::value value) override;
  void resolve_text(JsonText text) override;
  void reject(Code code) override;
  void reject_text(std::string text) override;

 private:
  void answer(std::string envelope);
  void answer_bytes(JsonText envelope);

  MainThread& main_;
  MemoryRelease& memory_;  // the host's, which outlives every answer the main loop runs
  // Handed to the main thread by the first answer; empty afterwards.
  GlibPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply_;
  ObjectPtr<JSCContext> context_;
  std::atomic<bool> answered_{false};
};

}  // namespace kivra::platform::linux_host
