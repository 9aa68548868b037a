// GroupAccumulator: one computed field of a $group stage, such as a sum.
#ifndef API_PKG_DB_REPOSITORY_BUILDER_ACCUMULATOR_H_
#define API_PKG_DB_REPOSITORY_BUILDER_ACCUMULATOR_H_

#include "api/pkg/berrors/errors.h"
#include "api/pkg/mongo/bson/document.h"

namespace tagstore::builder {

class GroupAccumulator {
 public:
  virtual ~GroupAccumulator() = default;

  // The document of the computed field, e.g. {"total": {"$sum": "$amount"}}.
  [[nodiscard]] virtual bson::Document Build() const = 0;

  // Why Build gives an empty document: the argument this piece could not take (ErrInvalidArg,
  // naming the path or name); success when it took them all. A pipeline stage that receives
  // an empty piece is refused with this error.
  [[nodiscard]] virtual berrors::Error Err() const { return {}; }

 protected:
  GroupAccumulator() = default;
  GroupAccumulator(const GroupAccumulator&) = default;
  GroupAccumulator(GroupAccumulator&&) = default;
  GroupAccumulator& operator=(const GroupAccumulator&) = default;
  GroupAccumulator& operator=(GroupAccumulator&&) = default;
};

}  // namespace tagstore::builder

#endif  // API_PKG_DB_REPOSITORY_BUILDER_ACCUMULATOR_H_
