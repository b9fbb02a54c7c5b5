#include "platform/linux/default_application.h"

#include <gio/gio.h>

#include <string>

namespace kivra::platform::linux_host {
namespace {

struct GFreeDeleter {
  void operator()(gchar* text) const noexcept { g_free(text); }
};
using OwnedText = std::unique_ptr<gchar, GFreeDeleter>;

struct ErrorOwner {
  GError* error = nullptr;
  ~ErrorOwner() { g_clear_error(&error); }
  [[nodiscard]] std::string text(std::string_view what) const {
    std::string result(what);
    if (error != nullptr) result += std::string(": ") + error->message;
    return result;
  }
};

class GioDefaultApplication final : public DefaultApplication {
 public:
  IoResult<void> open(const std::filesystem::path& file) override {
    ErrorOwner failure;
    const OwnedText uri(g_filename_to_uri(file.c_str(), nullptr, &failure.error));
    if (!uri) return fail(IoError::rule(failure.text("could not name the attachment for its viewer")));
    if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &failure.error)) {
      return fail(IoError::rule(failure.text("could not open the attachment viewer")));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<DefaultApplication> make_gio_default_application() {
  return std::make_shared<GioDefaultApplication>();
}

}  // namespace kivra::platform::linux_host
