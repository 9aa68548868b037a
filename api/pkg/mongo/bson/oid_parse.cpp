#include "api/pkg/mongo/bson/oid_parse.h"

#include <string>

namespace tagstore::bson {

berrors::Result<ObjectID> ObjectIDFromHex(std::string_view hex) {
  if (auto id = ObjectID::Parse(hex)) return {*id, {}};
  // The input is echoed only by its length: it is outside input and may be anything.
  return {NilObjectID,
          berrors::InvalidArgument("the provided hex string is not a valid ObjectID (" +
                                   std::to_string(hex.size()) + " characters)")};
}

}  // namespace tagstore::bson
