/*
 * Grows a dotted field path by copying, so a path already handed out does not change.
 */
#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/field.h"

namespace tagstore::builderimp {

FieldImp::FieldImp(std::string_view baseName) : path_(baseName) {}

std::string FieldImp::Build() const { return path_; }

std::unique_ptr<builder::Field> FieldImp::CopyWith(std::string_view field) const {
  auto copy = std::make_unique<FieldImp>(*this);
  // From "a", adding "b" gives "a.b" while this object keeps "a".
  copy->path_.append(".").append(field);
  return copy;
}

std::unique_ptr<builder::Field> FieldImp::Dot(std::string_view field) const {
  return CopyWith(field);
}

FieldImp NewFieldImp(std::string_view baseName) { return FieldImp(baseName); }

}  // namespace tagstore::builderimp
