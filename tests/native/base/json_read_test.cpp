/*
 * Checks the readers that turn a parsed boost::json value into a typed result or an error message.
 * read_u64 and the range readers handle integers, and read_unit_variant turns a name from a fixed
 * list into its index. RecordReader opens an object, or where allowed an array holding the fields
 * in declared order, and then hands out each field by name with per-type readers. Every failure is
 * checked against its full message text, so any change of wording breaks these tests.
 */
#include "base/json_parse.h"
#include "base/json_read.h"
#include "support/fakes/parsed_json.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kivra {
namespace {

namespace json = boost::json;

using test::parsed;

// ---- scalar readers -----------------------------------------------------------------------------

TEST(JsonReadU64, AcceptsOnlyNonNegativeIntegersWithin64Bits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> expected;
  };
  // -0 reads as the integer 0 and passes. 1.0 and 1e3 are whole numbers but parse as doubles, so
  // they are refused, and "1" in quotes is a string. 2^64 (18446744073709551616) parses as a
  // double and is refused too.
  constexpr Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"9223372036854775808", 9223372036854775808ULL},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1.5", std::nullopt},
      {"\"1\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = read_u64(parsed(c.text));
    if (c.expected) {
      EXPECT_EQ(result, *c.expected);
    } else {
      ASSERT_FALSE(result);
      // Every refusal ends with the same expected-type phrase; the two full messages below show
      // the part that depends on the kind: "invalid value" for a negative integer, "invalid type"
      // for a float.
      EXPECT_NE(result.error().find("expected an unsigned 64-bit integer"), std::string::npos) << result.error();
    }
  }
  EXPECT_EQ(read_u64(parsed("-1")).error(), "invalid value: a negative integer, expected an unsigned 64-bit integer");
  EXPECT_EQ(read_u64(parsed("1.0")).error(),
            "invalid type: a floating-point number, expected an unsigned 64-bit integer");
}

TEST(JsonReadIntegerRange, ChecksBothEndsAndRefusesDoubles) {
  // Both bounds are inclusive: 1 and 120000 pass, 0 and 120001 fail, and the message names both
  // ends of the range.
  EXPECT_EQ(read_u64_in(parsed("1"), 1, 120000), 1u);
  EXPECT_EQ(read_u64_in(parsed("120000"), 1, 120000), 120000u);
  EXPECT_EQ(read_u64_in(parsed("0"), 1, 120000).error(), "invalid value: 0, expected an integer from 1 to 120000");
  EXPECT_FALSE(read_u64_in(parsed("120001"), 1, 120000));

  EXPECT_EQ(read_i64_in(parsed("-3"), -10, 10), -3);
  EXPECT_FALSE(read_i64_in(parsed("-11"), -10, 10));
  // Read as int64 bits, 18446744073709551615 would be -1, which lies inside -10..10, so this
  // refusal shows that the value is not wrapped.
  EXPECT_FALSE(read_i64_in(parsed("18446744073709551615"), -10, 10));
  // The upper bound may be int64 max itself, and that value is returned.
  EXPECT_EQ(read_i64_in(parsed("9223372036854775807"), 0, std::numeric_limits<std::int64_t>::max()),
            std::numeric_limits<std::int64_t>::max());
  // Type is checked before range: 2.0 lies inside -10..10 but is refused as a floating-point
  // number.
  EXPECT_EQ(read_i64_in(parsed("2.0"), -10, 10).error(), "invalid type: a floating-point number, expected an integer");
}

