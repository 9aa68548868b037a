/*
 * Records filter conditions, sort keys and paging as the calls arrive, and turns them into a
 * filter document, find options or a pipeline on request. Filter calls end in Append, which checks
 * key, operator and value before it stores a condition; Sort, Limit and Offset make their own
 * checks. A refused argument goes to Refuse, which keeps the first error, and the rest of the
 * query stays usable, so callers have to look at Err themselves. The build methods only read the
 * recorded state, and BuildPipeline takes its match and sort from BuildQuery and BuildOptions, so
 * both forms of a query agree.
 */
#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/query.h"

#include <bson/bson.h>

#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/field.h"
#include "api/pkg/db/repository/builder/operators.h"

namespace tagstore::builder {

// Out of line, reading the payload only after the flag: a comparison of the payload of an
// empty optional, merged into the test of its flag, reads bytes that were never written.
berrors::Error CheckPaging(const std::optional<std::int64_t>& limit,
                           const std::optional<std::int64_t>& offset) {
  // The limit is tested first, so if both are negative the error names the limit. An absent value
  // and 0 both pass.
  if (limit.has_value()) {
    if (const std::int64_t n = *limit; n < 0) {
      return berrors::InvalidArgument("limit " + std::to_string(n) + " is negative");
    }
  }
  if (offset.has_value()) {
    if (const std::int64_t n = *offset; n < 0) {
      return berrors::InvalidArgument("offset " + std::to_string(n) + " is negative");
    }
  }
  return {};
}

}  // namespace tagstore::builder

