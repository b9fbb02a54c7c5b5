// Desktop notifications on Linux: the org.freedesktop.Notifications service on the session bus, spoken
// to through GIO's D-Bus client. Each notification carries the "default" action, which notification
// servers invoke for a click on its body; that click is reported to the listener as the argument "tap".
//
// Every call is asynchronous and bounded: show() hands the request to the GLib main loop (the GTK main
// thread in the program) and returns; the bus connection and the Notify call complete there, and the
// answer comes within `call_timeout` whatever the service does (a server that never answers counts as
// "not shown" once the time is up). No thread of the program waits for the service. (libnotify is not
// used: its calls are synchronous, with D-Bus's 25-second default timeout on a proxy it keeps private.)
//
// Activations arrive on the main loop, only from the owner of the service's name, and only for
// notifications this notifier showed (the last 16: a click on anything older could not be waited for
// anyway).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/notifier.h"

namespace kivra::platform::linux_host {

struct DbusNotifierSettings {
  std::string application_name;  // the app_name of every notification
  std::chrono::milliseconds call_timeout = kNotificationShowTimeout;
};

// The notifier; it connects to the session bus at its first notification.
[[nodiscard]] std::shared_ptr<Notifier> make_dbus_notifier(DbusNotifierSettings settings);

}  // namespace kivra::platform::linux_host
