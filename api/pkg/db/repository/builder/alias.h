// Alias: a field of a stored document under a new name, as used by a $group key.
#ifndef API_PKG_DB_REPOSITORY_BUILDER_ALIAS_H_
#define API_PKG_DB_REPOSITORY_BUILDER_ALIAS_H_

#include <memory>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/db/repository/builder/field.h"
#include "api/pkg/mongo/bson/document.h"

namespace tagstore::builder {

class Alias {
 public:
  virtual ~Alias() = default;

  // The document naming the aliased field, e.g. {"name": "$path"}.
  [[nodiscard]] virtual bson::Document Build() const = 0;

  // The field under the new name.
  [[nodiscard]] virtual std::unique_ptr<builder::Field> Field() const = 0;

  // Why Build gives an empty document: the argument this piece could not take (ErrInvalidArg,
  // naming the path or name); success when it took them all. A pipeline stage that receives
  // an empty piece is refused with this error.
  [[nodiscard]] virtual berrors::Error Err() const { return {}; }

 protected:
  Alias() = default;
  Alias(const Alias&) = default;
  Alias(Alias&&) = default;
  Alias& operator=(const Alias&) = default;
  Alias& operator=(Alias&&) = default;
};

}  // namespace tagstore::builder

#endif  // API_PKG_DB_REPOSITORY_BUILDER_ALIAS_H_
