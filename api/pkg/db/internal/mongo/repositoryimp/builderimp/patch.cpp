#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/patch.h"

#include <bson/bson.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

#include "api/pkg/db/repository/builder/operators.h"
#include "api/pkg/mongo/bson/time.h"
#include "api/pkg/mongo/bson/utf8.h"

namespace tagstore::builderimp {
namespace {

// Every patch stamps this field with the instant it is built.
constexpr std::string_view kUpdatedAtKey = "updatedAt";

int KeyLength(std::string_view key) { return static_cast<int>(key.size()); }

// Whether an update that changes `a` and `b` changes one field twice: the same path, or one
// path below the other ("a" and "a.b", but not "a" and "ab").
bool Overlap(std::string_view a, std::string_view b) {
  const std::string_view shorter = a.size() <= b.size() ? a : b;
  const std::string_view longer = a.size() <= b.size() ? b : a;
  return longer.substr(0, shorter.size()) == shorter &&
         (longer.size() == shorter.size() || longer[shorter.size()] == '.');
}

void AppendUpdatedAt(bson_t* set, const bson::Time& now) {
  bson::CheckWritten(
      bson_append_date_time(set, kUpdatedAtKey.data(), KeyLength(kUpdatedAtKey), now.UnixMillis()),
      "patch");
}

}  // namespace

patchBuilder& patchBuilder::Add(std::string_view op, const builder::Field& field, bson::Value value,
                                std::string_view renameTarget) {
  std::string path = field.Build();
  berrors::Error refused = bson::ValidKey(path);
  if (!refused) refused = bson::ValidValue(value, path);
  if (!refused) refused = CheckFree(op, path);
  // A rename changes its target as well.
  if (!refused && op == builder::kRename) {
    if (Overlap(path, renameTarget)) {
      refused = berrors::InvalidArgument("patch renames " + bson::Quoted(path) + " onto " +
                                         bson::Quoted(renameTarget) + ", a path that overlaps it");
    }
    if (!refused) refused = CheckFree(op, renameTarget);
  }
  if (refused) return Refuse(std::move(refused));
  // A patch holds a few changes: room for them at once rather than growing one at a time.
  if (changes_.empty()) changes_.reserve(4);
  changes_.push_back(Change{op, std::move(path), std::move(value)});
  return *this;
}

berrors::Error patchBuilder::CheckFree(std::string_view op, std::string_view path) const {
  if (Overlap(path, kUpdatedAtKey)) {
    return berrors::InvalidArgument("patch path " + bson::Quoted(path) + " of " + std::string(op) +
                                    " overlaps \"updatedAt\", which every patch sets itself");
  }
  const auto conflict = [&](std::string_view used, std::string_view by) {
    if (path == used) {
      return berrors::InvalidArgument("patch uses the path " + bson::Quoted(path) + " twice (" +
                                      std::string(by) + ", then " + std::string(op) + ")");
    }
    return berrors::InvalidArgument("patch path " + bson::Quoted(path) + " of " + std::string(op) +
                                    " overlaps " + bson::Quoted(used) + " of " + std::string(by));
  };
  // Every path recorded so far, and the target of every $rename: a patch holds a few, and
  // looking through them costs less than keeping a second list.
  for (const Change& c : changes_) {
    if (Overlap(path, c.path)) return conflict(c.path, c.op);
    if (c.op != builder::kRename) continue;
    const std::string* target = c.value.Visit([](const auto& v) -> const std::string* {
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) return &v;
      return nullptr;
    });
    if (target != nullptr && Overlap(path, *target)) return conflict(*target, c.op);
  }
  return {};
}

patchBuilder& patchBuilder::Refuse(berrors::Error err) {
  if (!err_) err_ = std::move(err);
  return *this;
}

bson::Document patchBuilder::Build() const {
  const bson::Time now = bson::Time::Now();
  bson::Document doc;
  bool stamped = false;
  // One document per operator, in the order of each operator's first use.
  for (auto first = changes_.begin(); first != changes_.end(); ++first) {
    const std::string_view op = first->op;
    const auto earlier = [op](const Change& c) { return c.op == op; };
    if (std::find_if(changes_.begin(), first, earlier) != first) continue;
    // Each operator's paths go into a document of their own, appended whole: a small patch
    // then stays in the document's own storage (an open child would move it to the heap).
    bson::Document paths;
    for (auto c = first; c != changes_.end(); ++c) {
      if (c->op != op) continue;
      // Every path and value was checked when it was recorded, "updatedAt" kept free.
      bson::CheckWritten(c->value.AppendChecked(paths.get(), c->path), "patch");
    }
    if (op == builder::kSet) {
      AppendUpdatedAt(paths.get(), now);
      stamped = true;
    }
    bson::CheckWritten(bson_append_document(doc.get(), op.data(), KeyLength(op), paths.get()),
                       "patch");
  }
  if (!stamped) {
    bson::Document set;
    AppendUpdatedAt(set.get(), now);
    bson::CheckWritten(
        bson_append_document(doc.get(), builder::kSet, KeyLength(builder::kSet), set.get()),
        "patch");
  }
  return doc;
}

patchBuilder& patchBuilder::AddToSet(const builder::Field& field, bson::Value value) {
  return Add(builder::kAddToSet, field, std::move(value));
}

patchBuilder& patchBuilder::Inc(const builder::Field& field, bson::Value value) {
  return Add(builder::kInc, field, std::move(value));
}

patchBuilder& patchBuilder::Pull(const builder::Field& field, bson::Value value) {
  return Add(builder::kPull, field, std::move(value));
}

patchBuilder& patchBuilder::Push(const builder::Field& field, bson::Value value) {
  return Add(builder::kPush, field, std::move(value));
}

patchBuilder& patchBuilder::Rename(const builder::Field& field, std::string newName) {
  // The new name is a path too, though BSON carries it as a string.
  if (berrors::Error refused = bson::ValidKey(newName)) return Refuse(std::move(refused));
  const std::string target = newName;
  return Add(builder::kRename, field, std::move(newName), target);
}

patchBuilder& patchBuilder::Set(const builder::Field& field, bson::Value value) {
  return Add(builder::kSet, field, std::move(value));
}

patchBuilder& patchBuilder::Unset(const builder::Field& field) {
  return Add(builder::kUnset, field, "");
}

patchBuilder NewPatchImp() { return patchBuilder(); }

}  // namespace tagstore::builderimp
