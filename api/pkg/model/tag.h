// Tag: a named, optionally described and coloured record of one organization.
#ifndef API_PKG_MODEL_TAG_H_
#define API_PKG_MODEL_TAG_H_

#include <optional>
#include <string>
#include <vector>

#include "api/pkg/model/colorable.h"
#include "api/pkg/model/describable.h"
#include "api/pkg/model/permission.h"
#include "api/pkg/mongo/bson/codec.h"

namespace tagstore::model {

// A tag's name and description are those of its own Describable part (`tag.Name`,
// `tag.Description`); its Colorable part contributes only `Color`. The name and description
// nested inside the Colorable part are shadowed: never written, and left empty by a read.
//
// Stored document, keys in order: "_id", "createdAt", "updatedAt", "isArchived",
// "permissionRef", "organizationRef", "name", then "description", "color" and "typeRefs" only
// when set.
class Tag : public PermissionBound, public Describable, public Colorable {
 public:
  std::optional<std::vector<std::string>> TypeRefs;  // "typeRefs", left out while unset

  // "tags".
  [[nodiscard]] std::string Collection() const override;

  [[nodiscard]] berrors::Error MarshalBSON(bson::Document& out) const override;
  [[nodiscard]] berrors::Error UnmarshalBSON(bson::DocumentView doc) override;

  [[nodiscard]] static const bson::Schema<Tag>& BsonSchema();
};

}  // namespace tagstore::model

#endif  // API_PKG_MODEL_TAG_H_
