/*
 * Keeps written entries in a vector behind one mutex, so a test can take copies while other
 * threads still log.
 */
#include "api/pkg/blog/observer.h"

namespace tagstore::blog {

void Observer::Write(const Entry& entry) {
  // The level test needs no lock because `min_level_` is const.
  if (!Enabled(entry.level)) return;
  std::lock_guard lock(mu_);
  entries_.push_back(entry);
}

std::vector<Entry> Observer::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<Entry> Observer::FilterMessage(std::string_view message) const {
  std::vector<Entry> out;
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void Observer::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace tagstore::blog
