// What the main window's web view offers besides the page: the engine's own context menu and the keys
// and pointer buttons a browser binds to its history. The window shows only the packaged front end, so
// nothing may reload it (a reload throws away the open chat and every draft) or move it along its
// history.
//
// Promises, once attached:
// - Every context menu (and every submenu) keeps only the items a text field or a selection needs: cut,
//   copy, paste, delete, select all, the copy items of links and media, the spelling and grammar items,
//   the emoji, input-method and Unicode items, the text style items of an editable area, and the
//   separators between them. Back, Forward, Stop, Reload, every "open" or "download" item, the
//   inspector, the media items and any item the engine adds later are removed. A menu left empty is not
//   shown at all.
// - The keys that reload or walk the history in a browser (F5 with any modifier, Ctrl+R, Ctrl+Shift+R,
//   Alt+Left, Alt+Right, Alt+Home, and the keyboard's own Back, Forward, Reload, Refresh, Stop and
//   HomePage keys) never reach the web view. BackSpace and every other key do.
// - The pointer's back and forward buttons (8 and 9) never reach the web view, and the touchpad's
//   history swipe is off.
// Limits: main thread only, once per window. The handlers hold no state, so nothing is released when
// the window goes.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kivra::platform::linux_host {

// Attaches the rules above to the main window `window` and its web view `view`.
void refuse_browser_controls(GtkWidget* window, WebKitWebView* view);

}  // namespace kivra::platform::linux_host
