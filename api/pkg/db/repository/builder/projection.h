// Projection: the fields one element of a $project stage keeps, drops or computes.
#ifndef API_PKG_DB_REPOSITORY_BUILDER_PROJECTION_H_
#define API_PKG_DB_REPOSITORY_BUILDER_PROJECTION_H_

#include "api/pkg/berrors/errors.h"
#include "api/pkg/mongo/bson/document.h"

namespace tagstore::builder {

class Projection {
 public:
  virtual ~Projection() = default;

  // The elements this projection adds to a $project stage, e.g. {"name": 1}.
  [[nodiscard]] virtual bson::Document Build() const = 0;

  // Why Build gives an empty document: the argument this piece could not take (ErrInvalidArg,
  // naming the path or name); success when it took them all. A pipeline stage that receives
  // an empty piece is refused with this error.
  [[nodiscard]] virtual berrors::Error Err() const { return {}; }

 protected:
  Projection() = default;
  Projection(const Projection&) = default;
  Projection(Projection&&) = default;
  Projection& operator=(const Projection&) = default;
  Projection& operator=(Projection&&) = default;
};

}  // namespace tagstore::builder

#endif  // API_PKG_DB_REPOSITORY_BUILDER_PROJECTION_H_