namespace tagstore::builderimp {
namespace {

constexpr char kIsArchivedKey[] = "isArchived";

// libbson takes key lengths as int. Passing the length also means that the key need not end in a
// NUL.
int KeyLength(std::string_view key) { return static_cast<int>(key.size()); }

// The filter documents of `filters`, as the elements of one array value; `err` receives the
// first error among them.
bson::Value FilterArray(builder::Query::Filters filters, berrors::Error& err) {
  bson::Value::Array docs;
  docs.reserve(filters.size());
  for (const builder::Query& f : filters) {
    // A query with an error still adds its document, built from the conditions it did accept, so
    // the array has one item for each query.
    if (!err) err = f.Err();
    docs.emplace_back(f.BuildQuery());
  }
  return bson::Value(std::move(docs));
}

// Null entries are skipped.
bson::Value FilterArray(const std::vector<const builder::Query*>& filters, berrors::Error& err) {
  bson::Value::Array docs;
  // Null entries are counted here too, so this may reserve more than is used.
  docs.reserve(filters.size());
  for (const builder::Query* f : filters) {
    if (f == nullptr) continue;
    if (!err) err = f->Err();
    docs.emplace_back(f->BuildQuery());
  }
  return bson::Value(std::move(docs));
}

}  // namespace

// The checks run before anything is moved or stored, so a refused call leaves filter_ untouched.
// ValidValue gets the key to name the place of a bad value in its error, as in "name.2" for the
// third item of a list under "name".
QueryImp& QueryImp::Append(std::string key, std::optional<std::string> op, bson::Value value) {
  berrors::Error refused = bson::ValidKey(key);
  if (!refused && op.has_value()) refused = bson::ValidKey(*op);
  if (!refused) refused = bson::ValidValue(value, key);
  if (refused) return Refuse(std::move(refused));
  filter_.push_back(Condition{std::move(key), std::move(op), std::move(value)});
  return *this;
}

// Passing an empty error is harmless: err_ then stays as it was. Combine relies on this.
QueryImp& QueryImp::Refuse(berrors::Error err) {
  if (!err_) err_ = std::move(err);
  return *this;
}

template <class Queries>
QueryImp& QueryImp::Combine(const char* op, const Queries& filters) {
  // The error of a nested query is recorded before Append runs, so it comes ahead of one that
  // Append may find. It does not stop the append: with one empty and one refused query, And still
  // records "$and": [{}, {}].
  berrors::Error inherited;
  bson::Value docs = FilterArray(filters, inherited);
  Refuse(std::move(inherited));
  return Append(op, std::nullopt, std::move(docs));
}

QueryImp& QueryImp::And(Filters filters) { return Combine(builder::kAnd, filters); }

QueryImp& QueryImp::And(const std::vector<const builder::Query*>& filters) {
  return Combine(builder::kAnd, filters);
}

QueryImp& QueryImp::AndDocument(bson::Document filter) {
  return Append(builder::kAnd, std::nullopt,
                bson::Value(bson::Value::Array{bson::Value(std::move(filter))}));
}

// An absent value adds no condition, which differs from false: false demands that the field equal
// false. Going through And puts the condition into the "$and" list, so it cannot clash with
// another condition on the same key.
QueryImp& QueryImp::Archived(std::optional<bool> isArchived) {
  if (!isArchived.has_value()) return *this;
  return And({NewQueryImp().Filter(NewFieldImp(kIsArchivedKey), *isArchived)});
}

// A limit of 0 is passed on as it is. The sort stays unset when no key was given, rather than
// being an empty document.
mongo::FindOptions QueryImp::BuildOptions() const {
  mongo::FindOptions opts;
  opts.limit = limit_;
  opts.skip = offset_;
  if (!sort_.empty()) {
    bson::Document sort;
    // The order of the keys in the document is their priority, so they are written in the order of
    // the Sort calls.
    for (const auto& [path, direction] : sort_) {
      bson::CheckWritten(bson_append_int32(sort.get(), path.data(), KeyLength(path), direction),
                         "query sort");
    }
    opts.sort = std::move(sort);
  }
  return opts;
}

// The stage order decides the result: sorting must come before paging, and the skip before the
// limit. With offset 10 and limit 5 this yields the 11th to 15th documents; limiting to 5 first
// and then skipping 10 would yield none.
bson::Document QueryImp::BuildPipeline() const {
  std::vector<bson::Document> stages;
  if (!filter_.empty()) stages.push_back(bson::MakeDocument({{"$match", BuildQuery()}}));
  // The dereference is valid because BuildOptions sets the sort whenever sort_ is not empty.
  if (!sort_.empty()) stages.push_back(bson::MakeDocument({{"$sort", *BuildOptions().sort}}));
  if (offset_.has_value()) {
    stages.push_back(bson::MakeDocument({{"$skip", *offset_}}));
  }
  // 0 means no limit; the $limit stage itself takes only a positive count.
  if (limit_.has_value() && *limit_ != 0) {
    stages.push_back(bson::MakeDocument({{"$limit", *limit_}}));
  }
  return bson::MakeArray(stages);
}

void QueryImp::AppendCondition(bson_t* doc, const Condition& c) {
  // Every key and value was checked when it was recorded.
  if (!c.op.has_value()) {
    bson::CheckWritten(c.value.AppendChecked(doc, c.key), "query filter");
    return;
  }
  // The operand is written in place inside `doc`, so it must be closed with the matching end call
  // before `doc` is used again.
  bson_t operand;
  bson::CheckWritten(bson_append_document_begin(doc, c.key.data(), KeyLength(c.key), &operand),
                     "query filter");
  bson::CheckWritten(c.value.AppendChecked(&operand, *c.op), "query filter");
  bson_append_document_end(doc, &operand);
}

bson::Document QueryImp::BuildQuery() const {
  // A key met again, and every "$and", becomes an item of one "$and", written where the first
  // of them stands: the filter means the same (an AND of everything), and names no key twice,
  // which servers take differently (one drops the connection).
  std::vector<bool> folded(filter_.size(), false);
  std::optional<std::size_t> and_at;
  // The views point into the keys of filter_, which does not change during the build.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < filter_.size(); ++i) {
    const Condition& c = filter_[i];
    const bool and_list = c.key == builder::kAnd && !c.op.has_value() && c.value.IsArray();
    // An "$and" list short-circuits the test, so its key is not entered in `seen`. For other keys
    // a failed insert means that the key was met before.
    if (and_list || !seen.insert(c.key).second) {
      folded[i] = true;
      if (!and_at) and_at = i;
    }
  }
  bson::Document doc;
  for (std::size_t i = 0; i < filter_.size(); ++i) {
    if (!folded[i]) {
      AppendCondition(doc.get(), filter_[i]);
      continue;
    }
    // The later folded entries were already written along with the first one.
    if (i != and_at) continue;
    bson_t items;
    bson::CheckWritten(
        bson_append_array_begin(doc.get(), builder::kAnd, KeyLength(builder::kAnd), &items),
        "query filter");
    // Runs on across all folded conditions, so the array keys are consecutive whichever condition
    // an item came from.
    std::size_t n = 0;
    for (std::size_t j = i; j < filter_.size(); ++j) {
      if (!folded[j]) continue;
      const Condition& c = filter_[j];
      if (c.key == builder::kAnd && !c.op.has_value() && c.value.IsArray()) {
        // The items are spliced in, not nested: the lists [x] and [y, z] become [x, y, z]. An
        // empty list adds nothing, so a lone And of no queries gives "$and": [].
        for (const bson::Value& item : *c.value.AsArray()) {
          bson::CheckWritten(item.AppendChecked(&items, bson::ArrayKey(n++).view()),
                             "query filter");
        }
        continue;
      }
      // A repeated key gets a document of its own: a second condition name = "b" becomes the item
      // {"name": "b"}.
      bson::Document single;
      AppendCondition(single.get(), c);
      bson::CheckWritten(
          bson::Value(std::move(single)).AppendChecked(&items, bson::ArrayKey(n++).view()),
          "query filter");
    }
    bson_append_array_end(doc.get(), &items);
  }
  return doc;
}

