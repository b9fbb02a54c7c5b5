/*
 * Checks the JSON helpers together: parse_json's strict grammar, depth limit, number kinds and
 * duplicate keys; the scalar and RecordReader readers with their exact messages; and the writers.
 * serialize_compact writes keys in stored order, while serialize_sorted and sort_keys_deep order
 * keys byte-wise. remove_keys_deep drops named keys at any depth. Texts are parsed first and the
 * result then goes to a reader or writer, and several tests check that a written text parses back
 * to the same value.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kivra {
namespace {

namespace json = boost::json;

// nested_arrays(2) gives "[[]]", so the depth is the number of arrays.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// nested_objects(3) gives {"a":{"a":{"a":1}}}, each object holding the next one under "a".
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// When the text is refused, the failure is recorded and a null value is returned, so the test goes
// on and fails its later checks.
json::value parsed(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::value();
}

// ---- parser -------------------------------------------------------------------------------------

TEST(JsonParse, AcceptsOnlyStrictJsonWithinTheNestingLimit) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // Exactly 512 levels pass and 513 fail, for arrays and objects alike. Form feed, vertical tab,
  // comments, trailing commas, a byte-order mark and numbers outside the double range are refused.
  // In strings only bytes below 0x20 must be escaped, and invalid UTF-8 or unpaired surrogate
  // escapes are refused.
  const Case cases[] = {
      {"512 nested arrays", nested_arrays(512), true},
      {"513 nested arrays", nested_arrays(513), false},
      {"512 nested objects", nested_objects(512), true},
      {"513 nested objects", nested_objects(513), false},
      {"surrounding whitespace", " \t\r\n{\"a\":[1,2]} \n", true},
      {"form feed is not whitespace", "\f1", false},
      {"vertical tab is not whitespace", "1\v", false},
      {"empty text", "", false},
      {"whitespace only", "  ", false},
      {"trailing value", "{} {}", false},
      {"trailing garbage", "1 x", false},
      {"line comment", "// c\n1", false},
      {"block comment", "[1 /* c */]", false},
      {"trailing comma in array", "[1,]", false},
      {"trailing comma in object", "{\"a\":1,}", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"single quotes", "['a']", false},
      {"NaN", "NaN", false},
      {"leading zero", "01", false},
      {"plus sign", "+1", false},
      {"bare fraction", ".5", false},
      {"number beyond a double", "1e400", false},
      {"negative number beyond a double", "[-1e400]", false},
      {"raw control character in string", "\"a\tb\"", false},
      {"raw DEL and U+0085 in string", "\"\x7F\xC2\x85\"", true},
      {"escaped NUL", "\"a\\u0000b\"", true},
      {"overlong UTF-8", "\"\xC0\xAF\"", false},
      {"UTF-8 encoded surrogate", "\"\xED\xA0\x80\"", false},
      {"UTF-8 above U+10FFFF", "\"\xF4\x90\x80\x80\"", false},
      {"truncated UTF-8", "\"\xC3\"", false},
      {"invalid UTF-8 in key", "{\"\xFF\":1}", false},
      {"escaped surrogate pair", "\"\\ud83d\\ude00\"", true},
      {"lone leading surrogate escape", "\"\\ud800\"", false},
      {"lone trailing surrogate escape", "\"\\udc00\"", false},
      {"leading surrogate before a letter", "\"\\ud800\\u0041\"", false},
      {"unknown escape", "\"\\x41\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_json(c.text);
    EXPECT_EQ(result.has_value(), c.accepted);
    // A case that was wrongly accepted has already failed above; only a correct refusal has its
    // reason checked.
    if (!c.accepted && !result) {
      EXPECT_EQ(result.error(), JsonParseError::malformed);
    }
  }
}

TEST(JsonParse, KeepsTheWrittenKindOfNumbers) {
  struct Case {
    std::string_view text;
    json::kind kind;
  };
  // Whole numbers written with a fraction or exponent stay doubles. Integers past int64 max go to
  // uint64 up to 2^64-1, and beyond that, or below int64 min, they become doubles.
  constexpr Case cases[] = {
      {"0", json::kind::int64},
      {"-0", json::kind::int64},  // no integer -0 exists; it reads as 0
      {"-3", json::kind::int64},
      {"9223372036854775807", json::kind::int64},
      {"9223372036854775808", json::kind::uint64},
      {"18446744073709551615", json::kind::uint64},
      {"18446744073709551616", json::kind::double_},
      {"-9223372036854775809", json::kind::double_},
      {"1.0", json::kind::double_},
      {"1e3", json::kind::double_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text).kind(), c.kind);
  }
}

