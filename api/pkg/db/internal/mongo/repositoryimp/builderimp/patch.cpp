#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/patch.h"

#include <bson/bson.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "api/pkg/db/repository/builder/operators.h"
#include "api/pkg/mongo/bson/time.h"

namespace builderimp {
namespace {

// Every patch stamps this field with the instant it is built.
constexpr std::string_view kUpdatedAtKey = "updatedAt";

int KeyLength(std::string_view key) { return static_cast<int>(key.size()); }

void AppendUpdatedAt(bson_t* set, const bson::Time& now) {
  bson::CheckWritten(
      bson_append_date_time(set, kUpdatedAtKey.data(), KeyLength(kUpdatedAtKey), now.UnixMillis()),
      "patch");
}

}  // namespace

patchBuilder& patchBuilder::Add(std::string_view op, const builder::Field& field,
                                bson::Value value) {
  std::string path = field.Build();
  berrors::Error refused = bson::ValidKey(path);
  if (!refused) refused = bson::ValidValue(value);
  if (refused) return Refuse(std::move(refused));
  auto group = std::find_if(updates_.begin(), updates_.end(),
                            [op](const Operator& o) { return o.name == op; });
  if (group == updates_.end()) {
    updates_.push_back(Operator{std::string(op), {}});
    group = std::prev(updates_.end());
  }
  auto element = std::find_if(group->paths.begin(), group->paths.end(),
                              [&path](const bson::Element& e) { return e.key == path; });
  if (element == group->paths.end()) {
    group->paths.push_back(bson::Element{std::move(path), std::move(value)});
  } else {
    element->value = std::move(value);
  }
  return *this;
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
      // The builder's own stamp replaces a caller's "updatedAt".
      if (isSet && e.key == kUpdatedAtKey) continue;
      // Every path and value was checked when it was recorded.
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
  return Add(builder::kRename, field, std::move(newName));
}

patchBuilder& patchBuilder::Set(const builder::Field& field, bson::Value value) {
  return Add(builder::kSet, field, std::move(value));
}

patchBuilder& patchBuilder::Unset(const builder::Field& field) {
  return Add(builder::kUnset, field, "");
}

patchBuilder NewPatchImp() { return patchBuilder(); }

}  // namespace builderimp
