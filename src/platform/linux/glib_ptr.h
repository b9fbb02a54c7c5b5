// Unique ownership of GLib, GObject and WebKit references. A handle holds one reference the caller owns
// (a "transfer full" result, or one it took itself) and gives it back with the matching release function
// exactly once, when it goes out of scope. Borrowed pointers ("transfer none") stay raw pointers.
#pragma once

#include <glib-object.h>

#include <memory>

namespace kivra::platform::linux_host {

// Calls `Release` on a non-null pointer (std::unique_ptr never calls its deleter with null).
template <auto Release>
struct ReleaseWith {
  template <typename T>
  void operator()(T* pointer) const {
    Release(pointer);
  }
};

// A reference released with `Release` (e.g. g_uri_unref, webkit_user_script_unref).
template <typename T, auto Release>
using GlibPtr = std::unique_ptr<T, ReleaseWith<Release>>;

struct ObjectRelease {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// A reference to a GObject.
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectRelease>;

// Takes over a reference the caller already owns (null stays null).
template <typename T>
[[nodiscard]] ObjectPtr<T> adopt_object(T* object) {
  return ObjectPtr<T>(object);
}

// Takes a new reference to a borrowed GObject.
template <typename T>
[[nodiscard]] ObjectPtr<T> retain_object(T* object) {
  return ObjectPtr<T>(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

struct TextRelease {
  void operator()(gchar* text) const { g_free(text); }
};

// Text allocated by GLib.
using TextPtr = std::unique_ptr<gchar, TextRelease>;

struct ErrorRelease {
  void operator()(GError* error) const { g_error_free(error); }
};

// A GError reported to the caller.
using ErrorPtr = std::unique_ptr<GError, ErrorRelease>;

// Gives back a list that holds a reference to each of its GObjects: every object's, then the list's.
inline void release_object_list(GList* list) { g_list_free_full(list, g_object_unref); }

// A list of GObjects, each held by the list (e.g. the items a search returns with "transfer full").
using ObjectListPtr = GlibPtr<GList, release_object_list>;

}  // namespace kivra::platform::linux_host