TEST(JsonParse, ReadsEachDecimalTextAsTheNearestDouble) {
  // Texts that a parser rounding in steps reads one unit in the last place off; written back, such a
  // value would no longer be the number the sender wrote.
  struct Case {
    std::string_view text;
    double nearest;
  };
  // 10100E0000097 equals 10100 × 10^97 = 1.01e+101; 1e-400 lies below the smallest subnormal and
  // reads as 0.0.
  const Case cases[] = {
      {"1.01e+101", 1.01e+101},
      {"10100E0000097", 1.01e+101},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"[0.1,-1.5e-310]", 0.1},
      {"1e-400", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json::value value = parsed(c.text);
    // Array cases compare only their first element; the second one, a subnormal, is covered by the
    // round trip below.
    const json::value& number = value.is_array() ? value.as_array()[0] : value;
    ASSERT_TRUE(number.is_double());
    EXPECT_EQ(number.as_double(), c.nearest);
    // Write, parse and write again must give identical text, so no double shifts on its way
    // through.
    EXPECT_EQ(serialize_compact(*parse_json(serialize_compact(value))), serialize_compact(value));
  }
  // The sign of an underflowed value is kept: -1e-400 reads as -0.0.
  EXPECT_TRUE(std::signbit(parsed("-1e-400").as_double()));
}

TEST(JsonParse, RepeatedKeysKeepTheLastValueOrAreRefused) {
  // In the default mode the later "a" wins but keeps the key's first position, so the output has a
  // before b.
  const auto kept = parse_json(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(serialize_compact(*kept), R"({"a":3,"b":2})");

  struct Case {
    std::string_view name;
    std::string_view text;
    bool refused;
  };
  // Refusal reaches every object, even one that a later duplicate of its parent key would have
  // replaced. Keys that differ in case, or that repeat only across different objects, are allowed.
  constexpr Case cases[] = {
      {"top level", R"({"sub":"a","sub":"b"})", true},
      {"same value twice", R"({"a":1,"a":1})", true},
      {"inside an array", R"([1,{"x":1,"y":2,"x":1}])", true},
      {"deep", R"({"a":{"b":{"c":{"d":1,"d":2}}}})", true},
      {"inside a value that a later duplicate replaces", R"({"a":{"x":1,"x":2},"a":3})", true},
      {"same key in sibling objects", R"([{"a":1},{"a":2}])", false},
      {"same key at two depths", R"({"a":{"a":{"a":1}}})", false},
      {"keys differing only in case", R"({"a":1,"A":2})", false},
      {"empty objects", R"({"a":{},"b":[{},{}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_json(c.text, JsonDuplicates::refuse);
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), JsonParseError::duplicate_key);
      // Each refused text is well-formed, so keep_last accepts it.
      EXPECT_TRUE(parse_json(c.text, JsonDuplicates::keep_last));
    } else {
      EXPECT_TRUE(result);
    }
  }
  // Malformed text stays malformed when duplicates are refused too.
  EXPECT_EQ(parse_json(nested_arrays(513), JsonDuplicates::refuse).error(), JsonParseError::malformed);
}

// ---- scalar readers -----------------------------------------------------------------------------

TEST(JsonReadU64, AcceptsOnlyNonNegativeIntegersWithin64Bits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> expected;
  };
  // -0 passes as integer 0. Whole doubles such as 1.0 and 1e3, values above 2^64-1, negatives,
  // strings, null, booleans and arrays are all refused.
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
      // All refusals share this expected-type phrase; the full messages below show how the first
      // part differs between a negative integer and a float.
      EXPECT_NE(result.error().find("expected an unsigned 64-bit integer"), std::string::npos) << result.error();
    }
  }
  EXPECT_EQ(read_u64(parsed("-1")).error(), "invalid value: a negative integer, expected an unsigned 64-bit integer");
  EXPECT_EQ(read_u64(parsed("1.0")).error(),
            "invalid type: a floating-point number, expected an unsigned 64-bit integer");
}

