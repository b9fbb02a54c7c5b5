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

LinuxReply::LinuxReply(MainThread& main, MemoryRelease& memory, WebKitScriptMessageReply* reply, JSCContext* context)
    : main_(main), memory_(memory), reply_(webkit_script_message_reply_ref(reply)), context_(retain_object(context)) {}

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

}  // namespace

void LinuxReply::answer_bytes(JsonText envelope) {
  if (answered_.exchange(true)) return;
  struct Pending {
    GlibPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
    ObjectPtr<JSCContext> context;
    std::unique_ptr<JsonText> text;
  };
  auto pending = std::make_shared<Pending>(
      Pending{std::move(reply_), std::move(context_), std::make_unique<JsonText>(std::move(envelope))});
  main_.post([pending = std::move(pending), memory = &memory_] {
    // The string is made from the text's bytes where they lie (no terminated copy of them); the
    // text goes as soon as JavaScriptCore holds its own string, before WebKit copies that into its
    // message to the web process. (WebKit 2.50 hands the page an ArrayBuffer made here as a plain
    // object, so the bytes themselves cannot travel.)
    JsonText* text = pending->text.release();
    const std::size_t size = text->size();
    GBytes* bytes = g_bytes_new_with_free_func(text->view().data(), size, &release_text, text);
    const ObjectPtr<JSCValue> value = adopt_object(jsc_value_new_string_from_bytes(pending->context.get(), bytes));
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(pending->reply.get(), value.get());
    memory->note(size);
  });
}

}  // namespace kivra::platform::linux_host