TEST(JsonReadUnitVariant, AcceptsTheNameOrASingleKeyObjectWithNull) {
  constexpr std::array<std::string_view, 4> kActions = {"minimize", "toggle_maximize", "restore", "close"};
  struct Case {
    std::string_view text;
    std::optional<std::size_t> index;
    std::string_view message;  // the whole refusal
  };
  // The result is the name's index in kActions, so "restore" gives 2. The object form must have
  // exactly one key whose value is null. Names match case-sensitively, and each refusal lists
  // every allowed name in list order.
  const Case cases[] = {
      {R"("restore")", 2, ""},
      {R"({"close":null})", 3, ""},
      {R"("maximise")", std::nullopt,
       "unknown variant `maximise`, expected one of `minimize`, `toggle_maximize`, `restore`, `close`"},
      {R"("Close")", std::nullopt,
       "unknown variant `Close`, expected one of `minimize`, `toggle_maximize`, `restore`, `close`"},
      {R"({"close":true})", std::nullopt,
       "invalid value: variant `close` with a boolean, expected one of `minimize`, `toggle_maximize`, `restore`, "
       "`close` with null"},
      {R"({"close":null,"restore":null})", std::nullopt,
       "invalid value: an object with 2 keys, expected one of `minimize`, `toggle_maximize`, `restore`, `close`"},
      {R"({})", std::nullopt,
       "invalid value: an object with 0 keys, expected one of `minimize`, `toggle_maximize`, `restore`, `close`"},
      {R"({"shrink":null})", std::nullopt,
       "unknown variant `shrink`, expected one of `minimize`, `toggle_maximize`, `restore`, `close`"},
      {R"(3)", std::nullopt,
       "invalid type: an integer, expected one of `minimize`, `toggle_maximize`, `restore`, `close`"},
      {R"(null)", std::nullopt, "invalid type: null, expected one of `minimize`, `toggle_maximize`, `restore`, `close`"},
      {R"(["close"])", std::nullopt,
       "invalid type: an array, expected one of `minimize`, `toggle_maximize`, `restore`, `close`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = read_unit_variant(parsed(c.text), kActions);
    if (c.index) {
      EXPECT_EQ(result, *c.index);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
  }
}

// ---- record reader ------------------------------------------------------------------------------

// A four-field record read the way the page's desktop context is read: object or array form.
struct Context {
  // Absent and null both read as nullopt; the flags must always be present.
  std::optional<std::string> active_chat_id;
  bool voice_allowed = false;
  bool notifications_enabled = false;
  bool dialog_open = false;
  // Defaulted equality lets EXPECT_EQ compare a whole record that was read.
  friend bool operator==(const Context&, const Context&) = default;
};

// This order is the element order of the array form: element 0 is active_chat_id and element 2 is
// notifications_enabled.
constexpr std::array<std::string_view, 4> kContextFields = {"active_chat_id", "voice_allowed",
                                                            "notifications_enabled", "dialog_open"};

// Reads the four fields one after another and returns the first error met, so a record with two
// bad fields reports the earlier one in this order. The default forms accept both object and
// array.
JsonRead<Context> read_context(const json::value& value, RecordForms forms = RecordForms::object_or_array) {
  // "DesktopContext" is the name used in the type and length messages, e.g. "expected struct
  // DesktopContext with 4 elements".
  auto record = RecordReader::open(value, "DesktopContext", kContextFields, forms);
  if (!record) return std::unexpected(record.error());
  // nullable_string accepts a string, null or an absent key; a number is refused with "expected a
  // string or null".
  auto chat = record->nullable_string("active_chat_id");
  if (!chat) return std::unexpected(chat.error());
  auto voice = record->required_bool("voice_allowed");
  if (!voice) return std::unexpected(voice.error());
  auto notifications = record->required_bool("notifications_enabled");
  if (!notifications) return std::unexpected(notifications.error());
  auto dialog = record->required_bool("dialog_open");
  if (!dialog) return std::unexpected(dialog.error());
  return Context{*chat, *voice, *notifications, *dialog};
}

TEST(JsonRecordReader, ReadsObjectAndArrayFormsAndNamesWhatIsWrong) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::optional<Context> expected;
    std::string_view message;
  };
  // Object keys may come in any order, but an unknown key is refused with the list of known
  // fields. The array form must have exactly 4 elements, and a wrong element is reported under its
  // field name: index 2 is notifications_enabled. With voice_allowed missing, that first required
  // field read is the one named.
  const Case cases[] = {
      {"object, keys in any order",
       R"({"dialog_open":true,"active_chat_id":"c1","voice_allowed":true,"notifications_enabled":false})",
       Context{"c1", true, false, true}, ""},
      {"object without the optional chat",
       R"({"voice_allowed":false,"notifications_enabled":true,"dialog_open":false})", Context{std::nullopt, false, true, false},
       ""},
      {"object with a null chat",
       R"({"active_chat_id":null,"voice_allowed":false,"notifications_enabled":false,"dialog_open":false})",
       Context{}, ""},
      {"array form", R"([null,true,false,false])", Context{std::nullopt, true, false, false}, ""},
      {"array form with a chat", R"(["c2",false,false,true])", Context{"c2", false, false, true}, ""},
      {"unknown key",
       R"({"active_chat_id":null,"voice_allowed":true,"notifications_enabled":true,"dialog_open":true,"theme":"dark"})",
       std::nullopt,
       "unknown field `theme`, expected one of `active_chat_id`, `voice_allowed`, `notifications_enabled`, "
       "`dialog_open`"},
      {"missing flag", R"({"notifications_enabled":true,"dialog_open":true})", std::nullopt,
       "missing field `voice_allowed`"},
      {"flag as a string", R"({"voice_allowed":"true","notifications_enabled":true,"dialog_open":true})",
       std::nullopt, "field `voice_allowed`: invalid type: a string, expected a boolean"},
      {"flag as null", R"({"voice_allowed":null,"notifications_enabled":true,"dialog_open":true})", std::nullopt,
       "field `voice_allowed`: invalid type: null, expected a boolean"},
      {"chat as a number", R"({"active_chat_id":7,"voice_allowed":true,"notifications_enabled":true,"dialog_open":true})",
       std::nullopt, "field `active_chat_id`: invalid type: an integer, expected a string or null"},
      {"array of three", R"([null,true,false])", std::nullopt,
       "invalid length 3, expected struct DesktopContext with 4 elements"},
      {"array of five", R"([null,true,false,false,false])", std::nullopt,
       "invalid length 5, expected struct DesktopContext with 4 elements"},
      {"array with a wrong element", R"([null,true,0,false])", std::nullopt,
       "field `notifications_enabled`: invalid type: an integer, expected a boolean"},
      {"a string", R"("context")", std::nullopt, "invalid type: a string, expected struct DesktopContext"},
      {"null", R"(null)", std::nullopt, "invalid type: null, expected struct DesktopContext"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = read_context(parsed(c.text));
    if (c.expected) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.message);
    }
  }
}

