#include "platform/linux/main_thread.h"

#include <glib.h>

namespace kivra::platform::linux_host {

void GtkMainThread::post(std::function<void()> fn) {
  struct Item {
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> alive;
  };
  auto* item = new Item{std::move(fn), alive_};
  // g_idle_add_full is safe from any thread and never runs the function before it returns.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* current = static_cast<Item*>(data);
        if (current->alive->load()) current->fn();
        return G_SOURCE_REMOVE;
      },
      item, [](gpointer data) { delete static_cast<Item*>(data); });
}

}  // namespace kivra::platform::linux_host
