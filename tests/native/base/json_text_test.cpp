#include "base/json_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_parse.h"
#include "base/json_write.h"
#include "support/fakes/refusing_memory_mapper.h"

namespace kivra {
namespace {

constexpr std::string_view kTokenKeys[] = {"access_token", "refresh_token", "binary_upload_url"};

// What the value path gives for `input`: parsed, every object sorted, the token keys removed, written
// compact. Nothing when the text is refused.
std::optional<std::string> through_value(std::string_view input) {
  auto parsed = parse_json(input);
  if (!parsed) return std::nullopt;
  sort_keys_deep(*parsed);
  remove_keys_deep(*parsed, kTokenKeys);
  return serialize_compact(*parsed);
}

std::optional<std::string> through_text(std::string_view input, std::size_t piece) {
  JsonTextWriter writer(kTokenKeys);
  for (std::size_t at = 0; at < input.size(); at += piece) {
    if (!writer.write(input.substr(at, piece))) return std::nullopt;
  }
  auto text = writer.finish();
  if (!text) return std::nullopt;
  return std::string(text->view());
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// {"k39":0,...,"k00":0,"k39":1,...,"k00":1,...}: the keys "k<keys-1>" down to "k00", `rounds` times, each
// round with its number as the value. Every key is repeated, out of order, among more members than a
// sort of a few elements keeps in their order.
std::string keys_in_rounds(int keys, int rounds) {
  std::string text = "{";
  for (int round = 0; round < rounds; ++round) {
    for (int key = keys - 1; key >= 0; --key) {
      if (text.size() > 1) text += ',';
      text += "\"k" + std::string(key < 10 ? "0" : "") + std::to_string(key) + "\":" + std::to_string(round);
    }
  }
  return text + "}";
}

// What is left of keys_in_rounds: each key once, in ascending order, with the last round's value.
std::string last_round_of_keys(int keys, int rounds) {
  std::string text = "{";
  for (int key = 0; key < keys; ++key) {
    if (key > 0) text += ',';
    text += "\"k" + std::string(key < 10 ? "0" : "") + std::to_string(key) + "\":" + std::to_string(rounds - 1);
  }
  return text + "}";
}

// {"a":1,"a":2,...}: one key `times` times.
std::string one_key_repeated(int times) {
  std::string text = "{";
  for (int k = 1; k <= times; ++k) text += (k > 1 ? ",\"a\":" : "\"a\":") + std::to_string(k);
  return text + "}";
}

struct Case {
  std::string_view name;
  std::string input;
  std::optional<std::string> expected;  // the text written; nothing when refused
};

const Case kCases[] = {
    {"keys sorted at every depth", R"({"b":{"z":1,"a":[{"y":true,"x":null}]},"a":0})",
     R"({"a":0,"b":{"a":[{"x":null,"y":true}],"z":1}})"},
    {"token keys removed at any depth, inside arrays too",
     R"({"access_token":"t","items":[{"refresh_token":{"deep":[1,2]},"id":"c1"}],"binary_upload_url":"u","user":{"access_token":1}})",
     R"({"items":[{"id":"c1"}],"user":{}})"},
    {"a key differing from a token key only in case stays", R"({"Access_token":"t","access_token_x":1})",
     R"({"Access_token":"t","access_token_x":1})"},
    {"a token key written with escapes is still removed", R"({"access\u005ftoken":"t","a":1})", R"({"a":1})"},
    {"of a repeated key the last value, sorted", R"({"b":1,"a":2,"b":{"c":3}})", R"({"a":2,"b":{"c":3}})"},
    {"a repeated token key leaves nothing", R"({"refresh_token":1,"refresh_token":2})", "{}"},
    {"of every key repeated in a long object the last value", keys_in_rounds(40, 3), last_round_of_keys(40, 3)},
    {"of one key given forty times the last value", one_key_repeated(40), R"({"a":40})"},
    {"string escapes in the writer's form", R"(["\u0041\/\n\u001f\"\\","\ud83d\ude00","Привет"])",
     "[\"A/\\n\\u001f\\\"\\\\\",\"\xF0\x9F\x98\x80\",\"Привет\"]"},
    {"keys compared as bytes after unescaping", R"({"\u00e9":1,"z":2,"Z":3})", "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
    {"numbers in the writer's form", R"([1.0,-0,1e2,12345678901234567890,-9223372036854775808,1.01e+101,0.1,5e-324])",
     "[1.0,0,100.0,12345678901234567890,-9223372036854775808,1.01e+101,0.1,5e-324]"},
    {"white space around the value", " \n\t{ \"a\" : [ 1 , 2 ] }\r\n ", R"({"a":[1,2]})"},
    {"scalars alone", "\"x\"", "\"x\""},
    {"deepest nesting accepted", nested(512), nested(512)},
    {"nesting past the limit refused", nested(513), std::nullopt},
    {"nesting past the limit inside a removed member refused", R"({"access_token":)" + nested(512) + "}",
     std::nullopt},
    {"a number beyond a double refused", "[1e400]", std::nullopt},
    {"a number beyond a double refused inside a removed member", R"({"access_token":1e400})", std::nullopt},
    {"trailing comma refused", "[1,]", std::nullopt},
    {"comment refused", "[1]//", std::nullopt},
    {"second value refused", "{} {}", std::nullopt},
    {"lone surrogate refused", R"(["\ud800"])", std::nullopt},
    {"invalid UTF-8 refused", "[\"\xC3\x28\"]", std::nullopt},
    {"a 3-byte character followed by a 4-byte one", "[\"\xE3\x81\x94\xF0\x9F\x98\x80\"]",
     "[\"\xE3\x81\x94\xF0\x9F\x98\x80\"]"},
    {"a value followed by the start of a 3-byte character refused", "{}\xE3\x81", std::nullopt},
    {"a value followed by the start of a 4-byte character refused", "[1] \xF0\x9F\x98", std::nullopt},
    {"truncated text refused", R"({"a":[1,2)", std::nullopt},
    {"empty input refused", "", std::nullopt},
    {"white space alone refused", "  ", std::nullopt},
};

TEST(JsonTextWriter, WritesWhatTheValuePathWritesWhateverThePieces) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(through_value(c.input), c.expected) << "the value path disagrees with the table";
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64 * 1024}}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(through_text(c.input, piece), c.expected);
    }
  }
}