TEST(JsonReadIntegerRange, ChecksBothEndsAndRefusesDoubles) {
  // Both bounds are inclusive; 0 below the range gives a message naming both ends.
  EXPECT_EQ(read_u64_in(parsed("1"), 1, 120000), 1u);
  EXPECT_EQ(read_u64_in(parsed("120000"), 1, 120000), 120000u);
  EXPECT_EQ(read_u64_in(parsed("0"), 1, 120000).error(), "invalid value: 0, expected an integer from 1 to 120000");
  EXPECT_FALSE(read_u64_in(parsed("120001"), 1, 120000));

  EXPECT_EQ(read_i64_in(parsed("-3"), -10, 10), -3);
  EXPECT_FALSE(read_i64_in(parsed("-11"), -10, 10));
  // Taken as int64 bits this value is -1, inside -10..10, so the refusal shows that no wrap-around
  // happens.
  EXPECT_FALSE(read_i64_in(parsed("18446744073709551615"), -10, 10));
  EXPECT_EQ(read_i64_in(parsed("9223372036854775807"), 0, std::numeric_limits<std::int64_t>::max()),
            std::numeric_limits<std::int64_t>::max());
  // Type comes before range: 2.0 lies within range but is refused as a float.
  EXPECT_EQ(read_i64_in(parsed("2.0"), -10, 10).error(), "invalid type: a floating-point number, expected an integer");
}

TEST(JsonReadUnitVariant, AcceptsTheNameOrASingleKeyObjectWithNull) {
  constexpr std::array<std::string_view, 4> kActions = {"minimize", "toggle_maximize", "restore", "close"};
  struct Case {
    std::string_view text;
    std::optional<std::size_t> index;
    std::string_view message;  // the whole refusal
  };
  // A bare name or a single-key object with a null value selects the name's index, e.g. "restore"
  // is 2. Other key counts, non-null values, other JSON types and any case difference are refused,
  // and the list of names is given in order.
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
  // Absent and null both read as nullopt.
  std::optional<std::string> active_chat_id;
  bool voice_allowed = false;
  bool notifications_enabled = false;
  bool dialog_open = false;
  // Defaulted equality lets a whole read record be compared in one EXPECT_EQ.
  friend bool operator==(const Context&, const Context&) = default;
};

// In array form the elements are taken in this order.
constexpr std::array<std::string_view, 4> kContextFields = {"active_chat_id", "voice_allowed",
                                                            "notifications_enabled", "dialog_open"};

// Reads the fields in declared order and stops at the first error, which is the one returned.
JsonRead<Context> read_context(const json::value& value, RecordForms forms = RecordForms::object_or_array) {
  // "DesktopContext" appears in type and length messages, such as "invalid length 3, expected
  // struct DesktopContext with 4 elements".
  auto record = RecordReader::open(value, "DesktopContext", kContextFields, forms);
  if (!record) return std::unexpected(record.error());
  // Gives nullopt for an absent or null key and refuses other types with "expected a string or
  // null".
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
  // Key order in objects does not matter, but unknown keys are refused with the list of known
  // fields. Arrays must have exactly 4 elements, and a bad element is named by its field, so index
  // 2 is notifications_enabled. Errors inside a field carry a "field `name`: " prefix.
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
  // With object_only, an array that would otherwise read fine is refused as an invalid type.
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
  // optional_object takes an object or an absent key and refuses null; nullable_object also takes
  // null. An array fails both, and in array form index 0 is query and index 1 is body.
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
    // Opening succeeds in every case, so each failure comes from a field reader.
    const auto record = RecordReader::open(value, "Request", kFields);
    ASSERT_TRUE(record) << record.error();
    const auto query = record->optional_object("query");
    const auto body = record->nullable_object("body");
    ASSERT_EQ(query.has_value(), c.query_ok);
    ASSERT_EQ(body.has_value(), c.body_ok);
    if (query) {
      // On success a null result means no object was given.
      EXPECT_EQ(*query != nullptr, c.query_present);
    }
    if (body) {
      EXPECT_EQ(*body != nullptr, c.body_present);
    }
  }
}

TEST(JsonRecordReader, ReadsUnsignedFieldsWithTheFieldNamed) {
  constexpr std::array<std::string_view, 1> kFields = {"epoch"};
  // One-field record; the returned number does not depend on the local value after the lambda
  // ends.
  const auto read_epoch = [&](std::string_view text) -> JsonRead<std::uint64_t> {
    const json::value value = parsed(text);
    auto record = RecordReader::open(value, "Ready", kFields);
    if (!record) return std::unexpected(record.error());
    return record->required_u64("epoch");
  };
  // The full uint64 range is accepted in a field, up to 2^64-1.
  EXPECT_EQ(read_epoch(R"({"epoch":18446744073709551615})"), std::numeric_limits<std::uint64_t>::max());
  // Field errors are the scalar messages with the field name put in front.
  EXPECT_EQ(read_epoch(R"({"epoch":-1})").error(),
            "field `epoch`: invalid value: a negative integer, expected an unsigned 64-bit integer");
  EXPECT_EQ(read_epoch(R"({"epoch":1.0})").error(),
            "field `epoch`: invalid type: a floating-point number, expected an unsigned 64-bit integer");
  EXPECT_EQ(read_epoch(R"({})").error(), "missing field `epoch`");
}

