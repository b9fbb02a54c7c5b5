// The upload state machine (begin → bytes → finalize), what makes an asset ready, processing or failed,
// and who may see it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dev_gateway/media_samples.h"
#include "fixture.h"

namespace kivra::dev_gateway {
namespace {

using namespace kivra::test;

// Every helper acts as the demo account except upload, which takes the client so that another
// account's access can be tried on the same upload.
class Uploads : public SeededGateway {
 protected:
  // Begins an upload of `size` bytes; answers its identifier.
  std::string begin(const std::string& kind, std::size_t size) {
    // Only kind and declared size are sent; EXPECT is used because gtest's fatal assertions need a
    // void function, so a refusal is recorded and the test goes on.
    const Answer begun = demo_.post("/v1/uploads", R"({"kind":")" + kind + R"(","declared_size_bytes":)" +
                                                       std::to_string(size) + "}");
    EXPECT_EQ(begun.status, 201u) << begun.body;
    return begun.text("upload_id");
  }
  Answer upload(Client& client, const std::string& id, const std::string& type, std::string bytes) {
    // Sends the raw bytes as a PUT with the given Content-Type header, unlike the JSON posts of
    // the other steps.
    return client.send("PUT", "/v1/uploads/" + id + "/binary", std::move(bytes), {{"Content-Type", type}});
  }
  Answer finalize(const std::string& id, std::size_t size, const std::string& type) {
    // The metadata is always 480 by 320, whatever the image is, which shows that the gateway
    // stores what finalize declares rather than what the bytes hold.
    return demo_.post("/v1/uploads/" + id + "/finalize", R"({"size_bytes":)" + std::to_string(size) +
                                                             R"(,"mime_type":")" + type +
                                                             R"(","metadata":{"width":480,"height":320}})");
  }
};

