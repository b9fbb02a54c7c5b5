#include "platform/linux/reply.h"

#include <boost/json/value.hpp>
#include <memory>

#include "base/json_write.h"

namespace kivra::platform::linux_host {
namespace {

std::string envelope_ok(boost::json::value value) {
  boost::json::object envelope;
  envelope["ok"] = true;
  envelope["value"] = std::move(value);
  return serialize_compact(envelope);
}

std::string envelope_error(boost::json::value error) {
  boost::json::object envelope;
  envelope["ok"] = false;
  envelope["error"] = std::move(error);
  return serialize_compact(envelope);
}

}  // namespace

LinuxReply::LinuxReply(MainThread& main, MemoryRelease& memory, PendingTexts& texts, WebKitScriptMessageReply* reply)
    : main_(main), memory_(memory), texts_(texts), reply_(webkit_script_message_reply_ref(reply)) {}

LinuxReply::~LinuxReply() { answer(envelope_error(boost::json::value("Command ended without a reply"))); }

void LinuxReply::resolve(boost::json::value value) { answer(envelope_ok(std::move(value))); }

void LinuxReply::resolve_text(JsonText text) {
  text.prepend(R"({"ok":true,"value":)");
  text.append('}');
  answer_bytes(std::move(text));
}

void LinuxReply::reject(Code code) {
  boost::json::object error;
  error["code"] = code_text(code);
  answer(envelope_error(std::move(error)));
}

void LinuxReply::reject_text(std::string text) { answer(envelope_error(boost::json::value(text))); }

namespace {

using ReplyPtr = GlibPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// Answers `reply` with `text` (NUL-terminated) as the message of WebKit's error reply, which carries text
// without a JavaScript value (see reply.h). The envelope is parsed by the page's own JSON.parse, which
// keeps every object's keys in the order they were written. WebKit would answer text that is not UTF-8
// as no answer at all, so such text (never written by this program) goes with its faults replaced.
void send_text(WebKitScriptMessageReply* reply, const char* text, std::size_t size) {
  if (g_utf8_validate_len(text, static_cast<gssize>(size), nullptr)) {
    return webkit_script_message_reply_return_error_message(reply, text);
  }
  const TextPtr valid(g_utf8_make_valid(text, static_cast<gssize>(size)));
  webkit_script_message_reply_return_error_message(reply, valid.get());
}

}  // namespace

void LinuxReply::answer(std::string envelope) {
  if (answered_.exchange(true)) return;
  // The posted function must be copyable: the reference travels in a shared holder, released on the
  // main thread with it.
  auto reply = std::make_shared<ReplyPtr>(std::move(reply_));
  main_.post([reply = std::move(reply), memory = &memory_, envelope = std::move(envelope)] {
    send_text(reply->get(), envelope.c_str(), envelope.size());
    memory->note(envelope.size());
  });
}

namespace {

// Answers `reply` with a string value made in `context` from `bytes` (UTF-8) where they lie. The value
// and the bytes are let go before this returns: JavaScriptCore copies them into its own string.
void answer_with_string(JSCContext* context, WebKitScriptMessageReply* reply, std::string_view bytes) {
  GBytes* held = g_bytes_new_static(bytes.data(), bytes.size());
  const ObjectPtr<JSCValue> value = adopt_object(jsc_value_new_string_from_bytes(context, held));
  g_bytes_unref(held);
  webkit_script_message_reply_return_value(reply, value.get());
}

}  // namespace

std::uint64_t PendingTexts::add(JsonText text) {
  const std::uint64_t id = next_id_++;
  texts_.emplace(id, Entry{std::move(text), 0});
  return id;
}

void PendingTexts::answer_next(double id, JSCContext* context, WebKitScriptMessageReply* reply) {
  const auto found = id >= 1 && id < static_cast<double>(next_id_) ? texts_.find(static_cast<std::uint64_t>(id))
                                                                    : texts_.end();
  if (found == texts_.end()) return answer_with_string(context, reply, {});
  Entry& entry = found->second;
  const std::string_view text = entry.text.view();
  std::size_t end = std::min(entry.offset + kPiece, text.size());
  while (end < text.size() && end > entry.offset + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  answer_with_string(context, reply, text.substr(entry.offset, end - entry.offset));
  entry.offset = end;
  if (entry.offset == text.size()) texts_.erase(found);
}

void LinuxReply::answer_bytes(JsonText envelope) {
  if (answered_.exchange(true)) return;
  struct Pending {
    ReplyPtr reply;
    JsonText text;
  };
  auto pending = std::make_shared<Pending>(Pending{std::move(reply_), std::move(envelope)});
  main_.post([pending = std::move(pending), memory = &memory_, texts = &texts_] {
    const std::size_t size = pending->text.size();
    memory->note(size);
    if (size > PendingTexts::kPiece) {
      // The page reads it in pieces; the envelope says under which number.
      const std::string pieces = R"({"pieces":)" + std::to_string(texts->add(std::move(pending->text))) + "}";
      return send_text(pending->reply.get(), pieces.c_str(), pieces.size());
    }
    pending->text.append('\0');
    send_text(pending->reply.get(), pending->text.view().data(), size);
  });
}

}  // namespace kivra::platform::linux_host
