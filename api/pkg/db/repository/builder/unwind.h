// Options of an $unwind stage.
#ifndef API_PKG_DB_REPOSITORY_BUILDER_UNWIND_H_
#define API_PKG_DB_REPOSITORY_BUILDER_UNWIND_H_

#include <functional>
#include <string>
#include <utility>

namespace tagstore::builder {

struct UnwindOpts {
  // Keep documents whose array is missing, null or empty.
  bool PreserveNullAndEmptyArrays = false;
  // When not empty, the field that receives each element's array index.
  std::string IncludeArrayIndex;
};

// An operation that edits the options of an $unwind stage.
using UnwindOption = std::function<void(UnwindOpts&)>;

[[nodiscard]] inline UnwindOption WithPreserveNullAndEmptyArrays(bool preserve) {
  return [preserve](UnwindOpts& opts) { opts.PreserveNullAndEmptyArrays = preserve; };
}

[[nodiscard]] inline UnwindOption WithIncludeArrayIndex(std::string field) {
  return [field = std::move(field)](UnwindOpts& opts) { opts.IncludeArrayIndex = field; };
}

}  // namespace tagstore::builder

#endif  // API_PKG_DB_REPOSITORY_BUILDER_UNWIND_H_
