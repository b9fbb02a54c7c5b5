#include "platform/linux/page_controls.h"

#include <vector>

namespace kivra::platform::linux_host {
namespace {

// The menu items a text field or a selection needs; every other stock action, and every action the
// engine may add in a later version, is removed.
bool kept_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE:
      return true;
    default:
      return false;
  }
}

// Removes from `menu` every item that is not kept (a submenu is filtered first and goes when nothing of
// it is left), then the separators that no longer separate anything. Whether anything is left.
bool keep_page_items(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> items;
  for (GList* entry = webkit_context_menu_get_items(menu); entry != nullptr; entry = entry->next) {
    items.push_back(WEBKIT_CONTEXT_MENU_ITEM(entry->data));
  }
  // The menu holds the only reference of an item it removes: nothing is read from one after that.
  std::vector<WebKitContextMenuItem*> kept;
  for (WebKitContextMenuItem* item : items) {
    const bool separator = webkit_context_menu_item_is_separator(item) != FALSE;
    WebKitContextMenu* submenu = webkit_context_menu_item_get_submenu(item);
    const bool keep = separator || (kept_action(webkit_context_menu_item_get_stock_action(item)) &&
                                    (submenu == nullptr || keep_page_items(submenu)));
    if (keep) {
      kept.push_back(item);
    } else {
      webkit_context_menu_remove(menu, item);
    }
  }
  // A separator at either end, or right after another, separates nothing.
  WebKitContextMenuItem* previous = nullptr;
  std::vector<WebKitContextMenuItem*> spare;
  for (WebKitContextMenuItem* item : kept) {
    const bool separator = webkit_context_menu_item_is_separator(item) != FALSE;
    if (separator && (previous == nullptr || webkit_context_menu_item_is_separator(previous) != FALSE)) {
      spare.push_back(item);
      continue;
    }
    previous = item;
  }
  if (previous != nullptr && webkit_context_menu_item_is_separator(previous) != FALSE) spare.push_back(previous);
  for (WebKitContextMenuItem* item : spare) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) > 0;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // TRUE: no menu is shown at all.
  return keep_page_items(menu) ? FALSE : TRUE;
}

// Whether the key of `event` reads as `letter` (lower case) in the keyboard's first layout too, as
// shortcuts are matched when another layout (Cyrillic, say) is active.
bool is_letter(const GdkEventKey* event, guint letter) {
  if (gdk_keyval_to_lower(event->keyval) == letter) return true;
  guint first_layout = 0;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
  return gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, GdkModifierType(0), 0, &first_layout,
                                             nullptr, nullptr, nullptr) != FALSE &&
         first_layout == letter;
}

// The keys a browser binds to reloading or to its history.
bool is_history_key(const GdkEventKey* event) {
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  switch (event->keyval) {
    case GDK_KEY_F5:
    case GDK_KEY_Reload:
    case GDK_KEY_Refresh:
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
    case GDK_KEY_Stop:
    case GDK_KEY_HomePage:
      return true;
    case GDK_KEY_Left:
    case GDK_KEY_Right:
    case GDK_KEY_KP_Left:
    case GDK_KEY_KP_Right:
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
      return modifiers == GDK_MOD1_MASK;
    default:
      break;
  }
  const guint control = modifiers & ~guint(GDK_SHIFT_MASK);
  return control == GDK_CONTROL_MASK && event->window != nullptr && is_letter(event, GDK_KEY_r);
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) { return is_history_key(event) ? TRUE : FALSE; }

// The pointer's back (8) and forward (9) buttons.
gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer) {
  return event->button == 8 || event->button == 9 ? TRUE : FALSE;
}

}  // namespace

void refuse_browser_controls(GtkWidget* window, WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  // On the window, ahead of its own handler, which hands keys to the focused view.
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button), nullptr);
  webkit_settings_set_enable_back_forward_navigation_gestures(webkit_web_view_get_settings(view), FALSE);
}

}  // namespace kivra::platform::linux_host
