// Names of the MongoDB operators that the builders place into documents.
#ifndef API_PKG_DB_REPOSITORY_BUILDER_OPERATORS_H_
#define API_PKG_DB_REPOSITORY_BUILDER_OPERATORS_H_

#include <string>

namespace tagstore::builder {

// The name of a MongoDB query operator, such as "$eq". It is placed into documents verbatim.
using MongoOperation = std::string;

// Comparison operators.
inline constexpr char kEq[] = "$eq";
inline constexpr char kNe[] = "$ne";
inline constexpr char kGt[] = "$gt";
inline constexpr char kGte[] = "$gte";
inline constexpr char kLt[] = "$lt";
inline constexpr char kLte[] = "$lte";
inline constexpr char kIn[] = "$in";
inline constexpr char kNin[] = "$nin";
inline constexpr char kExists[] = "$exists";

// Logical operators.
inline constexpr char kAnd[] = "$and";
inline constexpr char kOr[] = "$or";

// Update operators.
inline constexpr char kSet[] = "$set";
inline constexpr char kInc[] = "$inc";
inline constexpr char kUnset[] = "$unset";
inline constexpr char kRename[] = "$rename";
inline constexpr char kPush[] = "$push";
inline constexpr char kPull[] = "$pull";
inline constexpr char kAddToSet[] = "$addToSet";

// Group accumulators.
inline constexpr char kSum[] = "$sum";
inline constexpr char kAvg[] = "$avg";
inline constexpr char kMin[] = "$min";
inline constexpr char kMax[] = "$max";
inline constexpr char kFirst[] = "$first";
inline constexpr char kLast[] = "$last";

}  // namespace tagstore::builder

#endif  // API_PKG_DB_REPOSITORY_BUILDER_OPERATORS_H_
