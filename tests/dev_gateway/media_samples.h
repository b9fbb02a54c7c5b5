// Small real files made on the spot for the seed data: PNG images (photos and avatars), a one-page PDF
// and a WAV voice clip. Each is a valid file of its kind that an image viewer, a PDF reader or an audio
// player opens; nothing is read from disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivra::dev_gateway {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

// A landscape-like gradient picture, `width` × `height` pixels (at most 1024 × 1024).
[[nodiscard]] std::string sample_photo_png(int width, int height);
// A round avatar of `color` on a light background, 96 × 96 pixels.
[[nodiscard]] std::string avatar_png(Rgb color);
// A one-page PDF showing `title` (ASCII) in Helvetica.
[[nodiscard]] std::string sample_pdf(std::string_view title);
// A WAV clip, 16 kHz mono 16-bit, of a gentle rising tone lasting `millis`.
[[nodiscard]] std::string sample_voice_wav(int millis);

}  // namespace kivra::dev_gateway