// The operator is checked only as a BSON key, not against a list of known operators.
QueryImp& QueryImp::Comparison(const builder::Field& field, const builder::MongoOperation& op,
                               bson::Value value) {
  return Append(field.Build(), op, std::move(value));
}

QueryImp& QueryImp::Filter(const builder::Field& field, bson::Value value) {
  return Append(field.Build(), builder::kEq, std::move(value));
}

QueryImp& QueryImp::FilterByField(const builder::Field& field, bson::Value value) {
  return Append(field.Build(), std::nullopt, std::move(value));
}

// A list among the values is unpacked by one level, and deeper lists stay whole: the values [[1,
// 2], 3] and 4 give [[1, 2], 3, 4].
QueryImp& QueryImp::In(const builder::Field& field, std::vector<bson::Value> values) {
  bson::Value::Array flat;
  flat.reserve(values.size());
  for (bson::Value& v : values) {
    if (const bson::Value::Array* list = v.AsArray()) {
      flat.insert(flat.end(), list->begin(), list->end());
    } else {
      flat.push_back(std::move(v));
    }
  }
  return Append(field.Build(), builder::kIn, bson::Value(std::move(flat)));
}

// An absent value clears an earlier limit, while a negative one is refused and leaves the earlier
// limit in force. Offset works the same way.
QueryImp& QueryImp::Limit(std::optional<std::int64_t> limit) {
  if (berrors::Error refused = builder::CheckPaging(limit, std::nullopt)) {
    return Refuse(std::move(refused));
  }
  limit_ = limit;
  return *this;
}

QueryImp& QueryImp::Offset(std::optional<std::int64_t> offset) {
  if (berrors::Error refused = builder::CheckPaging(std::nullopt, offset)) {
    return Refuse(std::move(refused));
  }
  offset_ = offset;
  return *this;
}

QueryImp& QueryImp::Or(Filters filters) { return Combine(builder::kOr, filters); }

QueryImp& QueryImp::Or(const std::vector<const builder::Query*>& filters) {
  return Combine(builder::kOr, filters);
}

// The expression is stored bare, not under "$eq", since MongoDB would then compare the field with
// the expression itself instead of matching its text.
QueryImp& QueryImp::RegEx(const builder::Field& field, std::string pattern, std::string options) {
  return Append(field.Build(), std::nullopt,
                bson::Regex{.pattern = std::move(pattern), .options = std::move(options)});
}

// Sort keys do not pass through Append, so the path is checked here. A refused key is left out and
// the others keep their order.
QueryImp& QueryImp::Sort(const builder::Field& field, bool ascending) {
  std::string path = field.Build();
  if (berrors::Error refused = bson::ValidKey(path)) return Refuse(std::move(refused));
  sort_.emplace_back(std::move(path), ascending ? 1 : -1);
  return *this;
}

QueryImp NewQueryImp() { return QueryImp(); }

}  // namespace tagstore::builderimp
