/*
 * Checks read_desktop_context against a table of JSON inputs. An object with named fields, or an
 * array of exactly four elements, is accepted. Any other value, any unknown or missing field and
 * any field of the wrong type is refused with a message naming the problem. Each case is parsed
 * with boost::json and decoded. Accepted cases then have their chat id and voice flag compared,
 * and refused cases have their error text searched for a fragment.
 */
#include "integrations/desktop_context.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace kivra::integrations {
namespace {

TEST(DesktopContextReader, ReadsObjectAndArrayFormsAndRefusesEverythingElse) {
  struct Case {
    const char* json;
    bool accepted;
    // Expected active_chat_id: nullopt both when the field is absent and when it is null, in the
    // object and array forms alike.
    std::optional<std::string> chat;
    bool voice;
    const char* message_part;  // for refusals: a fragment the decoder message must contain
  };
  const Case cases[] = {
      {R"({"active_chat_id":"c1","voice_allowed":true,"notifications_enabled":false,"dialog_open":true})", true, "c1", true, ""},
      {R"({"dialog_open":false,"notifications_enabled":true,"voice_allowed":false})", true, std::nullopt, false, ""},
      {R"({"active_chat_id":null,"voice_allowed":true,"notifications_enabled":false,"dialog_open":false})", true, std::nullopt, true, ""},
      {R"({"active_chat_id":"a b!","voice_allowed":true,"notifications_enabled":false,"dialog_open":false})", true, "a b!", true, ""},
      {R"([null,true,false,false])", true, std::nullopt, true, ""},
      {R"(["c2",false,true,false])", true, "c2", false, ""},
      {R"({"active_chat_id":"c","voice_allowed":true,"notifications_enabled":false,"dialog_open":false,"theme":"dark"})", false, {}, false, "unknown field `theme`"},
      {R"({"voice_allowed":true,"notifications_enabled":false})", false, {}, false, "missing field `dialog_open`"},
      {R"({"voice_allowed":1,"notifications_enabled":false,"dialog_open":false})", false, {}, false, "voice_allowed"},
      {R"({"voice_allowed":"true","notifications_enabled":false,"dialog_open":false})", false, {}, false, "voice_allowed"},
      {R"({"active_chat_id":5,"voice_allowed":true,"notifications_enabled":false,"dialog_open":false})", false, {}, false, "active_chat_id"},
      {R"([null,true,false])", false, {}, false, "4 elements"},
      {R"([null,true,false,false,false])", false, {}, false, "4 elements"},
      {R"([1,true,false,false])", false, {}, false, "active_chat_id"},
      {R"("context")", false, {}, false, "DesktopContext"},
      {R"(null)", false, {}, false, "DesktopContext"},
  };
  for (const auto& c : cases) {
    // All cases share one test, so every failure is tagged with the JSON input that caused it.
    SCOPED_TRACE(c.json);
    const auto context = read_desktop_context(boost::json::parse(c.json));
    // ASSERT ends this case on a mismatch, so the lines below never dereference a refused result
    // or read error() from an accepted one. The streamed text shows why an input expected to pass
    // was refused.
    ASSERT_EQ(context.has_value(), c.accepted) << (context ? "" : context.error());
    if (c.accepted) {
      EXPECT_EQ(context->active_chat_id, c.chat);
      EXPECT_EQ(context->voice_allowed, c.voice);
    } else {
      // A substring search, not equality: both the three- and the five-element arrays only need to
      // mention "4 elements".
      EXPECT_NE(context.error().find(c.message_part), std::string::npos) << context.error();
    }
  }
}

}  // namespace
}  // namespace kivra::integrations