TEST(JsonRecordReader, ReadsVariantFieldsWithTheFieldNamed) {
  constexpr std::array<std::string_view, 1> kFields = {"operation"};
  constexpr std::array<std::string_view, 2> kOperations = {"health", "login"};
  // Returns the index of the name in kOperations.
  const auto read_operation = [&](std::string_view text) -> JsonRead<std::size_t> {
    const json::value value = parsed(text);
    auto record = RecordReader::open(value, "Request", kFields);
    if (!record) return std::unexpected(record.error());
    return record->required_variant("operation", kOperations);
  };
  EXPECT_EQ(read_operation(R"({"operation":"login"})"), 1u);
  // A one-element array supplies the operation field, so ["health"] gives index 0.
  EXPECT_EQ(read_operation(R"(["health"])"), 0u);
  EXPECT_EQ(read_operation(R"({"operation":"Login"})").error(),
            "field `operation`: unknown variant `Login`, expected one of `health`, `login`");
  EXPECT_EQ(read_operation(R"({})").error(), "missing field `operation`");
}

// ---- writers ------------------------------------------------------------------------------------

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControlCharacters) {
  json::value value = json::string("q\" b\\ n\n t\t r\r b\b f\f \x01\x1F / \x7F \xC3\xA9 \xE2\x80\xA8");
  EXPECT_EQ(serialize_compact(value),
            "\"q\\\" b\\\\ n\\n t\\t r\\r b\\b f\\f \\u0001\\u001f / \x7F \xC3\xA9 \xE2\x80\xA8\"");
  value = json::string(std::string("a\0b", 3));
  EXPECT_EQ(serialize_compact(value), "\"a\\u0000b\"");
}

