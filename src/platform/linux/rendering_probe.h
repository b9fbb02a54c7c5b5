// Whether the machine renders OpenGL only in software, found without loading a GL driver.
//
// WebKitGTK composites and paints the page with OpenGL on the machine's render device, and where there
// is none it falls back to Mesa's software rasteriser (llvmpipe), which its web process does not survive
// for long (see the host). Where only software rendering is there, the host asks WebKit never to use
// hardware acceleration (its own hardware-acceleration policy): the page is then painted by Skia on the
// CPU, without GL. Where a render device exists, WebKit's default stands.
//
// The answer comes from EGL's device list (EGL_EXT_device_enumeration): Mesa lists one device per DRM
// render node and one software device that carries EGL_MESA_device_software; another vendor's library
// lists its own devices. Only the EGL loader and its vendor libraries are mapped; no display is opened and
// no driver is loaded. No EGL library, or no device enumeration, answers "unknown", which leaves WebKit's
// default alone.
//
// Start it early: `RenderingProbe` runs the look-up on a thread of its own, and `result()` waits for it.
#pragma once

#include <future>

namespace kivra::platform::linux_host {

enum class Rendering { hardware, software_only, unknown };

// Looks the devices up now, on the calling thread.
[[nodiscard]] Rendering probe_rendering();

// The look-up started on a thread of its own when constructed; `result()` waits for it (once).
class RenderingProbe {
 public:
  RenderingProbe();
  [[nodiscard]] Rendering result();

 private:
  std::future<Rendering> answer_;
};

}  // namespace kivra::platform::linux_host
