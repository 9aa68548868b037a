// Parsing identifiers from their text form, with the library's error vocabulary.
#ifndef API_PKG_MONGO_BSON_OID_PARSE_H_
#define API_PKG_MONGO_BSON_OID_PARSE_H_

#include <string_view>

#include "api/pkg/berrors/result.h"
#include "api/pkg/mongo/bson/objectid.h"

namespace tagstore::bson {

// The identifier written as `hex` (24 hexadecimal digits). Any other text gives the nil
// identifier and an error that stems from berrors::ErrInvalidArg.
[[nodiscard]] berrors::Result<ObjectID> ObjectIDFromHex(std::string_view hex);

}  // namespace tagstore::bson

#endif  // API_PKG_MONGO_BSON_OID_PARSE_H_
