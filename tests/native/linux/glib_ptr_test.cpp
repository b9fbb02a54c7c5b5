// The owner types give back exactly the GObject references they hold: a reference is never released twice
// (a crash long after, in someone else's code) nor kept (a web view or context that outlives its window).
#include "platform/linux/glib_ptr.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <utility>

namespace {

using kivra::platform::linux_host::adopt_object;
using kivra::platform::linux_host::ObjectListPtr;
using kivra::platform::linux_host::ObjectPtr;
using kivra::platform::linux_host::retain_object;

TEST(GlibPtr, GivesBackExactlyTheReferencesItHolds) {
  struct Case {
    std::string_view name;
    // Starts with an object holding two references, one of them the caller's to hand over or keep.
    std::function<void(GObject*)> use;
    guint references_after;
  };
  const Case cases[] = {
      {"adopted, then dropped", [](GObject* object) { const auto owned = adopt_object(object); }, 1},
      {"retained, then dropped", [](GObject* object) { const auto owned = retain_object(object); }, 2},
      {"adopted, moved twice, then dropped",
       [](GObject* object) {
         auto first = adopt_object(object);
         ObjectPtr<GObject> second = std::move(first);
         ObjectPtr<GObject> third;
         third = std::move(second);
       },
       1},
      {"adopted, then handed on", [](GObject* object) { (void)adopt_object(object).release(); }, 2},
      {"null retained", [](GObject*) { const auto owned = retain_object<GObject>(nullptr); }, 2},
      {"listed, then the list dropped",
       [](GObject* object) { const ObjectListPtr list(g_list_append(nullptr, object)); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* object = static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr));
    g_object_ref(object);
    c.use(object);
    EXPECT_EQ(object->ref_count, c.references_after);
    while (object->ref_count > 1) g_object_unref(object);
    g_object_unref(object);
  }
}

}  // namespace
