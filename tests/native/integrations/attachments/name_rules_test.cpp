/*
 * Tests the attachment name check and the extension allow-list. Names are held to a byte limit and
 * must have an allowed extension. They are refused for edge dots or Unicode spaces, separators,
 * controls, invalid UTF-8 and reserved device names. Near-miss device names are still accepted.
 */
#include "integrations/attachments/name_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kivra::integrations {
namespace {

// Builds a name of a chosen byte length from a multi-byte sequence. "\xD0\x96" is two bytes, so 78
// repeats plus ".pdf" make 160 bytes.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(AttachmentName, AcceptsPlainNamesWithAnAllowedExtension) {
  // 156 + 4 = 160 bytes, the longest accepted. The refused case uses 157 + 4 = 161.
  const std::string longest = std::string(156, 'a') + ".pdf";
  const std::string longest_cyrillic = repeated("\xD0\x96", 78) + ".pdf";
  // "com0", "CONSOLE", "LPT", "COM10" and "aux1" resemble device names but must pass. Only the
  // exact forms in the refused list fail.
  for (const std::string_view name : std::initializer_list<std::string_view>{
           longest_cyrillic, "report.pdf", "report.PDF", "Отчёт за март.docx", "a.b.c.txt", "com0.pdf", "CONSOLE.pdf", "LPT.pdf",
        "COM10.png", "aux1.txt", "x.WebM", "name with  spaces.csv", longest}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_safe_attachment_name(name));
  }
}

TEST(AttachmentName, RefusesUnsafeNames) {
  struct Case {
    std::string_view why;
    std::string name;
  };
  // The 79-repeat case is 79 × 2 + 4 = 162 bytes but only 83 characters, so the limit counts
  // bytes.
  const Case cases[] = {
      {"empty", ""},
      {"161 bytes", std::string(157, 'a') + ".pdf"},
      {"over 160 bytes though 83 characters", repeated("\xD0\x96", 79) + ".pdf"},
      {"no extension", "report"},
      {"only an extension", ".pdf"},
      {"leading dot", ".hidden.pdf"},
      {"dot dot", ".."},
      {"ends in a dot", "report."},
      {"leading space", " report.pdf"},
      {"trailing space", "report.pdf "},
      {"trailing no-break space", "report.pdf\xC2\xA0"},
      {"leading ideographic space", "\xE3\x80\x80report.pdf"},
      {"slash", "a/b.pdf"},
      {"backslash", "a\\b.pdf"},
      {"colon", "a:b.pdf"},
      {"question mark", "a?b.pdf"},
      {"star", "a*b.pdf"},
      {"angle bracket", "a<b.pdf"},
      {"quote", "a\"b.pdf"},
      {"pipe", "a|b.pdf"},
      {"NUL", std::string("a\0b.pdf", 7)},
      {"tab", "a\tb.pdf"},
      {"DEL", "a\x7F" "b.pdf"},
      {"C1 control", "a\xC2\x85" "b.pdf"},
      {"lone surrogate", "a\xED\xA0\x80.pdf"},
      {"invalid UTF-8", "a\xFF.pdf"},
      {"executable", "x.exe"},
      {"double extension ending in exe", "x.pdf.exe"},
      {"extension with trailing space inside", "x.pd f"},
      {"CON", "CON.pdf"},
      {"con lower case", "con.pdf"},
      {"NUL with two extensions", "nul.tar.zip"},
      {"Com1", "Com1.txt"},
      {"LPT9", "LPT9.zip"},
      {"CONIN$", "CONIN$.csv"},
      {"CONOUT$", "conout$.csv"},
      {"COM superscript one", "COM\xC2\xB9.png"},
      {"com superscript two", "com\xC2\xB2.txt"},
      {"lpt superscript three", "lpt\xC2\xB3.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(is_safe_attachment_name(c.name)) << c.name;
  }
}

// Exactly these twenty pass, in lower or upper case; nothing else listed does.
TEST(AttachmentName, AllowsExactlyTheTwentyExtensionsInAnyAsciiCase) {
  for (const std::string_view ext : {"pdf", "txt", "csv", "odt", "ods", "odp", "zip", "docx", "xlsx", "pptx", "png",
                                     "jpg", "jpeg", "gif", "webp", "mp4", "mp3", "ogg", "wav", "webm"}) {
    SCOPED_TRACE(ext);
    EXPECT_TRUE(is_allowed_attachment_extension(ext));
    std::string upper(ext);
    // Upper-cases ASCII letters by hand, so that no locale affects the test.
    for (auto& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    EXPECT_TRUE(is_allowed_attachment_extension(upper));
  }
  // "pdf " with a trailing space and "tar.gz" fail. A full-width spelling of pdf fails too, so
  // case folding covers only ASCII.
  for (const std::string_view ext : {"", "exe", "desktop", "sh", "html", "svg", "doc", "pdf ", "jpe", "tar.gz",
                                     "\xEF\xBD\x90\xEF\xBD\x84\xEF\xBD\x86" /* full-width pdf */}) {
    SCOPED_TRACE(ext);
    EXPECT_FALSE(is_allowed_attachment_extension(ext));
  }
}

}  // namespace
}  // namespace kivra::integrations
