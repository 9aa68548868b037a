// QueryImp: the MongoDB query builder.
#ifndef API_PKG_DB_INTERNAL_MONGO_REPOSITORYIMP_BUILDERIMP_QUERY_H_
#define API_PKG_DB_INTERNAL_MONGO_REPOSITORYIMP_BUILDERIMP_QUERY_H_

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/db/repository/builder/query.h"
#include "api/pkg/mongo/bson/document.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/options.h"

namespace tagstore::builderimp {

// A value type: copies are independent queries. Values passed in are kept as they are and
// encoded only when a document is built, so a query can be built any number of times. Keys
// and values are checked when they are recorded; a refused one is left out and kept as Err.
class QueryImp final : public builder::Query {
 public:
  QueryImp() = default;

  QueryImp& And(Filters filters) override;
  QueryImp& And(const std::vector<const builder::Query*>& filters) override;
  QueryImp& Archived(std::optional<bool> isArchived) override;
  [[nodiscard]] berrors::Error Err() const override { return err_; }
  [[nodiscard]] mongo::FindOptions BuildOptions() const override;
  [[nodiscard]] bson::Document BuildPipeline() const override;
  [[nodiscard]] bson::Document BuildQuery() const override;
  QueryImp& Comparison(const builder::Field& field, const builder::MongoOperation& op,
                       bson::Value value) override;
  QueryImp& Filter(const builder::Field& field, bson::Value value) override;
  QueryImp& FilterByField(const builder::Field& field, bson::Value value) override;
  QueryImp& In(const builder::Field& field, std::vector<bson::Value> values) override;
  QueryImp& Limit(std::optional<std::int64_t> limit) override;
  QueryImp& Offset(std::optional<std::int64_t> offset) override;
  QueryImp& Or(Filters filters) override;
  QueryImp& Or(const std::vector<const builder::Query*>& filters) override;
  QueryImp& RegEx(const builder::Field& field, std::string pattern, std::string options) override;
  QueryImp& Sort(const builder::Field& field, bool ascending) override;

  // Appends "$and" = [filter]: the conditions of a filter document made elsewhere (from a
  // document read from the server, say), taken element for element as they are. A document
  // that ValidValue refuses is not recorded (see Err).
  QueryImp& AndDocument(bson::Document filter);

 private:
  // One filter element: key = value, or key = {op: value} when `op` is set.
  struct Condition {
    std::string key;
    std::optional<std::string> op;
    bson::Value value;
  };

  QueryImp& Append(std::string key, std::optional<std::string> op, bson::Value value);
  // Writes one filter element into `doc`.
  static void AppendCondition(bson_t* doc, const Condition& c);
  // Keeps `err` unless an earlier error is kept already.
  QueryImp& Refuse(berrors::Error err);
  // Appends `op` = [the filter document of each query], taking over their first error.
  template <class Queries>
  QueryImp& Combine(const char* op, const Queries& filters);

  std::vector<Condition> filter_;
  std::vector<std::pair<std::string, std::int32_t>> sort_;  // first = primary key
  std::optional<std::int64_t> limit_;
  std::optional<std::int64_t> offset_;
  berrors::Error err_;  // the first refused argument
};

[[nodiscard]] QueryImp NewQueryImp();

}  // namespace tagstore::builderimp

#endif  // API_PKG_DB_INTERNAL_MONGO_REPOSITORYIMP_BUILDERIMP_QUERY_H_
