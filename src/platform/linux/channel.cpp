#include "platform/linux/channel.h"

#include <webkit2/webkit2.h>

#include <vector>

#include "platform/linux/glib_ptr.h"

namespace kivra::platform::linux_host {
namespace {

constexpr std::size_t kDeliveryBytes = 256 * 1024;

using VariantPtr = GlibPtr<GVariant, g_variant_unref>;

// One delivery on its way to the page: the port it completes, and the arguments it carries.
struct Delivery {
  std::shared_ptr<LinuxChannelPort> port;
  VariantPtr arguments;
};

}  // namespace

void LinuxChannelPort::deliver(std::string frame_json) {
  if (!reaches_page()) return;  // no page will ever take it
  std::lock_guard lock(mutex_);
  queued_bytes_.store(queued_bytes_.load() + frame_json.size());
  queued_.push_back(std::move(frame_json));
  if (flush_posted_ || in_flight_) return;
  flush_posted_ = true;
  main_.post([self = shared_from_this()] { self->flush(); });
}

bool LinuxChannelPort::reaches_page() const {
  const auto window = window_.lock();
  return window && window->page_load() == page_load_;
}

void LinuxChannelPort::flush() {
  const auto window = window_.lock();
  // Another page, even of the local origin, numbers its callbacks afresh: what was meant for the page that
  // opened the channel is dropped, never run there.
  const bool page_open = window && window->view() != nullptr && window->page_load() == page_load_;
  std::vector<std::string> frames;
  {
    std::lock_guard lock(mutex_);
    flush_posted_ = false;
    if (!page_open) {
      queued_.clear();  // frames to a page that has gone are dropped
      queued_bytes_.store(0);
    }
    std::size_t bytes = 0;
    while (!queued_.empty() && (frames.empty() || bytes + queued_.front().size() <= kDeliveryBytes)) {
      bytes += queued_.front().size();
      frames.push_back(std::move(queued_.front()));
      queued_.pop_front();
    }
    queued_bytes_.store(queued_bytes_.load() - bytes);
    in_flight_ = !frames.empty();
    if (!in_flight_) return;
  }
  // The frames travel as one JSON text, handed to a fixed function body as its argument and parsed
  // there with JSON.parse: the page compiles the body once and reuses it, no script text has to be
  // escaped or lexed per delivery, and a "__proto__" key stays an ordinary member.
  std::string text = "[";
  std::size_t size = 2;
  for (const auto& frame : frames) size += frame.size() + 1;
  text.reserve(size);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i != 0) text += ',';
    text += frames[i];
  }
  text += ']';
  frames.clear();
  // The frames' strings come from this program's JSON writer and are UTF-8; a GVariant string must be.
  if (!g_utf8_validate_len(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    const TextPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    text = valid.get();
  }
  // Every delivery's text is freed again once the page has it: counted, so that the host hands the
  // memory a burst of frames used back to the system once the burst is over.
  memory_.note(text.size());
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "frames", g_variant_new_string(text.c_str()));
  // The call only borrows its arguments: it neither sinks a floating variant nor releases it. The
  // delivery owns them (sunk here) and lets them go when the call completes, with the frames' text.
  auto* delivery = new Delivery{shared_from_this(), VariantPtr(g_variant_ref_sink(g_variant_dict_end(&arguments)))};
  // WebKit completes every call, with an error when the page or its process has gone.
  webkit_web_view_call_async_javascript_function(window->view(), body_.data(), static_cast<gssize>(body_.size()),
                                                 delivery->arguments.get(), nullptr, nullptr, nullptr,
                                                 &LinuxChannelPort::delivered, delivery);
}

void LinuxChannelPort::delivered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  {
    // Neither the value nor the error is needed: the page has the frames, or has gone.
    GError* error = nullptr;
    const ObjectPtr<JSCValue> value =
        adopt_object(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error));
    const ErrorPtr failure(error);
  }
  delivery->arguments.reset();
  delivery->port->flush();
}

std::shared_ptr<ChannelPort> LinuxChannelOpener::open(const std::shared_ptr<NativeWindow>& window,
                                                      std::uint64_t page_load, std::uint64_t callback_id) {
  return std::make_shared<LinuxChannelPort>(main_, memory_, std::dynamic_pointer_cast<LinuxWindow>(window), page_load,
                                            callback_id);
}

}  // namespace kivra::platform::linux_host
