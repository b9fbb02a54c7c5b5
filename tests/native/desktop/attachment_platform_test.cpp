// The attachment file work on the real platform: the download mark as a real extended attribute, names
// from the system's random source, and the default application started through GIO.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/base64.h"
#include "integrations/attachments/save_to_downloads.h"
#include "integrations/attachments/staged_view.h"
#include "private_desktop.h"
#include "platform/linux/default_application.h"
#include "platform/linux/download_mark.h"
#include "platform/linux/random_source.h"

namespace kivra::integrations {
namespace {

namespace fs = std::filesystem;
using platform::linux_host::kOriginAttribute;

constexpr std::string_view kOrigin = "https://gateway.example:8443";
constexpr std::string_view kPdf = "%PDF-1.4\n% a real file\n%%EOF\n";

// Bundles the system file calls with the extended-attribute download mark and the system random
// source, so staging runs against the real file system.
AttachmentFileServices real_files() {
  return AttachmentFileServices{&platform::system_file_calls(), platform::linux_host::make_xattr_download_mark(),
                                platform::linux_host::make_system_random_source()};
}

std::optional<std::string> origin_attribute(const fs::path& path) {
  // getxattr answers -1 when the attribute is missing or longer than this 256-byte buffer, and
  // both give nullopt; otherwise the buffer is cut to the returned length.
  std::string value(256, '\0');
  const ssize_t size = ::getxattr(path.c_str(), std::string(kOriginAttribute).c_str(), value.data(), value.size());
  if (size < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(size));
  return value;
}

TEST(AttachmentPlatform, SavedFilesAndTheirCopiesCarryTheOriginAsAnExtendedAttribute) {
  const fs::path downloads = test::private_desktop().home / "Downloads";
  const auto saved = stage_and_save(downloads, "marked.pdf", byte_view(kPdf), kOrigin, {"realm", "usr_1", 1}, real_files());
  ASSERT_TRUE(saved) << code_text(saved.error());
  EXPECT_EQ(origin_attribute(saved->path), std::string(kOrigin));
  // A finished save leaves no .tmp entry beside the file.
  for (const auto& entry : fs::directory_iterator(downloads)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }

  const fs::path views = test::private_desktop().data_home / "attachment-views";
  // Opening stages a copy in its own folder under attachment-views, and that copy must carry the
  // mark too.
  auto view = stage_for_open(*saved, views, kOrigin, real_files());
  ASSERT_TRUE(view) << code_text(view.error());
  EXPECT_EQ(origin_attribute(view->path()), std::string(kOrigin));
  const std::string folder = view->folder().filename().string();
  EXPECT_TRUE(folder.starts_with("tovin-open-"));
  // The folder name is the 11-character prefix followed by six more characters.
  EXPECT_EQ(folder.size(), 17u);
}

TEST(AttachmentPlatform, TheDefaultApplicationReceivesTheExactPath) {
  // Spaces, Cyrillic and parentheses in the path check that the path reaches the application as
  // one unaltered argument.
  const fs::path folder = test::private_desktop().root / "a folder with spaces" / "Отчёты";
  fs::create_directories(folder);
  const fs::path file = folder / "квартал 1 (итог).pdf";
  std::ofstream(file, std::ios::binary) << kPdf;
  // A count of 0 with no wait reads the recorder's lines as they stand, counting opens made before
  // this test.
  const auto before = test::recorded_opens(0, 0).size();

  const auto opened = platform::linux_host::make_gio_default_application()->open(file);
  ASSERT_TRUE(opened) << opened.error().text;
  // The recorder prints each argument on its own line, so the newest line equals the path only if
  // it arrived whole.
  const auto recorded = test::recorded_opens(before + 1);
  ASSERT_EQ(recorded.size(), before + 1);
  EXPECT_EQ(recorded.back(), file.string());
}

}  // namespace
}  // namespace kivra::integrations
