#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <utility>

#include "api/pkg/db/repository/repository.h"
#include "api/pkg/mongo/bson/utf8.h"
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

}  // namespace

berrors::Result<bson::Document> StoredDocument(const storable::Storable& obj) {
  bson::Document doc;
  if (berrors::Error err = obj.MarshalBSON(doc)) return {bson::Document(), std::move(err)};
  if (berrors::Error err = CheckSize(doc, obj.Collection() + " document")) {
    return {bson::Document(), std::move(err)};
  }
  return {std::move(doc), {}};
}

berrors::Result<bson::Document> UpdateDocument(const builder::Patch& patch) {
  if (berrors::Error refused = patch.Err()) return {bson::Document(), refused};
  bson::Document update = patch.Build();
  if (berrors::Error refused = CheckSize(update, "update document")) {
    return {bson::Document(), std::move(refused)};
  }
  return {std::move(update), {}};
}

}  // namespace tagstore::repository
