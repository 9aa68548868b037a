// Query: a filter with sort order and paging, built by chained calls and turned into the
// filter and find options of a MongoDB read.
#ifndef API_PKG_DB_REPOSITORY_BUILDER_QUERY_H_
#define API_PKG_DB_REPOSITORY_BUILDER_QUERY_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/db/repository/builder/field.h"
#include "api/pkg/db/repository/builder/operators.h"
#include "api/pkg/mongo/bson/document.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/options.h"

namespace tagstore::builder {

// ErrInvalidArg naming the argument when `limit` or `offset` is negative; success otherwise.
// A limit of 0 keeps the server's meaning, no limit, and an absent one is no limit either.
[[nodiscard]] berrors::Error CheckPaging(const std::optional<std::int64_t>& limit,
                                         const std::optional<std::int64_t>& offset);

// Each building operation changes the query in place and returns it, so calls chain:
//
//   query.Filter(field, value).Sort(other, true).Limit(10);
//
// Filter elements are kept in call order. A built filter never names a key twice: a key met
// again (a path filtered twice, a second "$or") and every "$and" become items of one "$and",
// written where the first of them stands, which means the same and is taken alike by every
// server.
//
// An argument that BSON cannot hold is not recorded: see Err.
class Query {
 public:
  using Filters = std::initializer_list<std::reference_wrapper<const Query>>;

  virtual ~Query() = default;

  // Appends "$and" = [the filter document of each query, in order]. Only the filters of the
  // given queries are used; their sort and paging are ignored.
  // The list form skips null entries.
  virtual Query& And(Filters filters) = 0;
  virtual Query& And(const std::vector<const Query*>& filters) = 0;

  // Appends "$and" = [{"isArchived": {"$eq": value}}] when `isArchived` holds a value;
  // otherwise changes nothing.
  virtual Query& Archived(std::optional<bool> isArchived) = 0;

  // The first argument this query could not take (ErrInvalidArg): a path, key, string or
  // pattern that BSON cannot hold (NUL in a key or pattern, text that is not well-formed
  // UTF-8), regex option letters other than "ilmsux", or a negative limit or offset; success
  // when there is none. It stays once set, and And and Or take it over from the queries they
  // combine. The Build functions leave a refused argument out, so a query with an error matches
  // other documents than asked for: a repository refuses to send it.
  [[nodiscard]] virtual berrors::Error Err() const = 0;

  // The find options: limit, skip and sort, each only when set.
  [[nodiscard]] virtual mongo::FindOptions BuildOptions() const = 0;

  // The aggregation stages of this query, as an array document: $match, $sort, $skip,
  // $limit, each only when set ($limit not for a limit of 0, which means none). A fresh
  // query gives an empty array.
  [[nodiscard]] virtual bson::Document BuildPipeline() const = 0;

  // The filter document; empty matches every document.
  [[nodiscard]] virtual bson::Document BuildQuery() const = 0;

  // Appends path = {op: value}.
  virtual Query& Comparison(const Field& field, const MongoOperation& op, bson::Value value) = 0;

  // Appends path = {"$eq": value}.
  virtual Query& Filter(const Field& field, bson::Value value) = 0;

  // Appends path = value.
  virtual Query& FilterByField(const Field& field, bson::Value value) = 0;

  // Appends path = {"$in": [values]}. A value that is an array contributes its elements (one
  // level deep), so several identifiers and one list of identifiers give the same operand.
  virtual Query& In(const Field& field, std::vector<bson::Value> values) = 0;

  // Sets the maximum number of documents; an absent value clears it. 0 means no limit, as
  // it does to the server; a negative limit is refused (see Err) and leaves the limit as it
  // was.
  virtual Query& Limit(std::optional<std::int64_t> limit) = 0;

  // Sets the number of documents to skip; an absent value clears it. A negative offset is
  // refused (see Err) and leaves the offset as it was.
  virtual Query& Offset(std::optional<std::int64_t> offset) = 0;

  // Appends "$or" = [the filter document of each query, in order].
  virtual Query& Or(Filters filters) = 0;
  virtual Query& Or(const std::vector<const Query*>& filters) = 0;

  // Appends path = a regular expression of `pattern` with the option letters `options`.
  virtual Query& RegEx(const Field& field, std::string pattern, std::string options) = 0;

  // Appends a sort key: 1 ascending, -1 descending. The first key appended is the primary.
  virtual Query& Sort(const Field& field, bool ascending) = 0;

 protected:
  Query() = default;
  Query(const Query&) = default;
  Query(Query&&) = default;
  Query& operator=(const Query&) = default;
  Query& operator=(Query&&) = default;
};

}  // namespace tagstore::builder

#endif  // API_PKG_DB_REPOSITORY_BUILDER_QUERY_H_
