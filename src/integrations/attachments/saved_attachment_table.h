// The table of saved attachments: which file each save id stands for. Save ids are
// "save_<session generation>_<n>", n drawn from one counter of the process (0, 1, 2, ...), so an id is
// never reused within a process and means nothing to another one. At most 128 entries; when a new save
// finds the table full, an entry of another session than the new save's goes first, else the oldest
// entry (by session generation, then by n, compared as numbers), so a file saved a moment ago can
// always be opened.
//
// Thread-safe: one short lock, held only to look up and copy an entry, or to evict and insert; never
// across a wait or a file operation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "integrations/attachments/save_to_downloads.h"

namespace kivra::integrations {

class SavedAttachmentTable {
 public:
  static constexpr std::size_t kLimit = 128;

  // The save id of save number `number` in session generation `generation`.
  [[nodiscard]] static std::string save_id(std::uint64_t generation, std::uint64_t number);

  // Draws the next save number.
  [[nodiscard]] std::uint64_t next_save_number() { return counter_.fetch_add(1); }

  // Records `entry` as save number `number` of its session and returns its save id, evicting one entry
  // first when the table is full.
  std::string insert(std::uint64_t number, SavedAttachment entry);

  // A copy of the entry of `save_id`, if the table holds it.
  [[nodiscard]] std::optional<SavedAttachment> find(std::string_view save_id) const;

  [[nodiscard]] std::size_t size() const;

 private:
  struct Slot {
    std::uint64_t number = 0;
    SavedAttachment entry;
  };

  std::atomic<std::uint64_t> counter_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Slot, std::less<>> entries_;  // guarded by mutex_
};

}  // namespace kivra::integrations
