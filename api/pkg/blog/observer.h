// An in-memory sink for tests that must check what was logged.
//
//   auto obs = std::make_shared<blog::Observer>();
//   blog::Logger log(obs);
//   ... code under test logs through `log` ...
//   auto entries = obs->FilterMessage("Failed to create index");
//   ASSERT_EQ(entries.size(), 1);
//   EXPECT_EQ(blog::FindField(entries[0], "resource_type")->string_value(), "tags");
#ifndef API_PKG_BLOG_OBSERVER_H_
#define API_PKG_BLOG_OBSERVER_H_

#include <mutex>
#include <string_view>
#include <vector>

#include "api/pkg/blog/logger.h"

namespace tagstore::blog {

// Records every entry of `min_level` and above, in the order written. Thread-safe.
class Observer : public Sink {
 public:
  explicit Observer(Level min_level = Level::kDebug) : min_level_(min_level) {}

  [[nodiscard]] bool Enabled(Level level) const override { return level >= min_level_; }
  void Write(const Entry& entry) override;

  // A copy of the recorded entries.
  [[nodiscard]] std::vector<Entry> Entries() const;
  // The recorded entries whose message is exactly `message`.
  [[nodiscard]] std::vector<Entry> FilterMessage(std::string_view message) const;
  // Forgets every recorded entry.
  void Clear();

 private:
  const Level min_level_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

}  // namespace tagstore::blog

#endif  // API_PKG_BLOG_OBSERVER_H_
