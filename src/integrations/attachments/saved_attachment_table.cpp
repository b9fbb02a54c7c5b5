/*
 * Maps each save id to the save number and saved file of one save; insert evicts one entry first
 * when the table is full, and find hands out copies, so no entry is used outside the lock.
 */
#include "integrations/attachments/saved_attachment_table.h"

#include <tuple>
#include <utility>

namespace kivra::integrations {

std::string SavedAttachmentTable::save_id(std::uint64_t generation, std::uint64_t number) {
  return "save_" + std::to_string(generation) + "_" + std::to_string(number);
}

std::string SavedAttachmentTable::insert(std::uint64_t number, SavedAttachment entry) {
  std::string id = save_id(entry.scope.generation, number);
  // Refers into entry, so it must be read before entry is moved into the table.
  const auto& scope = entry.scope;
  std::lock_guard lock(mutex_);
  // An id already present is replaced in place, so nothing is evicted for it.
  if (entries_.size() >= kLimit && !entries_.contains(id)) {
    // Smallest key first: entries of the new save's own session last, then by age.
    const auto eviction_key = [&scope](const Slot& slot) {
      const bool same_session = slot.entry.scope.realm == scope.realm && slot.entry.scope.generation == scope.generation;
      return std::tuple(same_session, slot.entry.scope.generation, slot.number);
    };
    auto victim = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // Tuples compare false before true: (false, 9, 3) is evicted before (true, 1, 0); within a
      // group, lower generation, then lower number, goes first.
      if (eviction_key(it->second) < eviction_key(victim->second)) victim = it;
    }
    entries_.erase(victim);
  }
  entries_.insert_or_assign(id, Slot{number, std::move(entry)});
  return id;
}

std::optional<SavedAttachment> SavedAttachmentTable::find(std::string_view save_id) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(save_id);
  if (found == entries_.end()) return std::nullopt;
  return found->second.entry;
}

std::size_t SavedAttachmentTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kivra::integrations