// A piece that ends inside a character, followed by a piece holding more of the same string than the
// parser reads at once (4 KiB): the text is written whole, whichever byte of a character of 2, 3 or 4
// bytes, or of a 3-byte character followed by a 4-byte one, the cut falls after.
TEST(JsonTextWriter, TakesACharacterCutBetweenTwoPiecesOfALongString) {
  for (const std::string_view character : {"\u0436", "\u3054", "\U0001F600", "\u3054\U0001F600"}) {
    std::string input = "[\"";
    while (input.size() < 3 * 4096) input += character;
    input += "\"]";
    for (std::size_t cut = 1; cut < character.size(); ++cut) {
      SCOPED_TRACE(std::to_string(character.size()) + " bytes, cut after " + std::to_string(cut));
      JsonTextWriter writer;
      ASSERT_TRUE(writer.write(std::string_view(input).substr(0, 2 + cut)));
      ASSERT_TRUE(writer.write(std::string_view(input).substr(2 + cut)));
      const auto text = writer.finish();
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(text->view(), input);
    }
  }
}

// A long list with keys out of order in every entry and around it, larger than the heap limit of the
// text, so that the rewritten objects and the grown mapping are exercised together.
TEST(JsonTextWriter, WritesALargeUnsortedListLikeTheValuePath) {
  std::string input = R"({"z_last":true,"items":[)";
  for (int k = 0; k < 4000; ++k) {
    if (k > 0) input += ',';
    input += R"({"title":"Беседа )" + std::to_string(k) + R"(","id":"c)" + std::to_string(k) +
             R"(","access_token":"secret","preview":{"text":"Привет, как дела?","at":)" + std::to_string(k) + "}}";
  }
  input += R"(],"a_first":null})";
  ASSERT_GT(input.size(), JsonText::kMappedFrom);
  EXPECT_EQ(through_text(input, 4096), through_value(input));
  EXPECT_EQ(through_text(input, input.size()), through_value(input));
}

