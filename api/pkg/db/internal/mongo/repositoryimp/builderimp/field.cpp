#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/field.h"

namespace builderimp {

FieldImp::FieldImp(std::string_view baseName) : fields_{std::string(baseName)} {}

std::string FieldImp::Build() const {
  std::string path = fields_.front();
  for (std::size_t i = 1; i < fields_.size(); ++i) {
    path += '.';
    path += fields_[i];
  }
  return path;
}

std::unique_ptr<builder::Field> FieldImp::CopyWith(std::string_view field) const {
  auto copy = std::make_unique<FieldImp>(*this);
  copy->fields_.emplace_back(field);
  return copy;
}

std::unique_ptr<builder::Field> FieldImp::Dot(std::string_view field) const {
  return CopyWith(field);
}

FieldImp NewFieldImp(std::string_view baseName) { return FieldImp(baseName); }

}  // namespace builderimp
