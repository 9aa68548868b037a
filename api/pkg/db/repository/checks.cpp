#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/pkg/db/repository/repository.h"
#include "api/pkg/mongo/bson/utf8.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/limits.h"

namespace tagstore::repository {
namespace {

// The dotted path of the element that takes up most of `doc`: the largest element, and
// within it the largest of its own while that one holds most of it (so a patch names
// "$set.description", while an array of many small texts is named as a whole).
std::string LargestField(const bson_t* doc) {
  std::string path;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return path;
  while (true) {
    std::uint32_t best_size = 0;
    bson_iter_t best{};
    bool found = false;
    while (bson_iter_next(&it)) {
      const std::uint32_t size = it.next_off - it.off;
      if (size > best_size) {
        best_size = size;
        best = it;
        found = true;
      }
    }
    if (!found) return path;
    if (!path.empty()) path += '.';
    path.append(bson_iter_key(&best), bson_iter_key_len(&best));
    bson_iter_t child;
    if (!(BSON_ITER_HOLDS_DOCUMENT(&best) || BSON_ITER_HOLDS_ARRAY(&best)) ||
        !bson_iter_recurse(&best, &child)) {
      return path;
    }
    // Descend only into a child element that holds more than half of this one.
    bson_iter_t probe = child;
    bool dominant = false;
    while (bson_iter_next(&probe)) {
      if (probe.next_off - probe.off > best_size / 2) dominant = true;
    }
    if (!dominant) return path;
    it = child;
  }
}

// ErrInvalidArg for a document that the server would not take whole: `what` names it
// ("tags document", "update document"), the text its size and its largest field.
berrors::Error CheckSize(const bson::Document& doc, std::string_view what) {
  const std::size_t size = doc.Bytes().size();
  if (size <= mongo::kMaxDocumentSize) return {};
  return berrors::InvalidArgument(std::string(what) + " of " + std::to_string(size) +
                                  " bytes exceeds the server's maximum of " +
                                  std::to_string(mongo::kMaxDocumentSize) + " (largest field " +
                                  bson::Quoted(LargestField(doc.get())) + ")");
}

// Whether `path` is `key` or lies below it.
bool Touches(std::string_view path, std::string_view key) {
  return path.starts_with(key) && (path.size() == key.size() || path[key.size()] == '.');
}

berrors::Error RefusedDerived(std::string_view op, std::string_view path,
                              const storable::DerivedKey& key) {
  if (Touches(path, key.Key)) {
    return berrors::InvalidArgument("a patch cannot apply " + std::string(op) + " to " +
                                    bson::Quoted(path) + ": the store derives it from " +
                                    bson::Quoted(key.Source));
  }
  return berrors::InvalidArgument("a patch cannot apply " + std::string(op) + " to " +
                                  bson::Quoted(path) + "; it changes only by $set of a text, " +
                                  "$unset or $rename to another key");
}

// `update` with the derived keys that its changes of source keys imply added to its "$set"
// (see storable::DerivedKey).
berrors::Result<bson::Document> WithDerivedKeys(const bson::Document& update,
                                                std::span<const storable::DerivedKey> derived) {
  std::vector<std::pair<std::string_view, std::string>> sets;  // derived key, value
  bson_iter_t op_it;
  if (!bson_iter_init(&op_it, update.get()))
    return {{}, berrors::InvalidArgument("malformed patch")};
  while (bson_iter_next(&op_it)) {
    const std::string_view op(bson_iter_key(&op_it), bson_iter_key_len(&op_it));
    bson_iter_t path_it;
    if (!BSON_ITER_HOLDS_DOCUMENT(&op_it) || !bson_iter_recurse(&op_it, &path_it)) continue;
    while (bson_iter_next(&path_it)) {
      const std::string_view path(bson_iter_key(&path_it), bson_iter_key_len(&path_it));
      std::string_view target;  // the new name of a $rename
      if (op == "$rename" && BSON_ITER_HOLDS_UTF8(&path_it)) {
        std::uint32_t len = 0;
        const char* text = bson_iter_utf8(&path_it, &len);
        target = std::string_view(text, len);
      }
      for (const storable::DerivedKey& key : derived) {
        if (Touches(path, key.Key) || Touches(key.Key, path)) {
          return {{}, RefusedDerived(op, path, key)};
        }
        if (!target.empty() && (Touches(target, key.Key) || Touches(key.Key, target) ||
                                Touches(target, key.Source) || Touches(key.Source, target))) {
          return {{}, RefusedDerived(op, target, key)};
        }
        if (!Touches(path, key.Source) && !Touches(key.Source, path)) continue;
        if (path == key.Source && op == "$set" && BSON_ITER_HOLDS_UTF8(&path_it)) {
          std::uint32_t len = 0;
          const char* text = bson_iter_utf8(&path_it, &len);
          sets.emplace_back(key.Key, key.Derive(std::string_view(text, len)));
        } else if (path == key.Source && (op == "$unset" || op == "$rename")) {
          sets.emplace_back(key.Key, key.Derive(""));
        } else {
          return {{}, RefusedDerived(op, path, key)};
        }
      }
    }
  }
  if (sets.empty()) return {update, {}};
  // Copy the update, adding the derived values to its "$set" (every patch has one: it sets
  // "updatedAt").
  bson::Document out;
  bson_iter_init(&op_it, update.get());
  while (bson_iter_next(&op_it)) {
    const std::string_view op(bson_iter_key(&op_it), bson_iter_key_len(&op_it));
    if (op != "$set") {
      bson::CheckWritten(bson_append_iter(out.get(), nullptr, 0, &op_it), "update document");
      continue;
    }
    bson_t set;
    bson::CheckWritten(bson_append_document_begin(out.get(), "$set", 4, &set), "update document");
    bson_iter_t path_it;
    bson_iter_recurse(&op_it, &path_it);
    while (bson_iter_next(&path_it)) {
      bson::CheckWritten(bson_append_iter(&set, nullptr, 0, &path_it), "update document");
    }
    for (const auto& [key, value] : sets) {
      bson::CheckWritten(bson_append_utf8(&set, key.data(), static_cast<int>(key.size()),
                                          value.data(), static_cast<int>(value.size())),
                         "update document");
    }
    bson::CheckWritten(bson_append_document_end(out.get(), &set), "update document");
  }
  return {std::move(out), {}};
}

}  // namespace

berrors::Result<bson::Document> StoredDocument(const storable::Storable& obj) {
  bson::Document doc;
  if (berrors::Error err = obj.MarshalBSON(doc)) return {bson::Document(), std::move(err)};
  if (berrors::Error err = CheckSize(doc, obj.Collection() + " document")) {
    return {bson::Document(), std::move(err)};
  }
  return {std::move(doc), {}};
}

berrors::Result<bson::Document> UpdateDocument(const builder::Patch& patch,
                                               std::span<const storable::DerivedKey> derived) {
  if (berrors::Error refused = patch.Err()) return {bson::Document(), refused};
  bson::Document update = patch.Build();
  if (!derived.empty()) {
    auto [with_derived, refused] = WithDerivedKeys(update, derived);
    if (refused) return {bson::Document(), std::move(refused)};
    update = std::move(with_derived);
  }
  if (berrors::Error refused = CheckSize(update, "update document")) {
    return {bson::Document(), std::move(refused)};
  }
  return {std::move(update), {}};
}

}  // namespace tagstore::repository