// An object {"b":<inner>,"a":<n>} around `inner`, `depth` times: keys in descending order at every level,
// each level holding nearly all of the text below it.
std::string reversed_chain(std::size_t depth, std::string_view inner) {
  std::string text;
  for (std::size_t d = 1; d <= depth; ++d) text += R"({"b":)";
  text += inner;
  for (std::size_t d = 1; d <= depth; ++d) text += R"(,"a":)" + std::to_string(d) + "}";
  return text;
}

std::string repeated(std::string_view piece, std::size_t times, std::string_view separator) {
  std::string text;
  for (std::size_t k = 0; k < times; ++k) {
    if (k > 0) text += separator;
    text += piece;
  }
  return text;
}

// Objects out of order inside objects out of order, deeply: every shape of nesting the reordering has to
// get right, each compared with what the value path writes (parsed, sorted, token keys removed).
TEST(JsonTextWriter, OrdersNestedMembersLikeTheValuePath) {
  const std::string pad = "\"" + std::string(300, 'p') + "\"";
  const std::string chain = reversed_chain(40, pad);
  const std::string token_chain = [] {
    std::string inner = R"({"z":[3,2,1],"access_token":"t"})";
    for (int d = 0; d < 30; ++d) {
      inner = R"({"y":)" + inner + R"(,"refresh_token":{"x":)" + inner + R"(},"b":)" + std::to_string(d) + "}";
      if (inner.size() > 200000) break;
    }
    return inner;
  }();
  const std::string arrays = [&] {
    std::string inner = pad;
    for (int d = 0; d < 60; ++d) {
      inner = d % 2 == 0 ? R"({"d":[{"y":1,"x":2},)" + inner + R"(,{"b":{"d":0,"c":1},"a":[]}],"c":)" + std::to_string(d) + "}"
                         : "[" + inner + R"(,{"k":"v","j":null}])";
    }
    return inner;
  }();
  struct Case {
    std::string_view name;
    std::string input;
  };
  const Case cases[] = {
      {"keys reversed 40 levels deep", chain},
      {"keys reversed 500 levels deep", reversed_chain(500, "[]")},
      {"the deep chain inside a member whose repeated key drops it", R"({"b":)" + chain + R"(,"a":0,"b":{"y":2,"x":1}})"},
      {"the deep chain as the last of a repeated key", R"({"b":{"y":2,"x":1},"a":0,"b":)" + chain + "}"},
      {"token keys removed at every level of a deep chain", token_chain},
      {"arrays of objects out of order between the levels", arrays},
      {"an object in order holding a deep chain, inside one out of order",
       R"({"b":{"a":)" + chain + R"(,"c":)" + chain + R"(},"a":0})"},
      {"runs of members already in order among others", R"({"c":1,"d":)" + chain + R"(,"a":3,"b":4,"e":5,"f":6})"},
      {"chains side by side in an array", "[" + repeated(chain, 5, ",") + "]"},
      {"many small objects out of order", "[" + repeated(R"({"b":{"d":1,"c":2},"a":[{"f":1,"e":2}]})", 2000, ",") + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = through_value(c.input);
    ASSERT_TRUE(expected.has_value());
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(through_text(c.input, piece), expected);
    }
  }
}

