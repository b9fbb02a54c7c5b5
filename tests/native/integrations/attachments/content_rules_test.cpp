/*
 * Tests which file contents pass as an attachment, judging by the name's extension, the declared
 * content type and the leading bytes, and which start with a refused signature. The extension
 * cases pin one rule per extension. The signature cases show that a refused signature overrides
 * any extension's rule, but only when its whole length is present.
 */
#include "integrations/attachments/content_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/base64.h"

namespace kivra::integrations {
namespace {

using namespace std::string_literals;

// One expectation: the file name whose extension picks the rule, the declared content type, the
// content bytes, and whether the pair is accepted.
struct Case {
  std::string_view why;
  std::string_view name;
  std::string_view content_type;
  std::string bytes;
  bool accepted;
};

// Builds the NUL by concatenation, because a string literal with an embedded zero byte would end
// at that byte when turned into a string.
std::string with_nul(std::string_view before, std::string_view after) {
  return std::string(before) + '\0' + std::string(after);
}

TEST(AttachmentContent, HoldsEachExtensionToItsOwnRule) {
  // The cases expect extensions to be matched in any letter case. Audio and video extensions are
  // judged by the label, not the bytes: a lower-case "audio/" or "video/" prefix passes, even
  // across kinds (an mp3 labelled video). An empty, bare or capitalised label fails. Other
  // extensions are judged by their leading bytes, with the label ignored.
  const Case cases[] = {
      {"pdf", "a.pdf", "application/pdf", "%PDF-1.7\n", true},
      {"pdf in upper case", "a.PDF", "", "%PDF-", true},
      {"pdf without its magic", "a.pdf", "application/pdf", "%PDF1.7", false},
      {"pdf of four bytes", "a.pdf", "", "%PDF", false},
      {"text", "notes.txt", "text/plain", "Привет, мир\n", true},
      {"text empty after the gate", "notes.txt", "", "", true},
      {"text with invalid UTF-8", "notes.txt", "", "caf\xE9", false},
      {"text with a surrogate", "notes.txt", "", "\xED\xA0\x80", false},
      {"csv with a zero byte", "table.csv", "text/csv", with_nul("a,b", "c"), false},
      {"csv", "table.csv", "", "a,b\n1,2\n", true},
      {"docx", "a.docx", "", "PK\x03\x04rest", true},
      {"zip-based without the local header", "a.odt", "", "PK\x05\x06", false},
      {"png", "a.png", "image/png", "\x89PNG\r\n\x1A\n....", true},
      {"png cut short", "a.png", "image/png", "\x89PNG\r\n\x1A", false},
      {"jpeg", "a.jpeg", "", "\xFF\xD8\xFF\xE0", true},
      {"jpg of two bytes", "a.jpg", "", "\xFF\xD8", false},
      {"gif87a", "a.gif", "", "GIF87a", true},
      {"gif89a", "a.gif", "", "GIF89a...", true},
      {"gif88a", "a.gif", "", "GIF88a", false},
      {"webp", "a.webp", "", "RIFF\x10\x00\x00\x00WEBPVP8 "s, true},
      {"riff that is not webp", "a.webp", "", "RIFF\x10\x00\x00\x00WAVEfmt "s, false},
      {"webp of eleven bytes", "a.webp", "", "RIFF1234WEB", false},
      {"mp3 labelled audio", "clip.mp3", "audio/mpeg", "ID3 anything", true},
      {"mp3 labelled video", "clip.mp3", "video/mp4", "anything", true},
      {"webm labelled with only the prefix", "clip.webm", "video/", "x", true},
      {"mp4 labelled octet-stream", "clip.mp4", "application/octet-stream", "x", false},
      {"wav with upper-case label", "clip.wav", "Audio/wav", "RIFF", false},
      {"ogg with a short label", "clip.ogg", "audio", "OggS", false},
      {"ogg without a label", "clip.ogg", "", "OggS", false},
      {"extension outside the rules", "a.exe", "", "%PDF-", false},
      {"no extension", "pdf", "", "%PDF-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The extension, the label and the bytes are checked together in one call, so a wrong
    // expectation names the case through the trace.
    EXPECT_EQ(attachment_content_matches(c.name, c.content_type, byte_view(c.bytes)), c.accepted);
  }
}

// Text and mp4 with a proper label would otherwise accept nearly any bytes, so each refusal here
// can only come from the signature check.
TEST(AttachmentContent, RefusesProgramSignaturesBehindAnyExtension) {
  // The ELF entry is split into two literals with an explicit length of 5, so that the hex escape
  // stops before the following letter.
  const std::string_view signatures[] = {
      "#!/bin/sh\n",      "MZ\x90\x00",         std::string_view("\x7F" "ELF\x02", 5), "[Desktop Entry]\nExec=x",
      "\xFE\xED\xFA\xCE", "\xFE\xED\xFA\xCF",   "\xCE\xFA\xED\xFE",                     "\xCF\xFA\xED\xFE",
      "\xCA\xFE\xBA\xBE", "\xCA\xFE\xBA\xBF",   "\xBE\xBA\xFE\xCA",                     "\xBF\xBA\xFE\xCA",
  };
  for (const auto signature : signatures) {
    SCOPED_TRACE(::testing::PrintToString(std::string(signature)));
    EXPECT_TRUE(has_refused_signature(byte_view(signature)));
    EXPECT_FALSE(attachment_content_matches("notes.txt", "text/plain", byte_view(signature)));
    EXPECT_FALSE(attachment_content_matches("clip.mp4", "video/mp4", byte_view(signature)));
  }
}

// An mp4 labelled "video/mp4" accepts these bytes. The acceptance therefore shows that a partial
// signature refuses nothing.
TEST(AttachmentContent, LongSignaturesCountOnlyWhenWhole) {
  // Shorter than the signature it begins: the extension's rule decides alone.
  for (const std::string_view prefix : {std::string_view("\x7F" "EL", 3), std::string_view("[Desktop Entr"),
                                         std::string_view("\xCA\xFE\xBA")}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(prefix)));
    EXPECT_FALSE(has_refused_signature(byte_view(prefix)));
    EXPECT_TRUE(attachment_content_matches("clip.mp4", "video/mp4", byte_view(prefix)));
  }
  // Two-byte signatures need both bytes; one byte is never refused by them.
  EXPECT_FALSE(has_refused_signature(byte_view("#")));
  // "M" begins a two-byte signature; alone it passes the text rule with an empty label.
  EXPECT_TRUE(attachment_content_matches("a.txt", "", byte_view("M")));
}

}  // namespace
}  // namespace kivra::integrations
