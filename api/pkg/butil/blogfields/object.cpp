#include "api/pkg/butil/blogfields/object.h"

namespace tagstore::blogfields {

blog::Field ObjRef(std::string name, const bson::ObjectID& objRef) {
  return blog::String(std::move(name), objRef.Hex());
}

blog::Field StorableRef(const storable::Storable& obj) {
  std::string key = obj.Collection();  // the collection first, then the identifier
  key += "_ref";
  return ObjRef(std::move(key), *obj.GetID());
}

}  // namespace tagstore::blogfields
