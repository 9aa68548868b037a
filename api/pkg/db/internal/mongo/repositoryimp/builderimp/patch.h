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

namespace tagstore::builderimp {

// A value type: copies are independent patches. Paths are grouped by update operator when
// the patch is built, since an update document may name each operator only once. Paths and values
// are checked when they are recorded; a refused one is left out and kept as Err. Each field changes
// once: a path already used (by any operator, a $rename target included), a path above or below one
// ("a" and "a.b"), and "updatedAt", which Build sets, are refused.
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
  // One change: `path` = `value` under the update operator `op` (one of the builder's
  // constant names, "$set", "$inc", ...).
  struct Change {
    std::string_view op;
    std::string path;
    bson::Value value;
  };

  // Records path = value under `op`; `renameTarget` is the new name of a $rename.
  patchBuilder& Add(std::string_view op, const builder::Field& field, bson::Value value,
                    std::string_view renameTarget = {});
  // ErrInvalidArg when `path` overlaps "updatedAt" or a path this patch changes already.
  [[nodiscard]] berrors::Error CheckFree(std::string_view op, std::string_view path) const;
  // Keeps `err` unless an earlier error is kept already.
  patchBuilder& Refuse(berrors::Error err);

  std::vector<Change> changes_;  // in call order; Build groups them by operator
  berrors::Error err_;           // the first refused argument
};

[[nodiscard]] patchBuilder NewPatchImp();

}  // namespace tagstore::builderimp

#endif  // API_PKG_DB_INTERNAL_MONGO_REPOSITORYIMP_BUILDERIMP_PATCH_H_
