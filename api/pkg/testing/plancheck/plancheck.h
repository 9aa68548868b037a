// The query-plan check: every read, count, update and delete that a client sends is judged
// against the indexes declared on its collection, by a model of MongoDB's query planner.
// Test-only; not installed.
//
// None of the test servers (FerretDB, the in-memory server) answers a filtered or sorted read
// from an index, so index use cannot be measured there. Instead a Recorder, attached to a
// client as its command observer, learns the declared indexes from the createIndexes commands
// it sees (plus the built-in {_id: 1} of every collection) and judges each query-bearing
// command as it is sent. A command that MongoDB would answer by a collection scan, or by a
// blocking in-memory sort of more than a page, becomes a Finding.
//
// The modelled planner rules:
//
// Predicates. The filter is read as an AND: the top-level fields, with "$and" flattened at
// any depth (a one-branch "$or" too). Per field:
//   - equality: {f: v}, {f: {$eq: v}}, and {f: {$in: [...]}} (a set of points);
//   - range: $gt, $gte, $lt, $lte, and a regular expression that is anchored at the start
//     ("^abc" without the multi-line flag "m", or "\Aabc"), case-sensitive (no "i"), not
//     extended (no "x"), without alternation ("^a|b" matches "b" anywhere) and with a literal
//     prefix ("^(ab)", "^[ab]" and "^a?" have none; a character that "?", "*" or "{"
//     quantifies is not part of it): the range of strings that start with the prefix;
//   - anything else is residual, checked on each fetched document and never an index bound:
//     $ne, $nin, $not, $exists, $type, $size, $all, $elemMatch, $mod, other regular
//     expressions (an "$in" that holds one included), and the top-level $expr, $where,
//     $text, $nor.
//   Several predicates on one field combine: an equality wins over a range.
//
// Collation. A command has the collation it gives ({locale: "simple"} or none: the simple
// one, unless its collection was created with a default collation, which it then takes);
// an index has the collation it was declared with, or else its collection's default (the
// {_id: 1} index too). Collations are compared as written, their fields in any order: two
// spellings of one collation count as different. A condition that compares strings (a
// string value or bound, or a document or array, which may hold strings; an anchored
// regular expression) bounds a key of an index only when the index has the command's
// collation; with another one it is residual for that index. An anchored regular expression
// bounds only an index of the simple collation (a collated index holds collation keys, not
// the strings). Conditions on other values (identifiers, dates, numbers, booleans) bound
// any index.
//
// Candidate plans. For each declared index, a single-index plan. Each key field of the index
// is bounded by its field's equality (points) or else range, or not at all. An index is
// usable only when its first key field is bounded. An index scan without bounds on its
// leading field (a full scan in index order, even one that would provide the sort, and even
// with a limit) is judged a collection scan: for a caller that pages through it, it reads the
// whole collection. A hashed key gives equality bounds only, and no order.
//
// Selectivity (equality first). When the filter has an equality predicate, a plan is usable
// only when its index leads with one of them. A plan led by a range alone (say {_id: 1} for
// {organizationRef: X, _id: {$gt: c}}) reads every key of the range, those of every other
// value of the equality field included (for a tenant field: every other tenant), so it is no
// better than a collection scan for this check. A filter of ranges only may use a range-led
// plan.
//
// $or. Each branch of an "$or" of the AND is planned with the AND's other field predicates
// pushed into it, as MongoDB does (so {organizationRef: X, $or: [{_id: a}, {name: n}]}
// plans the branch {organizationRef: X, name: n}, and the selectivity rule holds there
// too). The "$or" is served when each branch has a usable plan (MongoDB unions the
// branches' index scans); otherwise it is residual (the keyset tie-break
// {$or: [{nameFold: {$gt: k}}, {_id: {$gt: i}}]} beside nameFold: {$gte: k} is one: it is
// checked on the documents of the range), and the query needs a usable plan for the rest of
// the AND.
//
// Sort. A plan provides the sort in one of two ways.
//   - The index's order. Its key fields that carry a single point are constant: they are
//     dropped from the index's key pattern and from the sort (MongoDB knows only the
//     index's own fields to be constant: a sort key on a pinned field that the index lacks
//     is not dropped). The sort is provided when what is left of the sort is a prefix of what
//     is left of the key pattern, with directions all equal to the sort's or all reversed
//     (the index walked backwards).
//   - Explosion. The index's leading key fields whose bounds are points (single points and
//     "$in"s alike) are exploded into one ordered scan per combination of their points, at
//     most 200 scans in all (the product of the fields' point counts), and the runs are
//     merged. The sort, as sent (nothing dropped, not even a pinned key), must then be a
//     prefix of the key fields after those point fields, with directions all equal or all
//     reversed; the first of them carries a range or no condition. So a sort on the field
//     after an "$in" is provided, a sort whose keys have an "$in" field between them is
//     not, nor one that repeats a pinned key which the explosion consumed ({nameFold: 1,
//     _id: 1} with nameFold pinned and an "$in" before it: send {_id: 1}).
//   An index's order ends at a hashed key (unless it holds a single point) and, for a
//   command of another collation than the index's, at the first key whose bounds may hold
//   strings (a key without bounds for this index): an index of another collation orders
//   strings differently (so under a collation, the simple {_id: 1} index does not provide a
//   sort on an "_id" it does not bound). A served "$or" provides the sort when each branch's
//   plan does (a merge of sorted runs).
//
// Verdict. A command is served when a usable plan exists that provides the requested sort or
// needs no sort. When every usable plan needs a blocking sort, the sort is acceptable only
// over a bounded input: the filter holds "_id" to a point set of n values ({_id: v}, or
// {_id: {$in: [...]}} with n values), and n is at most kPageBound or at most the command's
// limit. Otherwise it is a blocking sort of an unbounded input. Without a usable plan the
// command is a collection scan.
//
// Commands judged: find (filter, sort, limit, skip), aggregate (its leading $match stages as
// the filter, then a $sort, $skip and $limit that follow them; a pipeline with neither $match
// nor $sort reads the whole collection), count (an empty query without skip or limit is
// answered from the collection's metadata, so it is served), distinct (its query; an empty
// query is served by an index that leads with the key and has the command's collation, a
// DISTINCT_SCAN), update (each updates[].q), delete (each deletes[].q) and findAndModify
// (query and sort, limit 1), each under its collation (updates[].collation and
// deletes[].collation for a statement). Every other command carries no query and is not
// judged: insert, getMore (its find was judged), killCursors, createIndexes, listIndexes,
// listCollections, drop, ping, hello, endSessions...
//
// Declared indexes: from createIndexes (the key pattern in order, and the collation; unique
// and TTL options play no part), and a collection's default collation from create. Partial,
// hidden and wildcard indexes, and text or geo keys, are not declared: the model cannot tell
// when the planner may use them, so it assumes it may not. drop forgets a collection's
// indexes and default collation, dropDatabase those of a database, dropIndexes the named
// indexes.
#ifndef API_PKG_TESTING_PLANCHECK_PLANCHECK_H_
#define API_PKG_TESTING_PLANCHECK_PLANCHECK_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/pkg/mongo/bson/document.h"
#include "api/pkg/mongo/options.h"

