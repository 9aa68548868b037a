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

namespace builderimp {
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
  auto group = std::find_if(updates_.begin(), updates_.end(),
                            [op](const Operator& o) { return o.name == op; });
  if (group == updates_.end()) {
    updates_.push_back(Operator{std::string(op), {}});
    group = std::prev(updates_.end());
  }
  group->paths.push_back(bson::Element{std::move(path), std::move(value)});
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
  for (const Operator& o : updates_) {
    const bool isRename = o.name == builder::kRename;
    for (const bson::Element& e : o.paths) {
      if (Overlap(path, e.key)) return conflict(e.key, o.name);
      if (!isRename) continue;
      const std::string* target = e.value.Visit([](const auto& v) -> const std::string* {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) return &v;
        return nullptr;
      });
      if (target != nullptr && Overlap(path, *target)) return conflict(*target, o.name);
    }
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
  for (const Operator& op : updates_) {
    const bool isSet = op.name == builder::kSet;
    bson_t child;
    bson::CheckWritten(
        bson_append_document_begin(doc.get(), op.name.data(), KeyLength(op.name), &child), "patch");
    for (const bson::Element& e : op.paths) {
      // Every path and value was checked when it was recorded, "updatedAt" kept free.
      bson::CheckWritten(e.value.AppendTo(&child, e.key), "patch");
    }
    if (isSet) {
      AppendUpdatedAt(&child, now);
      stamped = true;
    }
    bson_append_document_end(doc.get(), &child);
  }
  if (!stamped) {
    bson_t set;
    bson::CheckWritten(
        bson_append_document_begin(doc.get(), builder::kSet, KeyLength(builder::kSet), &set),
        "patch");
    AppendUpdatedAt(&set, now);
    bson_append_document_end(doc.get(), &set);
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

}  // namespace builderimp
