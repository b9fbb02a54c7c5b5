// Desktop notifications on Linux through libnotify (the org.freedesktop.Notifications service on the
// session bus). Each notification carries the "default" action, which notification servers invoke for a
// click on its body; that click is reported to the listener as the argument "tap".
//
// Threads: show() makes a synchronous D-Bus call and is made from the blocking pool; calls are
// serialised. Activations arrive on the GLib main loop (the GTK main thread in the program), where
// libnotify delivers the service's signals, and the listener runs there. A notification object is kept
// until the service reports it closed, or until newer ones push it out (the last 16 are kept: a click on
// anything older could not be waited for anyway); it is released on the main loop.
#pragma once

#include <memory>
#include <string>

#include "platform/notifier.h"

namespace kivra::platform::linux_host {

// Initialises libnotify for `application_name` (once per process) and returns the notifier.
[[nodiscard]] std::shared_ptr<Notifier> make_libnotify_notifier(const std::string& application_name);

}  // namespace kivra::platform::linux_host