TEST(JsonRecordReader, ObjectOnlyRecordsRefuseTheArrayForm) {
  // The same array that reads fine under object_or_array is refused as an invalid type when only
  // the object form is allowed.
  const auto result = read_context(parsed(R"([null,true,false,false])"), RecordForms::object_only);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid type: an array, expected struct DesktopContext");
}

TEST(JsonRecordReader, OptionalAndNullableDifferOnNull) {
  constexpr std::array<std::string_view, 2> kFields = {"query", "body"};
  struct Case {
    std::string_view text;
    bool query_ok;
    bool query_present;
    bool body_ok;
    bool body_present;
  };
  // optional_object accepts an object or an absent key and refuses null. nullable_object also
  // accepts null, and both refuse an array. In array form, index 0 is query and index 1 is body,
  // so [null,{}] fails only the query.
  constexpr Case cases[] = {
      {R"({})", true, false, true, false},
      {R"({"query":{},"body":{}})", true, true, true, true},
      {R"({"query":null,"body":null})", false, false, true, false},
      {R"({"query":[],"body":[]})", false, false, false, false},
      {R"([{},null])", true, true, true, false},
      {R"([null,{}])", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json::value value = parsed(c.text);
    const auto record = RecordReader::open(value, "Request", kFields);
    // Opening succeeds in every case, so each failure here comes from the field readers.
    ASSERT_TRUE(record) << record.error();
    const auto query = record->optional_object("query");
    const auto body = record->nullable_object("body");
    ASSERT_EQ(query.has_value(), c.query_ok);
    ASSERT_EQ(body.has_value(), c.body_ok);
    if (query) {
      // A null result after success means no object was given, whether the key was absent or, for
      // nullable_object, null.
      EXPECT_EQ(*query != nullptr, c.query_present);
    }
    if (body) {
      EXPECT_EQ(*body != nullptr, c.body_present);
    }
  }
}

TEST(JsonRecordReader, ReadsUnsignedFieldsWithTheFieldNamed) {
  constexpr std::array<std::string_view, 1> kFields = {"epoch"};
  // Builds a one-field record for each call; the result is a plain number, so it does not depend
  // on the local value after the lambda returns.
  const auto read_epoch = [&](std::string_view text) -> JsonRead<std::uint64_t> {
    const json::value value = parsed(text);
    auto record = RecordReader::open(value, "Ready", kFields);
    if (!record) return std::unexpected(record.error());
    return record->required_u64("epoch");
  };
  EXPECT_EQ(read_epoch(R"({"epoch":18446744073709551615})"), std::numeric_limits<std::uint64_t>::max());
  // A field error is the scalar reader's own message with "field `epoch`: " in front of it.
  EXPECT_EQ(read_epoch(R"({"epoch":-1})").error(),
            "field `epoch`: invalid value: a negative integer, expected an unsigned 64-bit integer");
  EXPECT_EQ(read_epoch(R"({"epoch":1.0})").error(),
            "field `epoch`: invalid type: a floating-point number, expected an unsigned 64-bit integer");
  EXPECT_EQ(read_epoch(R"({})").error(), "missing field `epoch`");
}

TEST(JsonRecordReader, ReadsVariantFieldsWithTheFieldNamed) {
  constexpr std::array<std::string_view, 1> kFields = {"operation"};
  constexpr std::array<std::string_view, 2> kOperations = {"health", "login"};
  const auto read_operation = [&](std::string_view text) -> JsonRead<std::size_t> {
    const json::value value = parsed(text);
    auto record = RecordReader::open(value, "Request", kFields);
    if (!record) return std::unexpected(record.error());
    // required_variant returns the index of the name in kOperations.
    return record->required_variant("operation", kOperations);
  };
  EXPECT_EQ(read_operation(R"({"operation":"login"})"), 1u);
  // In array form the single element is the operation field, so ["health"] gives index 0.
  EXPECT_EQ(read_operation(R"(["health"])"), 0u);
  // Matching is case-sensitive, and the refusal carries the field prefix followed by the variant
  // message.
  EXPECT_EQ(read_operation(R"({"operation":"Login"})").error(),
            "field `operation`: unknown variant `Login`, expected one of `health`, `login`");
  EXPECT_EQ(read_operation(R"({})").error(), "missing field `operation`");
}

}  // namespace
}  // namespace kivra