namespace tagstore::plancheck {

// The largest input a blocking sort may have without a limit that bounds it: a page.
inline constexpr std::int64_t kPageBound = 1001;

// The largest "$in" that MongoDB explodes into point scans to provide a sort.
inline constexpr std::int64_t kMaxExplodedIn = 200;

// One key of an index: its field and direction (1 or -1; 0 for a hashed key).
struct IndexKey {
  std::string field;
  int direction = 1;
  friend bool operator==(const IndexKey&, const IndexKey&) = default;
};

// A declared index: its name, key pattern and collation.
struct Index {
  std::string name;
  std::vector<IndexKey> keys;
  std::string collation;  // CollationOf its declared collation; empty: the simple one

  // The key pattern as written in a shell, {organizationRef: 1, _id: 1}, followed by
  // " collation {...}" when the collation is not the simple one.
  [[nodiscard]] std::string Pattern() const;
};

// A collation document as the model compares it: its fields sorted by name, "{locale: "en",
// strength: 2}"; empty for the simple collation (an empty document, or {locale: "simple"}).
[[nodiscard]] std::string CollationOf(bson::DocumentView document);

// The built-in index of every collection.
[[nodiscard]] Index IDIndex();

// The declared indexes of every collection seen, by database and collection. A value type;
// not synchronised.
class Catalog {
 public:
  // Adds `index` to the collection, replacing one of the same name.
  void Declare(std::string_view database, std::string_view collection, Index index);

  // Applies a command that declares or forgets indexes or a default collation (createIndexes,
  // create, drop, dropDatabase, dropIndexes); returns whether `command` was one.
  bool Apply(std::string_view database, bson::DocumentView command);

  // The collection's default collation (CollationOf), from the create command that made it;
  // empty: the simple one.
  [[nodiscard]] std::string DefaultCollation(std::string_view database,
                                             std::string_view collection) const;

