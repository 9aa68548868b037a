// patchBuilder: the MongoDB patch builder.
#ifndef API_PKG_DB_INTERNAL_MONGO_REPOSITORYIMP_BUILDERIMP_PATCH_H_
#define API_PKG_DB_INTERNAL_MONGO_REPOSITORYIMP_BUILDERIMP_PATCH_H_

#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/db/repository/builder/patch.h"
#include "api/pkg/mongo/bson/document.h"
#include "api/pkg/mongo/bson/value.h"

namespace builderimp {

// A value type: copies are independent patches. Paths are grouped by update operator, since
// an update document may name each operator only once. Within one operator a path given
// again keeps its first position and takes the new value.
class patchBuilder final : public builder::Patch {
 public:
  patchBuilder() = default;

  patchBuilder& AddToSet(const builder::Field& field, bson::Value value) override;
  [[nodiscard]] bson::Document Build() const override;
  patchBuilder& Inc(const builder::Field& field, bson::Value value) override;
  patchBuilder& Pull(const builder::Field& field, bson::Value value) override;
  patchBuilder& Push(const builder::Field& field, bson::Value value) override;
  patchBuilder& Rename(const builder::Field& field, std::string newName) override;
  patchBuilder& Set(const builder::Field& field, bson::Value value) override;
  patchBuilder& Unset(const builder::Field& field) override;

 private:
  struct Operator {
    std::string name;                  // "$set", "$inc", ...
    std::vector<bson::Element> paths;  // path = value, in the order of first use
  };

  patchBuilder& Add(std::string_view op, const builder::Field& field, bson::Value value);

  std::vector<Operator> updates_;  // in the order of each operator's first use
};

[[nodiscard]] patchBuilder NewPatchImp();

}  // namespace builderimp

#endif  // API_PKG_DB_INTERNAL_MONGO_REPOSITORYIMP_BUILDERIMP_PATCH_H_
