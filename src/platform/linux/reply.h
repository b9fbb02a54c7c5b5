// The page's pending promise for one command, as WebKit hands it to the script message handler. The
// answer travels to the page as an envelope {ok, value} or {ok: false, error} in JSON text (the injected
// interface turns a failed one into a rejection), as a JavaScript string. A reply given as text
// (`resolve_text`) is wrapped in place and made into that string without another copy of the text.
// The WebKit reply and its JavaScript context are main-thread objects: whatever thread answers, they
// are handed exactly once to a function posted to the main thread, which answers and releases them.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "platform/invocation.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/memory_release.h"
#include "platform/main_thread.h"

namespace kivra::platform::linux_host {

// Reply texts too large to hand over at once, which the page reads piece by piece through the message
// handler kPieceHandler: WebKit copies a reply several times on its way (a UTF-16 string, its
// serialised form, the message to the web process), and in pieces those copies stay the size of a
// piece. Each text goes with its last piece, or when the page starts a new load. Main thread only;
// owner: the host's state.
class PendingTexts {
 public:
  static constexpr const char kPieceHandler[] = "kivraPiece";
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  // Keeps `text` and answers the number the page asks for its pieces with.
  std::uint64_t add(JsonText text);
  // Answers `reply` with the next piece of text `id` (cut before a UTF-8 continuation byte), or with
  // an empty string when there is none; the text goes with its last piece.
  void answer_next(double id, JSCContext* context, WebKitScriptMessageReply* reply);
  void clear() { texts_.clear(); }

 private:
  struct Entry {
    JsonText text;
    std::size_t offset = 0;  // where the next piece starts
  };
  std::map<std::uint64_t, Entry> texts_;
  std::uint64_t next_id_ = 1;
};

class LinuxReply final : public Reply {
 public:
  // Main thread. Takes its own references to `reply` and `context`. Each answer is counted in `memory`.
  // A text answer larger than a piece waits in `texts` for the page to read it.
  LinuxReply(MainThread& main, MemoryRelease& memory, PendingTexts& texts, WebKitScriptMessageReply* reply,
             JSCContext* context);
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
  PendingTexts& texts_;    // the host's, likewise
  // Handed to the main thread by the first answer; empty afterwards.
  GlibPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply_;
  ObjectPtr<JSCContext> context_;
  std::atomic<bool> answered_{false};
};

}  // namespace kivra::platform::linux_host
