// Result of an operation that yields a value and an error together.
//
// Several operations return a partial value alongside a failure (the records read before a
// decoding error, for example), so both members are always present:
//
//   auto [tags, err] = store.List(ctx, ...);
//   if (err) { ... }
#ifndef API_PKG_BERRORS_RESULT_H_
#define API_PKG_BERRORS_RESULT_H_

#include "api/pkg/berrors/errors.h"

namespace tagstore::berrors {

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace tagstore::berrors

#endif  // API_PKG_BERRORS_RESULT_H_
