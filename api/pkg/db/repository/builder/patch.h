// Patch: a list of update operators, built by chained calls and turned into a MongoDB update
// document that also sets "updatedAt".
#ifndef API_PKG_DB_REPOSITORY_BUILDER_PATCH_H_
#define API_PKG_DB_REPOSITORY_BUILDER_PATCH_H_

#include <string>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/db/repository/builder/field.h"
#include "api/pkg/mongo/bson/document.h"
#include "api/pkg/mongo/bson/value.h"

namespace tagstore::builder {

// Each operation records one path under its update operator and returns the patch, so calls
// chain:
//
//   patch.Set(name, "new").Inc(count, 1);
//
// An argument that BSON cannot hold is not recorded: see Err.
class Patch {
 public:
  virtual ~Patch() = default;

  virtual Patch& AddToSet(const Field& field, bson::Value value) = 0;

  // The update document: one element per operator, in the order of each operator's first
  // use, holding its paths in call order, with "updatedAt" set to the current instant last
  // in "$set". Building does not change the patch.
  [[nodiscard]] virtual bson::Document Build() const = 0;

  // The first argument this patch could not take (ErrInvalidArg): a path, a $rename target, a
  // string or a pattern that BSON cannot hold (NUL in a path or pattern, text that is not
  // well-formed UTF-8), regex option letters other than "ilmsux", or a path that changes a
  // field this patch changes already (the same path under any operator, a $rename target
  // included, a path above or below it, or "updatedAt", which Build sets); success when
  // there is none. The text names the path. It stays once set. Build leaves a refused
  // argument out, so a patch with an error changes other than asked for: a repository
  // refuses to send it.
  [[nodiscard]] virtual berrors::Error Err() const = 0;

  virtual Patch& Inc(const Field& field, bson::Value value) = 0;
  virtual Patch& Pull(const Field& field, bson::Value value) = 0;
  virtual Patch& Push(const Field& field, bson::Value value) = 0;
  virtual Patch& Rename(const Field& field, std::string newName) = 0;
  virtual Patch& Set(const Field& field, bson::Value value) = 0;
  virtual Patch& Unset(const Field& field) = 0;

 protected:
  Patch() = default;
  Patch(const Patch&) = default;
  Patch(Patch&&) = default;
  Patch& operator=(const Patch&) = default;
  Patch& operator=(Patch&&) = default;
};

}  // namespace tagstore::builder

#endif  // API_PKG_DB_REPOSITORY_BUILDER_PATCH_H_
