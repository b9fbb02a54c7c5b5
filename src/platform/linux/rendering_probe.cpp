/*
 * Finds whether any EGL device is backed by hardware, using only libEGL's client extensions and
 * device enumeration; each missing library, symbol, extension or device answers unknown.
 * RenderingProbe runs the look-up on an async thread.
 */
#include "platform/linux/rendering_probe.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>

#include <array>
#include <string_view>

namespace kivra::platform::linux_host {
namespace {

// Whether the space-separated extension list `extensions` names `name`.
bool lists(const char* extensions, std::string_view name) {
  if (extensions == nullptr) return false;
  // Walks the list token by token: with "a b", the first pass compares "a", drops "a ", then
  // compares "b" and stops at npos.
  for (std::string_view rest(extensions); !rest.empty();) {
    const auto space = rest.find(' ');
    if (rest.substr(0, space) == name) return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

}  // namespace

Rendering probe_rendering() {
  // The EGL loader stays loaded: WebKit maps the same library itself once it draws with GL, and
  // unloading a vendor library that registered itself with the loader is not safe.
  void* library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Rendering::unknown;
  const auto get_proc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(library, "eglGetProcAddress"));
  const auto query_string = reinterpret_cast<PFNEGLQUERYSTRINGPROC>(dlsym(library, "eglQueryString"));
  if (get_proc == nullptr || query_string == nullptr) return Rendering::unknown;
  if (!lists(query_string(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_EXT_device_enumeration")) return Rendering::unknown;
  const auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(get_proc("eglQueryDevicesEXT"));
  const auto device_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(get_proc("eglQueryDeviceStringEXT"));
  if (query_devices == nullptr || device_string == nullptr) return Rendering::unknown;
  // At most 32 devices are read; the call sets count to how many it returned.
  std::array<EGLDeviceEXT, 32> devices{};
  EGLint count = 0;
  if (query_devices(static_cast<EGLint>(devices.size()), devices.data(), &count) != EGL_TRUE || count < 0) {
    return Rendering::unknown;
  }
  if (count == 0) return Rendering::unknown;
  // One device lacking the software marker suffices for hardware; only when every device carries
  // it is the answer software_only.
  for (EGLint i = 0; i < count; ++i) {
    if (!lists(device_string(devices[static_cast<std::size_t>(i)], EGL_EXTENSIONS), "EGL_MESA_device_software")) {
      return Rendering::hardware;
    }
  }
  return Rendering::software_only;
}

RenderingProbe::RenderingProbe() : answer_(std::async(std::launch::async, probe_rendering)) {}

// A future yields its value once; a second call finds it invalid and answers unknown instead of
// throwing.
Rendering RenderingProbe::result() { return answer_.valid() ? answer_.get() : Rendering::unknown; }

}  // namespace kivra::platform::linux_host
