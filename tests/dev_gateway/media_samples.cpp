/*
 * Builds small media files in memory for the seed data: PNG pictures, a one-page PDF and a WAV
 * tone. For a PNG, make_png samples a pixel callback into filtered rows, wraps them in a zlib
 * stream of stored deflate blocks, and frames the IHDR, IDAT and IEND chunks with put_chunk and
 * its CRC. The PDF is assembled object by object while recording byte offsets for its
 * cross-reference table. The WAV is a fixed PCM header followed by synthesized samples. All
 * integers are written byte by byte in the order each format requires.
 */
#include "dev_gateway/media_samples.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace kivra::dev_gateway {

namespace {

void put_u32_be(std::string& out, std::uint32_t value) {
  // Big-endian, as PNG lengths, dimensions and CRCs require.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// Little-endian, as the deflate block headers and the WAV fields require.
void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint32_t crc32(std::string_view bytes) {
  // The table is built once, on the first call; after that each input byte costs one lookup.
  static const auto table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
    return entries;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char byte : bytes) crc = table[(crc ^ static_cast<std::uint8_t>(byte)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// The length counts only the data, but the CRC covers type and data together, hence the joined
// copy.
void put_chunk(std::string& png, std::string_view type, std::string_view data) {
  put_u32_be(png, static_cast<std::uint32_t>(data.size()));
  std::string typed(type);
  typed.append(data);
  png.append(typed);
  put_u32_be(png, crc32(typed));
}

// zlib data made of stored (uncompressed) deflate blocks: valid and simple.
std::string zlib_stored(std::string_view raw) {
  std::string out = "\x78\x01";
  std::size_t at = 0;
  // do-while, so an empty input still yields one final block of length zero. Each block holds at
  // most 65535 bytes and starts with a byte marking whether it is last, then its length and the
  // length's one's complement, both little-endian.
  do {
    const std::size_t size = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + size == raw.size();
    out += static_cast<char>(last ? 1 : 0);
    put_le(out, static_cast<std::uint32_t>(size), 2);
    put_le(out, static_cast<std::uint32_t>(~size & 0xFFFF), 2);
    out.append(raw.substr(at, size));
    at += size;
  } while (at < raw.size());
  // Adler-32 of the uncompressed bytes, written big-endian as the zlib trailer.
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const char byte : raw) {
    a = (a + static_cast<std::uint8_t>(byte)) % 65521;
    b = (b + a) % 65521;
  }
  put_u32_be(out, (b << 16) | a);
  return out;
}

std::string make_png(int width, int height, const std::function<Rgb(int, int)>& pixel) {
  std::string raw;
  // Each row is one filter byte plus 3 bytes per pixel. A 96 × 96 avatar gives 96 × 289 = 27744
  // bytes, which fits in one stored block.
  raw.reserve(static_cast<std::size_t>(height) * (1 + static_cast<std::size_t>(width) * 3));
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // filter: none
    for (int x = 0; x < width; ++x) {
      const Rgb color = pixel(x, y);
      raw += static_cast<char>(color.r);
      raw += static_cast<char>(color.g);
      raw += static_cast<char>(color.b);
    }
  }
  std::string header;
  put_u32_be(header, static_cast<std::uint32_t>(width));
  put_u32_be(header, static_cast<std::uint32_t>(height));
  header += "\x08\x02";      // 8 bits per sample, RGB
  header += std::string(3, '\0');  // deflate, adaptive filtering, no interlace
  std::string png = "\x89PNG\r\n\x1A\n";
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", zlib_stored(raw));
  put_chunk(png, "IEND", "");
  return png;
}

// share 0 gives `from` and share 1 gives `to`; the clamp keeps results inside 0–255 even for
// shares outside that range.
std::uint8_t mix(int from, int to, double share) {
  return static_cast<std::uint8_t>(std::clamp(from + (to - from) * share, 0.0, 255.0));
}

}  // namespace

std::string sample_photo_png(int width, int height) {
  // Out-of-range sizes are pulled in, e.g. 0 becomes 1 and 5000 becomes 1024.
  width = std::clamp(width, 1, 1024);
  height = std::clamp(height, 1, 1024);
  return make_png(width, height, [&](int x, int y) {
    // up is 0 at the top row and grows downward, so "up < hill" is the part above the hill line.
    const double up = static_cast<double>(y) / height;
    const double across = static_cast<double>(x) / width;
    // Sky above a hill line, a sun in the upper right.
    const double hill = 0.62 + 0.08 * std::sin(across * 6.28);
    // The distance is measured in fractions of each side. Pixels within 0.08 of the centre point
    // are drawn as the sun, and this test comes first so the sun covers the sky.
    const double sun = std::hypot(across - 0.78, up - 0.22);
    if (sun < 0.08) return Rgb{255, 214, 102};
    if (up < hill) return Rgb{mix(110, 190, up), mix(160, 220, up), mix(230, 245, up)};
    return Rgb{mix(70, 40, up), mix(150, 110, up), mix(70, 50, up)};
  });
}

std::string avatar_png(Rgb color) {
  constexpr int kSize = 96;
  return make_png(kSize, kSize, [&](int x, int y) {
    // The +0.5 measures from pixel centres. Pixels farther than 46 from the middle get the
    // background, which leaves a round face.
    const double distance = std::hypot(x - kSize / 2.0 + 0.5, y - kSize / 2.0 + 0.5);
    if (distance > kSize / 2.0 - 2) return Rgb{240, 242, 245};
    // The colour darkens toward the bottom: shade is 1.0 on row 0 and about 0.75 on row 95.
    const double shade = 1.0 - 0.25 * (static_cast<double>(y) / kSize);
    return Rgb{static_cast<std::uint8_t>(color.r * shade), static_cast<std::uint8_t>(color.g * shade),
               static_cast<std::uint8_t>(color.b * shade)};
  });
}

std::string sample_pdf(std::string_view title) {
  std::string safe;
  for (const char c : title) {
    // Backslash-escapes the characters that would end or break the PDF literal string.
    if (c == '(' || c == ')' || c == '\\') safe += '\\';
    safe += c;
  }
  const std::string content = "BT /F1 24 Tf 72 760 Td (" + safe + ") Tj ET\n";
  // Each object's number is its position plus one, and the "2 0 R", "3 0 R", "4 0 R" and "5 0 R"
  // references rely on this order.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is recorded before writing, because the cross-reference entry points at the start
    // of "N 0 obj".
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const auto offset : offsets) {
    char line[24];
    // Each entry is exactly 20 bytes: a ten-digit offset, a five-digit generation, "n" and a
    // two-byte line end.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  // Size counts the free entry 0 as well; startxref gives the byte offset of the "xref" keyword.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string sample_voice_wav(int millis) {
  constexpr std::uint32_t kRate = 16000;
  // For example, 1500 ms gives 24000 samples; millis below 1 is treated as 1, which gives 16
  // samples.
  const auto samples = static_cast<std::uint32_t>(std::max(1, millis) * static_cast<long>(kRate) / 1000);
  std::string wav = "RIFF";
  // The RIFF size counts the 36 header bytes after this field plus the sample data.
  put_le(wav, 36 + samples * 2, 4);
  wav += "WAVEfmt ";
  put_le(wav, 16, 4);
  put_le(wav, 1, 2);  // PCM
  put_le(wav, 1, 2);  // mono
  put_le(wav, kRate, 4);
  // Byte rate is 2 bytes per mono 16-bit sample times the rate; block align is 2.
  put_le(wav, kRate * 2, 4);
  put_le(wav, 2, 2);
  put_le(wav, 16, 2);
  wav += "data";
  put_le(wav, samples * 2, 4);
  double phase = 0;
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double progress = static_cast<double>(i) / samples;
    // The frequency rises linearly from 220 Hz toward 440 Hz. Accumulating the phase, rather than
    // computing it from i, keeps the wave free of jumps as the pitch changes.
    phase += 2 * 3.14159265358979 * (220 + 220 * progress) / kRate;
    // The envelope ramps up over the first 5% and down over the last 5% (progress × 20 reaches 1
    // at 0.05), so the clip starts and ends without a click.
    const double envelope = std::min({1.0, progress * 20, (1 - progress) * 20});
    const auto value = static_cast<std::int16_t>(std::sin(phase) * 9000 * envelope);
    put_le(wav, static_cast<std::uint16_t>(value), 2);
  }
  return wav;
}

}  // namespace kivra::dev_gateway
