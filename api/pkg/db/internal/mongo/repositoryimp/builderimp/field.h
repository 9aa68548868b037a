// FieldImp: a field path, held as its dotted text.
#ifndef API_PKG_DB_INTERNAL_MONGO_REPOSITORYIMP_BUILDERIMP_FIELD_H_
#define API_PKG_DB_INTERNAL_MONGO_REPOSITORYIMP_BUILDERIMP_FIELD_H_

#include <memory>
#include <string>
#include <string_view>

#include "api/pkg/db/repository/builder/field.h"

namespace tagstore::builderimp {

class FieldImp final : public builder::Field {
 public:
  // A path of the single segment `baseName`.
  explicit FieldImp(std::string_view baseName);

  [[nodiscard]] std::string Build() const override;
  [[nodiscard]] std::unique_ptr<builder::Field> CopyWith(std::string_view field) const override;
  [[nodiscard]] std::unique_ptr<builder::Field> Dot(std::string_view field) const override;

 private:
  std::string path_;  // the segments joined by "."
};

[[nodiscard]] FieldImp NewFieldImp(std::string_view baseName);

}  // namespace tagstore::builderimp

#endif  // API_PKG_DB_INTERNAL_MONGO_REPOSITORYIMP_BUILDERIMP_FIELD_H_
