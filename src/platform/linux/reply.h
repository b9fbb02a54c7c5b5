// The page's pending promise for one command, as WebKit hands it to the script message handler. The
// answer travels to the page as an envelope {ok, value} or {ok: false, error} in JSON text (the injected
// interface turns a failed one into a rejection).
//
// An answer keeps nothing of JavaScriptCore. WebKit turns a reply value into its own form inside a
// JavaScript context it keeps for that purpose and lets go of after ten seconds without use, then makes
// a new one. A value made in the context a message came with, for an answer given later than that,
// would belong to a context WebKit no longer uses, and dropping the last reference to that context here
// would tear its virtual machine down from under strings WebKit still holds (which crashed the program
// when a slow reply ended). So an answer given after the handler has returned leaves as the text of
// WebKit's error reply, which needs no JavaScript value on this side; the injected interface reads the
// text from that rejection. Only the pieces of a large text, answered inside their own message's
// handler, are values, made in that message's own context while WebKit still uses it.
// This holds for WebKitGTK 2.50, whose API has no text reply and no way to reach its current context;
// once it has either, answers can be values again.
// The WebKit reply is a main-thread object: whatever thread answers, it is handed exactly once to a
// function posted to the main thread, which answers and releases it.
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
  // an empty string when there is none; the text goes with its last piece. Only inside the handler of
  // the message `context` came with: the piece is a value made in that context.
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
  // Main thread. Takes its own reference to `reply`. Each answer is counted in `memory`. A text answer
  // larger than a piece waits in `texts` for the page to read it.
  LinuxReply(MainThread& main, MemoryRelease& memory, PendingTexts& texts, WebKitScriptMessageReply* reply);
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
  std::atomic<bool> answered_{false};
};

}  // namespace kivra::platform::linux_host
