// patchBuilder: the MongoDB patch builder.
#ifndef API_PKG_DB_INTERNAL_MONGO_REPOSITORYIMP_BUILDERIMP_PATCH_H_
#define API_PKG_DB_INTERNAL_MONGO_REPOSITORYIMP_BUILDERIMP_PATCH_H_

#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/db/repository/builder/patch.h"
#include "api/pkg/mongo/bson/document.h"
#include "api/pkg/mongo/bson/value.h"

namespace builderimp {

// A value type: copies are independent patches. Paths are grouped by update operator, since
// an update document may name each operator only once. Within one operator a path given
// again keeps its first position and takes the new value. Paths and values are checked when
// they are recorded; a refused one is left out and kept as Err.
class patchBuilder final : public builder::Patch {
 public:
  patchBuilder() = default;

  patchBuilder& AddToSet(const builder::Field& field, bson::Value value) override;
  [[nodiscard]] bson::Document Build() const override;
  [[nodiscard]] berrors::Error Err() const override { return err_; }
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
  // Keeps `err` unless an earlier error is kept already.
  patchBuilder& Refuse(berrors::Error err);

  std::vector<Operator> updates_;  // in the order of each operator's first use
  berrors::Error err_;             // the first refused argument
};

[[nodiscard]] patchBuilder NewPatchImp();

}  // namespace builderimp

#endif  // API_PKG_DB_INTERNAL_MONGO_REPOSITORYIMP_BUILDERIMP_PATCH_H_
