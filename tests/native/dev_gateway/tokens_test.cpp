// Token rotation and revocation, and what the seed's files are: real images, clips and documents.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "dev_gateway/media_samples.h"
#include "fixture.h"
#include "support/fakes/temp_dir.h"

namespace kivra::dev_gateway {
namespace {

using namespace kivra::test;

class Tokens : public SeededGateway {
 protected:
  Answer refresh(const std::string& token) {
    return Client(gateway_).post("/v1/auth/refresh", R"({"refresh_token":)" + json_string(token) + "}");
  }
};

TEST_F(Tokens, ARefreshTokenWorksOnceAndItsReuseEndsTheSession) {
  const std::string first = demo_.refresh_token();
  const Answer rotated = refresh(first);
  ASSERT_EQ(rotated.status, 200u) << rotated.body;
  Client renewed(gateway_);
  renewed.set_token(rotated.text("access_token"));
  EXPECT_EQ(renewed.get("/v1/profile").status, 200u);
  EXPECT_EQ(demo_.get("/v1/profile").status, 200u) << "the older access token lives out its time";

  // The rotated token comes back: whoever holds it may have stolen it, so the whole session ends.
  EXPECT_EQ(refresh(first).error(), "invalid_token");
  EXPECT_EQ(renewed.get("/v1/profile").status, 401u);
  EXPECT_EQ(refresh(rotated.text("refresh_token")).status, 401u);
  EXPECT_EQ(maria_.get("/v1/profile").status, 200u) << "other sessions go on";
}

TEST_F(Tokens, AnAccessTokenIsNoRefreshTokenAndSignOutRevokes) {
  EXPECT_EQ(refresh(demo_.token()).error(), "invalid_token");
  EXPECT_EQ(Client(gateway_).post("/v1/auth/logout", R"({"refresh_token":)" + json_string(demo_.refresh_token()) + "}").status,
            204u);
  EXPECT_EQ(demo_.get("/v1/profile").status, 401u);
  EXPECT_EQ(refresh(demo_.refresh_token()).status, 401u);
}

// The answer of `command` (its standard output), or "" when it failed.
std::string output_of(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "";
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) text += buffer;
  return text;
}

TEST(SeedMedia, PicturesDecodeAndClipsAndDocumentsHoldTogether) {
  kivra::test::TempDir temp;
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(temp.path() / name, std::ios::binary) << bytes;
    return (temp.path() / name).string();
  };
  // ImageMagick reads the whole picture, so a wrong checksum or a short stream would fail here.
  const std::string photo = write("photo.png", sample_photo_png(480, 320));
  const std::string avatar = write("avatar.png", avatar_png({10, 20, 30}));
  EXPECT_EQ(output_of("convert '" + photo + "' -format %wx%h info: 2>&1"), "480x320");
  EXPECT_EQ(output_of("convert '" + avatar + "' -format %wx%h info: 2>&1"), "96x96");

  const std::string wav = sample_voice_wav(1500);
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.size(), 44u + 1500 * 16 * 2) << "1.5 s of 16 kHz, 16-bit mono";

  const std::string pdf = sample_pdf("Plan (draft)");
  const auto start = pdf.rfind("startxref\n");
  ASSERT_NE(start, std::string::npos);
  const auto xref = std::stoul(pdf.substr(start + 10));
  EXPECT_EQ(pdf.substr(xref, 4), "xref") << "the cross-reference table stands where the trailer says";
  EXPECT_NE(pdf.find("(Plan \\(draft\\))"), std::string::npos);
}

}  // namespace
}  // namespace kivra::dev_gateway
