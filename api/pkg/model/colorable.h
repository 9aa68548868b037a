// Colorable: a describable part with an optional colour.
#ifndef API_PKG_MODEL_COLORABLE_H_
#define API_PKG_MODEL_COLORABLE_H_

#include <optional>
#include <string>

#include "api/pkg/model/describable.h"
#include "api/pkg/mongo/bson/codec.h"

namespace tagstore::model {

struct Colorable {
  model::Describable Describable;    // inline: "name", "description"
  std::optional<std::string> Color;  // "color", left out while unset

  [[nodiscard]] static const bson::Schema<Colorable>& BsonSchema();
};

}  // namespace tagstore::model

#endif  // API_PKG_MODEL_COLORABLE_H_