TEST(JsonWrite, WritesNumbersAsTheyAreHeld) {
  struct Case {
    json::value value;
    std::string_view text;
  };
  // Integers are written in full, including int64 min and uint64 max. A whole double keeps ".0" so
  // that it reads back as a double, -0.0 keeps its sign, and exponents are written with "e+".
  // Infinity, which JSON cannot express, is written as null.
  const Case cases[] = {
      {json::value(std::int64_t{-3}), "-3"},
      {json::value(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {json::value(std::int64_t{std::numeric_limits<std::int64_t>::min()}), "-9223372036854775808"},
      {json::value(1.5), "1.5"},
      {json::value(1.0), "1.0"},
      {json::value(-0.0), "-0.0"},
      {json::value(0.1), "0.1"},
      {json::value(1e300), "1e+300"},
      {json::value(std::numeric_limits<double>::infinity()), "null"},
      {json::value(true), "true"},
      {json::value(nullptr), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(serialize_compact(c.value), c.text);
  }
}

TEST(JsonWrite, WrittenTextReadsBackToTheSameValue) {
  // Each text mixes integers, uint64 max, doubles, escapes, empty containers and nested objects,
  // so every kind must survive the trip back.
  constexpr std::string_view kTexts[] = {
      R"({"b":[1,-2,18446744073709551615,1.5,1E-7,2.5e10,true,false,null],"a":{"z":"\u00e9\n","y":{}},"c":[]})",
      R"([[[]],{},"",0.30000000000000004,-1.7976931348623157e308])",
      "\"\\ud83d\\ude00 \\u0000\"",
  };
  for (const auto text : kTexts) {
    SCOPED_TRACE(text);
    const json::value value = parsed(text);
    // Both key orders must parse back equal to the value that was read in stored order.
    for (const auto order : {JsonKeyOrder::stored, JsonKeyOrder::sorted}) {
      std::string out;
      write_json(out, value, order);
      const auto again = parse_json(out);
      ASSERT_TRUE(again) << out;
      EXPECT_EQ(*again, value) << out;
    }
  }
}

TEST(JsonWrite, SortedOrderIsByteWiseAtEveryDepth) {
  const json::value value = parsed(
      R"({"b":1,"a":{"zz":1,"z":2,"Z":3,"\u00e9":4,"e":5},"ab":[{"y":1,"x":2},[{"d":0,"c":0}]],"B":null})");
  // Keys compare as raw bytes: uppercase before lowercase ("B" before "a", "Z" before "e"), a
  // prefix before its longer forms ("z" before "zz", "a" before "ab"), and é, whose first UTF-8
  // byte is above 0x7F, after all ASCII keys. Objects inside arrays and nested arrays are sorted
  // as well.
  EXPECT_EQ(serialize_sorted(value),
            R"({"B":null,"a":{"Z":3,"e":5,"z":2,"zz":1,"é":4},"ab":[{"x":2,"y":1},[{"c":0,"d":0}]],"b":1})");
  // The stored order is the order written in the text.
  EXPECT_EQ(serialize_compact(value),
            R"({"b":1,"a":{"zz":1,"z":2,"Z":3,"é":4,"e":5},"ab":[{"y":1,"x":2},[{"d":0,"c":0}]],"B":null})");
}

TEST(JsonWrite, RecordsKeepInsertionOrderAroundSortedGenericValues) {
  json::value event = parsed(R"({"type":"message","chat":{"id":"c1","b":[{"z":1,"a":2}]},"a":1})");
  // Only event is sorted, in place and at every depth; the message keys added afterwards keep
  // their insertion order.
  sort_keys_deep(event);
  json::object message;
  message["realm"] = "origin-x";
  message["kind"] = "event";
  message["epoch"] = 3;
  message["event"] = std::move(event);
  // serialize_compact writes stored order, so realm, kind, epoch and event stay as inserted while
  // the event's own keys come out sorted.
  EXPECT_EQ(serialize_compact(message),
            R"({"realm":"origin-x","kind":"event","epoch":3,"event":{"a":1,"chat":{"b":[{"a":2,"z":1}],"id":"c1"},"type":"message"}})");
}

TEST(JsonRemoveKeysDeep, RemovesKeysAtEveryDepthAndKeepsTheRestInOrder) {
  constexpr std::array<std::string_view, 3> kSecrets = {"access_token", "refresh_token", "binary_upload_url"};
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view expected;
  };
  // Keys must match exactly, case included. A removed key takes its whole value with it, nested
  // contents too, and strings equal to a key name are kept. An object that loses its only key
  // stays behind as {}, and the remaining keys keep their order.
  constexpr Case cases[] = {
      {"top level", R"({"z":1,"access_token":"t","a":2,"refresh_token":"r"})", R"({"z":1,"a":2})"},
      {"nested objects", R"({"user":{"id":"u","session":{"refresh_token":"r","sid":"s"}}})",
       R"({"user":{"id":"u","session":{"sid":"s"}}})"},
      {"objects inside arrays", R"([{"binary_upload_url":"u","n":1},[{"access_token":1}],2])", R"([{"n":1},[{}],2])"},
      {"the value of a removed key goes with it", R"({"access_token":{"refresh_token":"r","keep":1}})", "{}"},
      {"strings equal to a key stay", R"({"k":"access_token","l":["refresh_token"]})",
       R"({"k":"access_token","l":["refresh_token"]})"},
      {"keys differing in case stay", R"({"Access_Token":1})", R"({"Access_Token":1})"},
      {"scalars", R"("access_token")", R"("access_token")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::value value = parsed(c.text);
    // Works on the value in place; a scalar at the top level is left as it is.
    remove_keys_deep(value, kSecrets);
    EXPECT_EQ(serialize_compact(value), c.expected);
  }
}

TEST(JsonRemoveKeysDeep, ReachesTheDeepestLevelTheParserAllows) {
  std::string text;
  // 511 arrays around one object give 512 levels, the most the parser accepts, so the innermost
  // object sits at the deepest level a parsed value can have.
  for (int i = 0; i < 511; ++i) text += "[";
  text += R"({"access_token":1})";
  for (int i = 0; i < 511; ++i) text += "]";
  json::value value = parsed(text);
  remove_keys_deep(value, std::array<std::string_view, 1>{"access_token"});
  const std::string out = serialize_compact(value);
  EXPECT_EQ(out.find("access_token"), std::string::npos);
  // The emptied innermost object is still present, so "{}" appears in the output.
  EXPECT_NE(out.find("{}"), std::string::npos);
}

}  // namespace
}  // namespace kivra
