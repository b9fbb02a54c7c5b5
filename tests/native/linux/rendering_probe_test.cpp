// The rendering mode the program chooses: where the machine has no render device (this one, CI's), the
// EGL device list holds only Mesa's software device and the main window's web view is told never to use
// hardware acceleration, so its web process paints without GL. Needs a display (tests/with-desktop.sh).
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/linux/rendering_probe.h"
#include "support/fakes/temp_dir.h"
#include "support/program/desktop_journey.h"

namespace kivra::platform::linux_host {
namespace {

bool has_render_node() {
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/dev/dri", error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

TEST(RenderingProbe, AMachineWithoutARenderDeviceRendersInSoftwareAndTheWindowPaintsWithoutGl) {
  if (has_render_node()) GTEST_SKIP() << "this machine has a render device";
  KIVRA_REQUIRE_DESKTOP(false);
  EXPECT_EQ(probe_rendering(), Rendering::software_only);

  test::TempDir home;
  test::prepare_user(home.path(), "https://127.0.0.1:9");
  std::vector<test::Step> steps = {test::page_step("the page", "return document.readyState;")};
  WebKitHardwareAccelerationPolicy policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  ASSERT_EQ(test::run_program(steps, [&](GtkHost&, const std::shared_ptr<NativeWindow>&) {
              if (WebKitWebView* view = test::find_main_web_view()) {
                policy = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view));
              }
            }),
            0);
  test::forget_gateway();
  EXPECT_EQ(policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace
}  // namespace kivra::platform::linux_host
