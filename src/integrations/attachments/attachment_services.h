// What saving and opening attachments use besides the session: the platform seams of the file work, the
// desktop's default application, the user's folders, the blocking pool, and the hub's saved-attachment
// table and staged-view queue.
#pragma once

#include <filesystem>
#include <memory>

#include "base/async/runtime.h"
#include "integrations/attachments/attachment_file.h"
#include "integrations/attachments/saved_attachment_table.h"
#include "integrations/attachments/staged_view.h"
#include "platform/default_application.h"

namespace kivra::integrations {

// Set once at start-up; every member must outlive the commands that use it.
struct AttachmentServices {
  AttachmentFileServices files;
  std::shared_ptr<platform::DefaultApplication> opener;
  std::filesystem::path profile;           // the user's home; attachments are saved to its "Downloads"
  std::filesystem::path application_data;  // the program's data folder; copies are opened from its "attachment-views"
};

// The Downloads folder: the profile folder joined with "Downloads" (never a redirected download folder).
[[nodiscard]] inline std::filesystem::path downloads_folder(const AttachmentServices& services) {
  return services.profile.empty() ? std::filesystem::path() : services.profile / "Downloads";
}

// The folder of the staged copies opened: the program's data folder joined with "attachment-views".
[[nodiscard]] inline std::filesystem::path views_folder(const AttachmentServices& services) {
  return services.application_data.empty() ? std::filesystem::path() : services.application_data / "attachment-views";
}

// Where the commands find their state: the runtime whose blocking pool does the file work, and the
// hub's table and queue, which must outlive every command; and the services, shared with the blocking
// jobs, which keep them for as long as they run.
struct AttachmentHub {
  async::Runtime* runtime = nullptr;
  SavedAttachmentTable* table = nullptr;
  StagedViewQueue* views = nullptr;
  std::shared_ptr<const AttachmentServices> services;
};

}  // namespace kivra::integrations
