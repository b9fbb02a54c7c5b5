// Small text rules the development gateway applies to what it receives and writes: trimming, character
// counts of UTF-8 text, case folding for searches (ASCII and Cyrillic letters), e-mail and phone shapes,
// and the service's time stamps.
//
// Time stamps are RFC 3339 UTC text with milliseconds, "2026-05-04T10:00:00.123Z": fixed width, so their
// text order is their time order, which the page relies on when it sorts by them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivra::dev_gateway {

// Milliseconds since 1970-01-01 UTC.
using Millis = std::int64_t;

[[nodiscard]] Millis wall_clock_millis();

// "YYYY-MM-DDTHH:MM:SS.mmmZ".
[[nodiscard]] std::string format_time(Millis at);
// The time of a text in exactly that form (also accepted without the milliseconds), or nothing.
[[nodiscard]] std::optional<Millis> parse_time(std::string_view text);

// Without spaces, tabs, carriage returns and line feeds at either end.
[[nodiscard]] std::string_view trim(std::string_view text);

// Code points of valid UTF-8 text (every string the JSON parser hands over is valid).
[[nodiscard]] std::size_t characters(std::string_view text);
// The first `count` code points of valid UTF-8 text.
[[nodiscard]] std::string_view first_characters(std::string_view text, std::size_t count);

// A C0 control character or DEL anywhere.
[[nodiscard]] bool has_control(std::string_view text);

// ASCII letters lowered; every other byte kept.
[[nodiscard]] std::string lower_ascii(std::string_view text);
// ASCII and Cyrillic letters (А-Я, Ё) lowered, Ё folded into е: how searches compare names and text.
[[nodiscard]] std::string fold_for_search(std::string_view text);

// One "@" with text on both sides, a dot inside the domain, no spaces or control characters, at most
// 254 bytes.
[[nodiscard]] bool valid_email(std::string_view email);
// An optional "+" and then 7 to 20 digits, spaces, parentheses or hyphens with at least 7 digits: the
// digits (with the "+") are the phone number's canonical form, nothing when the text is not one.
[[nodiscard]] std::optional<std::string> canonical_phone(std::string_view text);

}  // namespace kivra::dev_gateway