  // The {_id: 1} index (of the default collation), then the collection's declared indexes in
  // the order declared.
  [[nodiscard]] std::vector<Index> IndexesOf(std::string_view database,
                                             std::string_view collection) const;

 private:
  std::map<std::pair<std::string, std::string>, std::vector<Index>, std::less<>> indexes_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> collations_;
};

// What the modelled planner makes of one query.
enum class Verdict {
  kServed,          // a usable index, no blocking sort of more than a page
  kCollectionScan,  // no usable index: every document of the collection is read
  kBlockingSort,    // a usable index, but the sort is done in memory over an unbounded input
};

[[nodiscard]] std::string_view VerdictName(Verdict verdict);

// One query as the planner sees it.
struct Query {
  bson::Document filter;
  bson::Document sort;  // empty: no sort
  std::optional<std::int64_t> limit;
  std::int64_t skip = 0;
  std::string collation;  // CollationOf the command's collation; empty: the simple one
};

// The outcome for a query: the verdict, the plan it rests on (an index pattern, "$or of ...",
// or empty) and, unless served, why.
struct Plan {
  Verdict verdict = Verdict::kCollectionScan;
  std::string plan;
  std::string reason;
};

// Judges `query` against `indexes` (those of its collection).
[[nodiscard]] Plan PlanQuery(const std::vector<Index>& indexes, const Query& query);

// A query-bearing command that MongoDB would not answer from an index.
struct Finding {
  std::string command;  // "find", "aggregate", "update", ...
  std::string database;
  std::string collection;
  std::string filter;      // relaxed extended JSON
  std::string sort;        // relaxed extended JSON; empty without a sort
  std::string shape;       // the filter with every value replaced by "?", e.g. {"a": "?"}
  std::string sort_shape;  // the sort's key pattern; empty without a sort
  std::optional<std::int64_t> limit;
  std::string collation;  // CollationOf the command's collation; empty: the simple one
  Verdict verdict = Verdict::kCollectionScan;
  std::string reason;
  std::vector<std::string> considered;  // the key patterns of the collection's indexes

  // "find test_tags_db.tags filter {...} sort {...} limit 256: blocking sort: ... (indexes:
  // ...)".
  [[nodiscard]] std::string Text() const;
};

// Whether a command of this name carries a query that Judge judges (find, aggregate, count,
// distinct, update, delete, findAndModify).
[[nodiscard]] bool CarriesQuery(std::string_view command_name);

// Judges one command sent to `database` against the indexes `catalog` knows: a Finding for
// each query of it that is not served (an update or delete may carry several), none for a
// served command or one without a query.
[[nodiscard]] std::vector<Finding> Judge(const Catalog& catalog, std::string_view database,
                                         bson::DocumentView command);

// The filter's shape: its keys and operators kept, every value replaced by "?" (an array of
// values by ["?"]), as relaxed JSON. Equal shapes are the same query with other values.
[[nodiscard]] std::string Shape(bson::DocumentView filter);

// The observer to attach to every client of one server (see mongo::ClientOptions): learns the
// declared indexes and judges each command as it starts. Findings of the same command, shape,
// sort pattern, collation and collection (in databases whose names differ only by a trailing
// "_<hex>") are kept once, with the number of times seen (with or without a limit counts as
// another finding). Thread-safe.
class Recorder final : public mongo::CommandObserver {
 public:
  void OnCommandStarted(const mongo::CommandStarted& command) override;

  // A finding and how often it was seen.
  struct Entry {
    Finding finding;
    std::int64_t count = 0;
  };

  // Every finding so far, in the order first seen.
  [[nodiscard]] std::vector<Entry> Findings() const;

  // How many commands were judged, served or not.
  [[nodiscard]] std::int64_t Judged() const;

  // Forgets the findings (the declared indexes stay).
  void ClearFindings();

 private:
  mutable std::mutex mu_;
  Catalog catalog_;
  std::vector<Entry> findings_;
  std::map<std::string, std::size_t> index_of_;  // grouping key -> position in findings_
  std::int64_t judged_ = 0;
};

// Adds the findings of `more` to `into`, counting a finding that `into` has already (the same
// command, shape and collection, in databases whose names differ only by a trailing "_<hex>")
// once more rather than listing it again.
void MergeFindings(std::vector<Recorder::Entry>& into, const std::vector<Recorder::Entry>& more);

}  // namespace tagstore::plancheck

#endif  // API_PKG_TESTING_PLANCHECK_PLANCHECK_H_
