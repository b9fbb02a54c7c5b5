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

LinuxReply::LinuxReply(MainThread& main, MemoryRelease& memory, PendingTexts& texts, WebKitScriptMessageReply* reply,
                       JSCContext* context)
    : main_(main),
      memory_(memory),
      texts_(texts),
      reply_(webkit_script_message_reply_ref(reply)),
      context_(retain_object(context)) {}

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

void LinuxReply::answer(std::string envelope) {
  if (answered_.exchange(true)) return;
  // The posted function must be copyable: the references travel in a shared holder, released on the
  // main thread with it.
  struct Pending {
    GlibPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
    ObjectPtr<JSCContext> context;
  };
  auto pending = std::make_shared<Pending>(Pending{std::move(reply_), std::move(context_)});
  main_.post([pending = std::move(pending), memory = &memory_, envelope = std::move(envelope)] {
    // The envelope travels as text and is parsed by the page's own JSON.parse, which keeps every
    // object's keys in the order they were written.
    const ObjectPtr<JSCValue> value = adopt_object(jsc_value_new_string(pending->context.get(), envelope.c_str()));
    webkit_script_message_reply_return_value(pending->reply.get(), value.get());
    memory->note(envelope.size());
  });
}

namespace {

void release_text(gpointer text) { delete static_cast<JsonText*>(text); }

// Answers `reply` with a string made from `bytes` (UTF-8) where they lie; `release` (may be null)
// frees them once JavaScriptCore holds its own string, before WebKit copies that on.
void answer_with_string(JSCContext* context, WebKitScriptMessageReply* reply, std::string_view bytes,
                        GDestroyNotify release, gpointer owner) {
  GBytes* held = release != nullptr ? g_bytes_new_with_free_func(bytes.data(), bytes.size(), release, owner)
                                    : g_bytes_new_static(bytes.data(), bytes.size());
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
  if (found == texts_.end()) return answer_with_string(context, reply, {}, nullptr, nullptr);
  Entry& entry = found->second;
  const std::string_view text = entry.text.view();
  std::size_t end = std::min(entry.offset + kPiece, text.size());
  while (end < text.size() && end > entry.offset + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  answer_with_string(context, reply, text.substr(entry.offset, end - entry.offset), nullptr, nullptr);
  entry.offset = end;
  if (entry.offset == text.size()) texts_.erase(found);
}

void LinuxReply::answer_bytes(JsonText envelope) {
  if (answered_.exchange(true)) return;
  struct Pending {
    GlibPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
    ObjectPtr<JSCContext> context;
    std::unique_ptr<JsonText> text;
  };
  auto pending = std::make_shared<Pending>(
      Pending{std::move(reply_), std::move(context_), std::make_unique<JsonText>(std::move(envelope))});
  main_.post([pending = std::move(pending), memory = &memory_, texts = &texts_] {
    const std::size_t size = pending->text->size();
    memory->note(size);
    if (size > PendingTexts::kPiece) {
      // The page reads it in pieces; the envelope says under which number.
      const std::string pieces = R"({"pieces":)" + std::to_string(texts->add(std::move(*pending->text))) + "}";
      return answer_with_string(pending->context.get(), pending->reply.get(), pieces, nullptr, nullptr);
    }
    JsonText* text = pending->text.release();
    answer_with_string(pending->context.get(), pending->reply.get(), text->view(), &release_text, text);
  });
}

}  // namespace kivra::platform::linux_host
