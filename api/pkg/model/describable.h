// Describable: a name and an optional description.
#ifndef API_PKG_MODEL_DESCRIBABLE_H_
#define API_PKG_MODEL_DESCRIBABLE_H_

#include <optional>
#include <string>

#include "api/pkg/mongo/bson/codec.h"

namespace tagstore::model {

struct Describable {
  std::string Name;                        // "name"
  std::optional<std::string> Description;  // "description", left out while unset

  [[nodiscard]] static const bson::Schema<Describable>& BsonSchema();
};

}  // namespace tagstore::model

#endif  // API_PKG_MODEL_DESCRIBABLE_H_
