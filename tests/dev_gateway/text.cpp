/*
 * Implements the gateway's text rules over raw bytes. Time stamps go between milliseconds since
 * 1970 and fixed-width UTC text; UTF-8 helpers count code points by skipping continuation bytes;
 * case folding lowers ASCII and the two-byte Cyrillic capitals; the e-mail and phone checks look
 * only at the shape of the text.
 */
#include "dev_gateway/text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/ascii.h"

namespace kivra::dev_gateway {

// Wall-clock milliseconds since 1970, truncated from the system clock's own unit.
Millis wall_clock_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::string format_time(Millis at) {
  // Floors toward negative infinity so the millisecond part stays 0..999: at = -1 gives seconds -1
  // and millis 999, the last millisecond of 1969.
  const Millis seconds = at >= 0 ? at / 1000 : (at - 999) / 1000;
  const auto millis = static_cast<int>(at - seconds * 1000);
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[96];  // room for any int the format could print
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
  return text;
}

namespace {

// Reads `count` ASCII digits at `at` as a number; nothing when the text is too short or any byte
// is not a digit.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<Millis> parse_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.mmm]Z
  if (text.size() != 20 && text.size() != 24) return std::nullopt;
  // Only positions are checked here; each digit field is validated below, so a 20-byte text ends
  // right after the seconds and a 24-byte text carries ".mmm".
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text.back() != 'Z') {
    return std::nullopt;
  }
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  std::optional<int> millis = 0;
  if (text.size() == 24) {
    if (text[19] != '.') return std::nullopt;
    millis = digits(text, 20, 3);
  }
  if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
  // Day 31 passes this range check in any month; the calendar check below refuses dates such as
  // February 30.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  // Days since 1970 are widened to 64 bits before scaling: "1970-01-02T00:00:00Z" gives ((1 * 24)
  // * 60) * 60 000 = 86 400 000.
  return ((static_cast<Millis>(days) * 24 + *hour) * 60 + *minute) * 60'000 + *second * 1000 + *millis;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text of only blanks trims to an empty view.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::size_t characters(std::string_view text) {
  // Counts every byte that is not a continuation byte (10xxxxxx), so "Привет" is 12 bytes and 6
  // characters.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Cuts just before the lead byte of character `count` + 1, so a multi-byte character is never
// split: "Привет" with count 2 gives its first 4 bytes, count 0 gives empty, and a count at or
// past the length returns the whole text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  return lower;
}

std::string fold_for_search(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 'A' && byte <= 'Z') {
      folded += static_cast<char>(byte - 'A' + 'a');
      continue;
    }
    // A D0 or D1 lead byte with a following byte is handled as one two-byte character; the extra
    // ++i keeps its second byte from being read as a lead byte. A D0 or D1 at the very end is
    // copied as is.
    if ((byte == 0xD0 || byte == 0xD1) && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // U+0410..U+042F (А..Я) are D0 90..D0 AF; а..п are D0 B0..D0 BF, р..я are D1 80..D1 8F.
      if (byte == 0xD0 && next >= 0x90 && next <= 0x9F) {
        folded += '\xD0';
        folded += static_cast<char>(next + 0x20);
      } else if (byte == 0xD0 && next >= 0xA0 && next <= 0xAF) {
        folded += '\xD1';
        folded += static_cast<char>(next - 0x20);
      } else if ((byte == 0xD0 && next == 0x81) || (byte == 0xD1 && next == 0x91)) {
        folded += "\xD0\xB5";  // Ё and ё compare as е
      } else {
        folded += static_cast<char>(byte);
        folded += static_cast<char>(next);
      }
      ++i;
      continue;
    }
    folded += static_cast<char>(byte);
  }
  return folded;
}

bool valid_email(std::string_view email) {
  if (email.empty() || email.size() > 254 || has_control(email)) return false;
  if (email.find(' ') != std::string_view::npos) return false;
  const auto at = email.find('@');
  if (at == 0 || at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return false;
  const auto domain = email.substr(at + 1);
  return domain.size() >= 3 && domain.find('.') != std::string_view::npos && domain.front() != '.' &&
         domain.back() != '.';
}

std::optional<std::string> canonical_phone(std::string_view text) {
  text = trim(text);
  std::string canonical;
  std::size_t at = 0;
  if (!text.empty() && text.front() == '+') {
    canonical += '+';
    at = 1;
  }
  // The 7..20 bound counts every character after the "+", separators included; the digit count is
  // checked separately below.
  if (text.size() - at < 7 || text.size() - at > 20) return std::nullopt;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c >= '0' && c <= '9') {
      canonical += c;
    } else if (c != ' ' && c != '(' && c != ')' && c != '-') {
      return std::nullopt;
    }
  }
  // "(12) 34" passes the length check with 7 characters but has 4 digits, so it is refused; "+7
  // (912) 345-67-89" gives "+79123456789".
  const auto digit_count = canonical.size() - (canonical.starts_with('+') ? 1 : 0);
  if (digit_count < 7) return std::nullopt;
  return canonical;
}

}  // namespace kivra::dev_gateway
