// Log fields for identifiers.
#ifndef API_PKG_BUTIL_BLOGFIELDS_OBJECT_H_
#define API_PKG_BUTIL_BLOGFIELDS_OBJECT_H_

#include <string>

#include "api/pkg/blog/logger.h"
#include "api/pkg/db/storable/storable.h"
#include "api/pkg/mongo/bson/objectid.h"

namespace tagstore::blogfields {

// A string field `name` holding the identifier's 24 lowercase hexadecimal digits.
[[nodiscard]] blog::Field ObjRef(std::string name, const bson::ObjectID& objRef);

// The object's reference field: key "<collection>_ref" (e.g. "tags_ref"), value its identifier
// as ObjRef writes it.
[[nodiscard]] blog::Field StorableRef(const storable::Storable& obj);

}  // namespace tagstore::blogfields

#endif  // API_PKG_BUTIL_BLOGFIELDS_OBJECT_H_