TEST_F(Uploads, BeginRefusesWhatCouldNeverBeStored) {
  struct Case {
    const char* name;
    const char* body;
    unsigned status;
    const char* error;
  };
  // 26214400 bytes is 25 MiB: exactly that is accepted with 201 and no error, and one byte more is
  // 413. Zero or a missing size is invalid_size, and a filename holding a path is refused before
  // any bytes exist.
  const Case cases[] = {
      {"unknown kind", R"({"kind":"sticker","declared_size_bytes":10})", 400, "invalid_kind"},
      {"no size", R"({"kind":"photo"})", 400, "invalid_size"},
      {"empty file", R"({"kind":"photo","declared_size_bytes":0})", 400, "invalid_size"},
      {"over 25 MiB", R"({"kind":"video","declared_size_bytes":26214401})", 413, "file_too_large"},
      {"a path for a name", R"({"kind":"file","filename":"../notes.txt","declared_size_bytes":10})", 400,
       "invalid_filename"},
      {"exactly 25 MiB", R"({"kind":"video","declared_size_bytes":26214400})", 201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = demo_.post("/v1/uploads", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Successful cases expect an empty error, so error() is checked on every answer.
    EXPECT_EQ(answer.error(), c.error);
  }
}

TEST_F(Uploads, GoPendingUploadedFinalizedInThatOrderOnly) {
  const std::string png = sample_photo_png(64, 48);
  // The upload is begun with the PNG's real size, which the byte and finalize steps then have to
  // match.
  const std::string id = begin("photo", png.size());
  struct Step {
    const char* name;
    std::function<Answer()> run;
    unsigned status;
    const char* error;
  };
  // Filled by the finalize step and read by the step after it and by the checks below, so the
  // table's order matters.
  std::string asset;
  // The steps run in order on one upload, and each refused step must leave its state unchanged.
  // Finalize needs the bytes first; the bytes must match the declared size and a photo type;
  // another account sees the upload as not found; a second byte upload is accepted with its type
  // matched regardless of case and parameters. Once finalized, only finalize itself is still
  // answered.
  const Step steps[] = {
      {"finalize before the bytes", [&] { return finalize(id, png.size(), "image/png"); }, 409, "upload_incomplete"},
      {"bytes of a type that is no photo", [&] { return upload(demo_, id, "text/plain", png); }, 415,
       "unsupported_media_type"},
      {"bytes of another size", [&] { return upload(demo_, id, "image/png", png + "x"); }, 400, "size_mismatch"},
      {"bytes from someone else", [&] { return upload(maria_, id, "image/png", png); }, 404, "upload_not_found"},
      {"bytes", [&] { return upload(demo_, id, "image/png", png); }, 200, ""},
      {"the bytes again", [&] { return upload(demo_, id, "IMAGE/PNG; q=1", png); }, 200, ""},
      {"finalize with another size", [&] { return finalize(id, png.size() - 1, "image/png"); }, 400, "size_mismatch"},
      {"finalize with another type", [&] { return finalize(id, png.size(), "image/jpeg"); }, 400, "mime_mismatch"},
      {"finalize",
       [&] {
         Answer answer = finalize(id, png.size(), "image/png");
         asset = answer.text("asset_id");
         EXPECT_EQ(answer.text("status"), "ready");
         return answer;
       },
       200, ""},
      {"finalize again",
       [&] {
         // A repeated finalize answers 200 with the same asset identifier rather than making a
         // second asset.
         Answer answer = finalize(id, png.size(), "image/png");
         EXPECT_EQ(answer.text("asset_id"), asset);
         return answer;
       },
       200, ""},
      {"bytes after finalizing", [&] { return upload(demo_, id, "image/png", png); }, 409, "upload_finalized"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const Answer answer = step.run();
    EXPECT_EQ(answer.status, step.status) << answer.body;
    EXPECT_EQ(answer.error(), step.error);
  }

  const Answer metadata = demo_.get("/v1/media/assets/" + asset);
  ASSERT_EQ(metadata.status, 200u) << metadata.body;
  EXPECT_EQ(metadata.text("kind"), "photo");
  // The size comes from the bytes, but width 480 comes from the finalize body, since the stored
  // image is only 64 by 48.
  EXPECT_EQ(metadata.at("size_bytes"), boost::json::value(png.size()));
  EXPECT_EQ(metadata.at("metadata").at("width"), boost::json::value(480));
  // A PNG photo's preview is its own bytes, served as image/png.
  const Answer preview = demo_.get("/v1/media/assets/" + asset + "/preview");
  EXPECT_EQ(preview.status, 200u);
  EXPECT_EQ(preview.content_type, "image/png");
  EXPECT_EQ(preview.body, png);
}

TEST_F(Uploads, AnAssetIsSeenByItsOwnerAndWhereAMessageCarriesIt) {
  const std::string pdf = sample_pdf("Plan");
  const std::string id = begin("file", pdf.size());
  ASSERT_EQ(upload(demo_, id, "application/pdf", pdf).status, 200u);
  const std::string asset = finalize(id, pdf.size(), "application/pdf").text("asset_id");
  const std::string in_direct = "?conversation_id=" + seed().direct_chat_id + "&purpose=message_attachment";
  // Until a message carries it, the asset stays hidden from the other member, even when the
  // request names the chat and the attachment purpose.
  EXPECT_EQ(maria_.get("/v1/media/assets/" + asset).status, 404u);
  EXPECT_EQ(maria_.get("/v1/media/assets/" + asset + in_direct).status, 404u) << "not attached there yet";
  EXPECT_EQ(demo_.post("/v1/chats/" + seed().direct_chat_id + "/messages",
                       R"({"attachments":[{"media_id":")" + asset + R"(","kind":"file"}]})")
                .status,
            201u);
  // Once the message is sent, naming the chat and purpose lets the other member fetch the exact
  // bytes. A PDF has no preview, the avatar purpose does not match an attachment, and a secret
  // chat is refused with its own error.
  const Answer fetched = maria_.get("/v1/media/assets/" + asset + "/binary" + in_direct);
  EXPECT_EQ(fetched.status, 200u);
  EXPECT_EQ(fetched.body, pdf);
  EXPECT_EQ(maria_.get("/v1/media/assets/" + asset + "/preview" + in_direct).error(), "preview_unavailable");
  EXPECT_EQ(maria_.get("/v1/media/assets/" + asset + "?conversation_id=" + seed().direct_chat_id + "&purpose=avatar")
                .error(),
            "invalid_purpose");
  EXPECT_EQ(maria_.get("/v1/media/assets/" + asset + "?conversation_id=" + seed().secret_chat_id).error(),
            "secret_chat_unavailable");
}

TEST_F(Uploads, VideosProcessForAWhileAndBrokenPhotosFail) {
  // The length 12 is passed because the header holds zero bytes, where the const char* constructor
  // would stop; 100 filler bytes follow.
  const std::string video = std::string("\x00\x00\x00\x18" "ftypmp42", 12) + std::string(100, 'v');
  const std::string id = begin("video", video.size());
  ASSERT_EQ(upload(demo_, id, "video/mp4", video).status, 200u);
  const Answer finalized = finalize(id, video.size(), "video/mp4");
  // A video finalizes as processing rather than ready, so neither its bytes nor an attachment are
  // available until the test clock moves.
  EXPECT_EQ(finalized.text("status"), "processing");
  const std::string asset = finalized.text("asset_id");
  const std::string send = "/v1/chats/" + seed().direct_chat_id + "/messages";
  const std::string attach = R"({"attachments":[{"media_id":")" + asset + R"(","kind":"video"}]})";
  EXPECT_EQ(demo_.get("/v1/media/assets/" + asset + "/binary").error(), "asset_not_ready");
  EXPECT_EQ(demo_.post(send, attach).error(), "asset_not_ready");
  // Advancing the test clock by one second is enough for the asset to turn ready.
  advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(demo_.get("/v1/media/assets/" + asset).text("status"), "ready");
  EXPECT_EQ(demo_.post(send, attach).status, 201u);

  const std::string not_a_picture = "plain text pretending";
  const std::string broken = begin("photo", not_a_picture.size());
  // The byte step accepts text labelled image/png; only finalize looks at the content, and it
  // marks the asset failed.
  ASSERT_EQ(upload(demo_, broken, "image/png", not_a_picture).status, 200u);
  const Answer failed = finalize(broken, not_a_picture.size(), "image/png");
  EXPECT_EQ(failed.text("status"), "failed");
  const std::string failed_asset = failed.text("asset_id");
  // A failed asset answers asset_failed for its preview and cannot be attached, which gives
  // invalid_attachment rather than asset_not_ready.
  EXPECT_EQ(demo_.get("/v1/media/assets/" + failed_asset + "/preview").error(), "asset_failed");
  EXPECT_EQ(demo_.post(send, R"({"attachments":[{"media_id":")" + failed_asset + R"(","kind":"photo"}]})").error(),
            "invalid_attachment");
}

}  // namespace
}  // namespace kivra::dev_gateway
