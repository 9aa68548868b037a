// DerivedKey: a stored key whose value is derived from the text of another key of the same
// document, so that queries can bound what they look for by an index (a case-folded name).
#ifndef API_PKG_DB_STORABLE_DERIVED_H_
#define API_PKG_DB_STORABLE_DERIVED_H_

#include <string>
#include <string_view>

namespace tagstore::storable {

// A record writes its derived keys itself whenever it is encoded whole (an insert, a
// replacement). A repository that knows them keeps them in step with every patch: a patch
// that sets `Source` to a text also sets `Key` to Derive(text), one that removes `Source`
// sets `Key` to Derive(""), and any other change of either key is refused.
struct DerivedKey {
  std::string_view Source;
  std::string_view Key;
  std::string (*Derive)(std::string_view source) = nullptr;
};

}  // namespace tagstore::storable

#endif  // API_PKG_DB_STORABLE_DERIVED_H_
