/*
 * Opens a file in the user's default application: the path becomes a file URI, which GIO hands to
 * the handler chosen for the file's type, and each failure becomes a rule error carrying GLib's
 * reason when it gave one.
 */
#include "platform/linux/default_application.h"

#include <gio/gio.h>

#include <string>
#include <string_view>

#include "platform/linux/glib_ptr.h"

namespace kivra::platform::linux_host {
namespace {

// `what`, followed by GLib's reason when it gave one.
std::string failure_text(std::string_view what, const ErrorPtr& error) {
  std::string result(what);
  // A failing GLib call may leave the error unset; the text then ends at `what`.
  if (error) result += std::string(": ") + error->message;
  return result;
}

class GioDefaultApplication final : public DefaultApplication {
 public:
  IoResult<void> open(const std::filesystem::path& file) override {
    GError* raw_error = nullptr;
    // GLib refuses a relative path here, so `file` must be absolute.
    const TextPtr uri(g_filename_to_uri(file.c_str(), nullptr, &raw_error));
    const ErrorPtr naming_error(raw_error);
    if (!uri) return fail(IoError::rule(failure_text("could not name the attachment for its viewer", naming_error)));
    GError* raw_launch_error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri.get(), nullptr, &raw_launch_error);
    const ErrorPtr launch_error(raw_launch_error);
    if (!launched) return fail(IoError::rule(failure_text("could not open the attachment viewer", launch_error)));
    return {};
  }
};

}  // namespace

std::shared_ptr<DefaultApplication> make_gio_default_application() {
  return std::make_shared<GioDefaultApplication>();
}

}  // namespace kivra::platform::linux_host