// Putting members in order costs the writer a fixed number of copied bytes per byte of text, however
// deeply the objects out of order are nested: no level copies again what the levels inside it copied
// already, over and over.
TEST(JsonTextWriter, CopiesEachByteAFixedNumberOfTimesWhateverTheNesting) {
  const auto spread = [](std::size_t depth) {
    // Each level adds its own share of the text.
    const std::string share(2'000'000 / depth, 's');
    std::string text;
    for (std::size_t d = 1; d <= depth; ++d) text += R"({"z":)";
    text += "[]";
    for (std::size_t d = 1; d <= depth; ++d) text += R"(,"m":")" + share + R"(","a":)" + std::to_string(d) + "}";
    return text;
  };
  const auto through_arrays = [](std::size_t depth) {
    std::string text;
    for (std::size_t d = 1; d <= depth; ++d) text += R"({"b":[)";
    text += "\"" + std::string(2'000'000, 'x') + "\"";
    for (std::size_t d = 1; d <= depth; ++d) text += R"(],"a":)" + std::to_string(d) + "}";
    return text;
  };
  const std::string bulk = "\"" + std::string(2'000'000, 'x') + "\"";
  struct Case {
    std::string_view name;
    std::string input;
  };
  const Case cases[] = {
      {"the bulk innermost, 10 levels", reversed_chain(10, bulk)},
      {"the bulk innermost, 100 levels", reversed_chain(100, bulk)},
      {"the bulk innermost, 500 levels", reversed_chain(500, bulk)},
      {"the bulk spread over 500 levels", spread(500)},
      {"arrays between 250 levels", through_arrays(250)},
      {"small chains side by side", "[" + repeated(reversed_chain(500, R"("x")"), 200, ",") + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonTextWriter writer(kTokenKeys);
    ASSERT_TRUE(writer.write(c.input));
    const auto text = writer.finish();
    ASSERT_TRUE(text.has_value());
    EXPECT_LE(writer.reordered_bytes(), 9 * c.input.size())
        << writer.reordered_bytes() / c.input.size() << " bytes copied per byte";
  }
}

TEST(JsonText, KeepsItsTextWhenGrownPrefixedAndMoved) {
  JsonText text;
  const std::string piece(1000, 'x');
  for (int k = 0; k < 600; ++k) text.append(piece);  // past the heap limit: into a mapping
  text.prepend(std::string(JsonText::kFrontRoom + 10, '<'));
  text.append('>');
  JsonText moved = std::move(text);
  EXPECT_EQ(moved.size(), JsonText::kFrontRoom + 10 + 600000 + 1);
  EXPECT_EQ(moved.view().substr(0, JsonText::kFrontRoom + 11), std::string(JsonText::kFrontRoom + 10, '<') + "x");
  EXPECT_EQ(moved.view().back(), '>');
  EXPECT_TRUE(text.empty());
}

// Room the system refuses is reported, and the text stays as it was, usable once memory is had again:
// from nothing, from the heap into a first mapping, and a mapping that grows.
TEST(JsonText, RefusedRoomLeavesTheTextAsItWas) {
  struct Case {
    std::string_view name;
    std::size_t size;  // bytes of text before asking
  };
  const Case cases[] = {
      {"empty", 0},
      {"on the heap", 100},
      {"already mapped", JsonText::kMappedFrom + 1},
  };
  constexpr std::size_t kMore = std::size_t{4} << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) before[i] = static_cast<char>('a' + i % 26);
    test::RefusingMemoryMapper memory;
    JsonText text(before, memory);

    memory.refuse(1);
    EXPECT_FALSE(text.reserve_more(kMore));
    EXPECT_TRUE(text.view() == before);
    memory.refuse(1);
    EXPECT_EQ(text.extend(kMore), nullptr);
    EXPECT_TRUE(text.view() == before);

    char* const room = text.extend(kMore);
    ASSERT_NE(room, nullptr);
    std::memset(room, 'z', kMore);
    text.prepend("[");
    EXPECT_EQ(text.size(), c.size + kMore + 1);
    EXPECT_TRUE(text.view().substr(0, c.size + 1) == "[" + before);
    EXPECT_EQ(text.view().back(), 'z');
  }
}

}  // namespace
}  // namespace kivra
