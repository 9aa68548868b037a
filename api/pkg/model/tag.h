// Tag: a named, optionally described and coloured record of one organization.
#ifndef API_PKG_MODEL_TAG_H_
#define API_PKG_MODEL_TAG_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/db/storable/derived.h"
#include "api/pkg/model/colorable.h"
#include "api/pkg/model/describable.h"
#include "api/pkg/model/fold.h"
#include "api/pkg/model/permission.h"
#include "api/pkg/mongo/bson/codec.h"

namespace tagstore::model {

// A tag's name and description are those of its own Describable part (`tag.Name`,
// `tag.Description`); its Colorable part contributes only `Color`. The name and description
// nested inside the Colorable part are shadowed: never written, and left empty by a read.
//
// Stored document, keys in order: "_id", "createdAt", "updatedAt", "isArchived",
// "permissionRef", "organizationRef", "name", then "description", "color" and "typeRefs" only
// when set, and last "nameFold": the name as FoldName folds it, which searches by name read
// (see DerivedKeys). Reading a tag ignores "nameFold".
class Tag : public PermissionBound, public Describable, public Colorable {
 public:
  std::optional<std::vector<std::string>> TypeRefs;  // "typeRefs", left out while unset

  // "tags".
  [[nodiscard]] std::string Collection() const override;

  [[nodiscard]] berrors::Error MarshalBSON(bson::Document& out) const override;
  [[nodiscard]] berrors::Error UnmarshalBSON(bson::DocumentView doc) override;

  [[nodiscard]] static const bson::Schema<Tag>& BsonSchema();

  // "nameFold", derived from "name" by FoldName. A stored key of its own, rather than a
  // collation, so that a search by a case-insensitive prefix is a range of an ordinary index
  // on every server.
  [[nodiscard]] static std::span<const storable::DerivedKey> DerivedKeys();
};

inline constexpr std::string_view kNameFoldKey = "nameFold";

}  // namespace tagstore::model

#endif  // API_PKG_MODEL_TAG_H_
