// Unit tests of the query-plan check: the planner model over a table of queries and indexes,
// the commands it judges, the catalog it learns, the recorder, and the exceptions. No server.
#include "api/pkg/testing/plancheck/plancheck.h"

#include <bson/bson.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "api/pkg/testing/plancheck/exceptions.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::plancheck {
namespace {

using ::testing::HasSubstr;
using testutil::Doc;

// Extended JSON values spliced into filters by string concatenation. The $oid form makes them
// identifiers rather than strings, which matters under a collation: a condition on an identifier
// bounds an index of any collation, while one on a string bounds only an index of the command's
// own collation.
const std::string kOrg = R"({"$oid": "65a000000000000000000001"})";
const std::string kID = R"({"$oid": "65a000000000000000000002"})";

// Leaving out the collation gives an empty string, which the model reads as the simple collation.
// The braces fill Index by position, so the order name, keys, collation must stay that of the
// struct.
Index Idx(std::string name, std::vector<IndexKey> keys, std::string collation = {}) {
  return {std::move(name), std::move(keys), std::move(collation)};
}

// The index sets of the table.
const std::vector<Index> kIDOnly = {IDIndex()};
// Bounds an equality on organizationRef but says nothing about order within it. A sort by _id over
// this set therefore has a usable plan and still blocks, which separates kBlockingSort from
// kCollectionScan in the cases below.
const std::vector<Index> kOrgIndex = {IDIndex(), Idx("org", {{"organizationRef", 1}})};
// The three organization indexes overlap, so a query is served here when one of them suits it.
// With 201 permission references and a sort by _id, org_perm_id would need 201 scans, over the cap
// of 200, but org_id still serves the page with permissionRef checked on each document.
const std::vector<Index> kCompound = {
    IDIndex(), Idx("org", {{"organizationRef", 1}}),
    Idx("org_id", {{"organizationRef", 1}, {"_id", 1}}),
    Idx("org_perm_id", {{"organizationRef", 1}, {"permissionRef", 1}, {"_id", 1}})};
// The same set without org_id: an _id order under one organization can then come only from
// exploding the points of permissionRef, so the cap of 200 scans decides the verdict.
const std::vector<Index> kOrgPermID = {
    IDIndex(), Idx("org_perm_id", {{"organizationRef", 1}, {"permissionRef", 1}, {"_id", 1}})};
// Read with kACB, which holds the same fields with b and c swapped. For {a: 1, c: {$gt: 5}} sorted
// by b, this index drops the pinned a and leaves b, c, of which the sort is a prefix. kACB leaves
// c, b, and the range on c comes before b, so the sort blocks.
const std::vector<Index> kABC = {IDIndex(), Idx("abc", {{"a", 1}, {"b", 1}, {"c", 1}})};
const std::vector<Index> kACB = {IDIndex(), Idx("acb", {{"a", 1}, {"c", 1}, {"b", 1}})};
// Has a sort key on each side of c. For {a: 1, c: {$in: [1, 2]}} sorted by b, d, explosion takes
// the leading point field a and stops at b, which has no points. What follows is b, c, d, and {b,
// d} is not a prefix of it.
const std::vector<Index> kABCD = {IDIndex(), Idx("abcd", {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}})};
// Shows the two ways to an order. With an "$in" of 201 values on a, a sort by b needs 201 merged
// scans and blocks, while a sort by a, b is the index's own order and needs no explosion, so it is
// served.
const std::vector<Index> kAB = {IDIndex(), Idx("ab", {{"a", 1}, {"b", 1}})};
const std::vector<Index> kName = {IDIndex(), Idx("name", {{"name", 1}})};
// Direction 0 marks the hashed key. It takes an equality and no range. A sort on h beside {h: 5}
// is still served, because the single point makes h constant and drops it from the sort.
const std::vector<Index> kHashed = {IDIndex(), Idx("h", {{"h", 0}})};

// A JSON array of n distinct object identifiers (or integers).
std::string IDs(int n, bool oids = true) {
  // The values are distinct, so n is the number of points that the model compares with its bounds:
  // 200 exploded scans and a page of 1001. IDs(3, false) gives "[0, 1, 2]", and n = 0 gives "[]".
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    // Room for 24 hexadecimal digits and the terminating zero: a fixed prefix of 16 digits, then i
    // padded to 8. The padding keeps the length right for an object identifier, whatever the value
    // of i.
    char hex[25];
    std::snprintf(hex, sizeof hex, "65a0000000000000%08x", i);
    // The separator goes before each element but the first, so no trailing comma is left, which
    // JSON would refuse. Wrapping hex in std::string is needed because two character pointers
    // cannot be added.
    out += (i > 0 ? ", " : "") +
           (oids ? R"({"$oid": ")" + std::string(hex) + "\"}" : std::to_string(i));
  }
  return out + "]";
}

// One row of a planner table. The collation and skip are not part of it: the loops that run the
// rows leave both at their defaults, the simple collation and 0.
struct Case {
  std::string name;
  // Points at a named index set instead of copying it. The set must outlive the row, so rows take
  // the address of a namespace constant or of a vector local to the test, never of a temporary.
  const std::vector<Index>* indexes;
  std::string filter;
  std::string sort;  // empty: none
  // Matters to a blocking sort only when the filter holds _id to a set of points. 1500 identifiers
  // sorted by name exceed the page of 1001 and block without a limit, but are served with a limit
  // of 1500.
  std::optional<std::int64_t> limit;
  Verdict want;
};

// Each group of rows puts a served query beside a near twin that is not, so that a rule made too
// lax or too strict breaks one of the pair. When a planner rule changes, add rows on both sides of
// its boundary.
TEST(PlanQueryTest, Table) {
  // The scan cap is on the product over all exploded fields, not on each "$in". Over kACB, 10
  // values of a and 20 of c make 200 scans and the sort by b is served; 15 and 15 make 225 and it
  // blocks, although each list is short.
  const std::vector<Case> cases = {
      // _id lookups and bounded in-memory sorts.
      {"empty filter", &kIDOnly, "{}", "", {}, Verdict::kCollectionScan},
      {"empty filter with a limit", &kIDOnly, "{}", "", 1, Verdict::kCollectionScan},
      {"empty filter in _id order with a limit", &kIDOnly, "{}", R"({"_id": 1})", 10,
       Verdict::kCollectionScan},
      {"_id equality", &kIDOnly, R"({"_id": )" + kID + "}", "", {}, Verdict::kServed},
      {"_id $eq", &kIDOnly, R"({"_id": {"$eq": )" + kID + "}}", R"({"_id": 1})", 1,
       Verdict::kServed},
      {"_id $in sorted by another field",
       &kIDOnly,
       R"({"_id": {"$in": )" + IDs(3) + "}}",
       R"({"name": 1})",
       {},
       Verdict::kServed},
      {"_id $in of more than a page, sorted",
       &kIDOnly,
       R"({"_id": {"$in": )" + IDs(1500) + "}}",
       R"({"name": 1})",
       {},
       Verdict::kBlockingSort},
      {"_id $in of more than a page, sorted, within the limit", &kIDOnly,
       R"({"_id": {"$in": )" + IDs(1500) + "}}", R"({"name": 1})", 1500, Verdict::kServed},
      {"$and of a caller's filter with _id $in", &kIDOnly,
       R"({"$and": [{"name": "n", "archived": {"$ne": true}}, {"_id": {"$in": )" + IDs(3) + "}}]}",
       "", 3, Verdict::kServed},
      {"_id range alone, in _id order", &kIDOnly, R"({"_id": {"$gt": )" + kID + "}}",
       R"({"_id": 1})", 256, Verdict::kServed},
      // A field without an index, and residual predicates.
      {"unindexed equality", &kIDOnly, R"({"name": "x"})", "", {}, Verdict::kCollectionScan},
      {"unindexed range",
       &kOrgIndex,
       R"({"createdAt": {"$gt": 5}})",
       "",
       {},
       Verdict::kCollectionScan},
      {"organization",
       &kOrgIndex,
       R"({"organizationRef": )" + kOrg + "}",
       "",
       {},
       Verdict::kServed},
      {"organization and a residual predicate", &kOrgIndex,
       R"({"organizationRef": )" + kOrg + R"(, "name": {"$regex": "tag"}})", "", 10,
       Verdict::kServed},
      {"$ne is residual",
       &kOrgIndex,
       R"({"organizationRef": {"$ne": )" + kOrg + "}}",
       "",
       {},
       Verdict::kCollectionScan},
      {"$exists is residual",
       &kOrgIndex,
       R"({"organizationRef": {"$exists": true}})",
       "",
       {},
       Verdict::kCollectionScan},
      {"$nin is residual",
       &kOrgIndex,
       R"({"organizationRef": {"$nin": [1, 2]}})",
       "",
       {},
       Verdict::kCollectionScan},
      {"$expr is residual",
       &kOrgIndex,
       R"({"$expr": {"$eq": ["$a", "$b"]}})",
       "",
       {},
       Verdict::kCollectionScan},
      {"anchored regex is a range",
       &kName,
       R"({"name": {"$regex": "^ab"}})",
       "",
       {},
       Verdict::kServed},
      {"anchored regex value is a range",
       &kName,
       R"({"name": {"$regularExpression": {"pattern": "^ab", "options": ""}}})",
       "",
       {},
       Verdict::kServed},
      {"unanchored regex is residual",
       &kName,
       R"({"name": {"$regex": "ab"}})",
       "",
       {},
       Verdict::kCollectionScan},
      {"$in holding a regex is residual",
       &kName,
       R"({"name": {"$in": ["a", {"$regularExpression": {"pattern": "b", "options": ""}}]}})",
       "",
       {},
       Verdict::kCollectionScan},
      {"case-insensitive regex is residual",
       &kName,
       R"({"name": {"$regex": "^ab", "$options": "i"}})",
       "",
       {},
       Verdict::kCollectionScan},
      // Sorts.
      {"organization sorted by _id, one-key index",
       &kOrgIndex,
       R"({"organizationRef": )" + kOrg + "}",
       R"({"_id": 1})",
       {},
       Verdict::kBlockingSort},
      {"organization sorted by _id, compound index",
       &kCompound,
       R"({"organizationRef": )" + kOrg + "}",
       R"({"_id": 1})",
       {},
       Verdict::kServed},
      {"reversed sort", &kCompound, R"({"organizationRef": )" + kOrg + "}", R"({"_id": -1})", 10,
       Verdict::kServed},
      {"sort with the equality field first", &kCompound, R"({"organizationRef": )" + kOrg + "}",
       R"({"organizationRef": -1, "_id": -1})", 10, Verdict::kServed},
      {"sort on a field not in the index", &kCompound, R"({"organizationRef": )" + kOrg + "}",
       R"({"name": 1})", 10, Verdict::kBlockingSort},
      {"mixed directions",
       &kAB,
       R"({"a": {"$gt": 1}})",
       R"({"a": 1, "b": -1})",
       {},
       Verdict::kBlockingSort},
      {"both directions reversed",
       &kAB,
       R"({"a": {"$gt": 1}})",
       R"({"a": -1, "b": -1})",
       {},
       Verdict::kServed},
      {"equality, sort, range",
       &kABC,
       R"({"a": 1, "c": {"$gt": 5}})",
       R"({"b": 1})",
       {},
       Verdict::kServed},
      {"range before the sort key",
       &kACB,
       R"({"a": 1, "c": {"$gt": 5}})",
       R"({"b": 1})",
       {},
       Verdict::kBlockingSort},
      {"equalities in any order",
       &kABC,
       R"({"b": 2, "a": 1})",
       R"({"c": -1})",
       {},
       Verdict::kServed},
      // Keyset paging under an organization: a range on _id alone does not bound it.
      {"keyset page, one-key index", &kOrgIndex,
       R"({"organizationRef": )" + kOrg + R"(, "_id": {"$gt": )" + kID + "}}", R"({"_id": 1})", 256,
       Verdict::kBlockingSort},
      {"keyset page, compound index", &kCompound,
       R"({"$and": [{"organizationRef": )" + kOrg + R"(}, {"_id": {"$gt": )" + kID + "}}]}",
       R"({"_id": 1})", 256, Verdict::kServed},
      {"range-led index with an equality left over", &kIDOnly,
       R"({"name": "n", "_id": {"$gt": )" + kID + "}}", R"({"_id": 1})", 10,
       Verdict::kCollectionScan},
      // $in explosion.
      {"$in of 3 then sort",
       &kAB,
       R"({"a": {"$in": [1, 2, 3]}})",
       R"({"b": 1})",
       {},
       Verdict::kServed},
      {"$in of 200 then sort",
       &kAB,
       R"({"a": {"$in": )" + IDs(200, false) + "}}",
       R"({"b": 1})",
       {},
       Verdict::kServed},
      {"$in of 201 then sort",
       &kAB,
       R"({"a": {"$in": )" + IDs(201, false) + "}}",
       R"({"b": 1})",
       {},
       Verdict::kBlockingSort},
      {"$in of 201 sorted by itself",
       &kAB,
       R"({"a": {"$in": )" + IDs(201, false) + "}}",
       R"({"a": 1, "b": 1})",
       {},
       Verdict::kServed},
      {"listing by permission set", &kOrgPermID,
       R"({"$and": [{"name": "n"}, {"organizationRef": )" + kOrg +
           R"(}, {"permissionRef": {"$in": )" + IDs(5) + R"(}}, {"_id": {"$gt": )" + kID + "}}]}",
       R"({"_id": 1})", 100, Verdict::kServed},
      {"listing by a permission set of 201", &kOrgPermID,
       R"({"$and": [{"organizationRef": )" + kOrg + R"(}, {"permissionRef": {"$in": )" + IDs(201) +
           R"(}}, {"_id": {"$gt": )" + kID + "}}]}",
       R"({"_id": 1})", 100, Verdict::kBlockingSort},
      {"listing by a permission set of 201, with {organizationRef, _id}", &kCompound,
       R"({"$and": [{"organizationRef": )" + kOrg + R"(}, {"permissionRef": {"$in": )" + IDs(201) +
           R"(}}, {"_id": {"$gt": )" + kID + "}}]}",
       R"({"_id": 1})", 100, Verdict::kServed},
      // $or.
      {"$or with an unindexed branch",
       &kOrgIndex,
       R"({"$or": [{"organizationRef": )" + kOrg + R"(}, {"name": "n"}]})",
       "",
       {},
       Verdict::kCollectionScan},
      {"$or of indexed branches",
       &kOrgIndex,
       R"({"$or": [{"organizationRef": )" + kOrg + R"(}, {"_id": )" + kID + "}]}",
       "",
       {},
       Verdict::kServed},
      {"$or unserved, the rest of the AND served",
       &kOrgIndex,
       R"({"organizationRef": )" + kOrg + R"(, "$or": [{"name": "a"}, {"color": "b"}]})",
       "",
       {},
       Verdict::kServed},
      {"one-branch $or is its branch",
       &kOrgIndex,
       R"({"$or": [{"organizationRef": )" + kOrg + "}]}",
       "",
       {},
       Verdict::kServed},
      {"$or of checked identifiers",
       &kIDOnly,
       R"({"$and": [{"name": "n"}, {"$or": [{"_id": {"$in": )" + IDs(2) +
           R"(}, "permissionRef": 1, "organizationRef": 2}, {"_id": {"$in": )" + IDs(3) +
           R"(}, "permissionRef": 3, "organizationRef": 2}]}]})",
       R"({"name": 1})",
       {},
       Verdict::kServed},
      {"$or sorted, branches not in that order",
       &kOrgIndex,
       R"({"$or": [{"organizationRef": 1}, {"organizationRef": 2, "name": "x"}]})",
       R"({"_id": 1})",
       {},
       Verdict::kBlockingSort},
      {"$or sorted, each branch in order",
       &kCompound,
       R"({"$or": [{"organizationRef": 1}, {"organizationRef": 2, "name": "x"}]})",
       R"({"_id": 1})",
       {},
       Verdict::kServed},
      // An "$in" after the first sort key orders within each value of that key: the sort
      // is the index's own order. An "$in" before it is exploded: one scan per point, the
      // runs merged, at most 200 scans over all the point fields together.
      {"$in after the sort key",
       &kABC,
       R"({"a": 1, "c": {"$in": [1, 2]}})",
       R"({"b": 1})",
       {},
       Verdict::kServed},
      {"$in after the sort key, sorted by both",
       &kABC,
       R"({"a": 1, "c": {"$in": [1, 2]}})",
       R"({"b": 1, "c": 1})",
       {},
       Verdict::kServed},
      {"$in before the sort key, exploded",
       &kACB,
       R"({"a": 1, "c": {"$in": [1, 2]}})",
       R"({"b": 1})",
       {},
       Verdict::kServed},
      {"$in between two sort keys",
       &kABCD,
       R"({"a": 1, "c": {"$in": [1, 2]}})",
       R"({"b": 1, "d": 1})",
       {},
       Verdict::kBlockingSort},
      {"points before the sort key, exploded backwards",
       &kABC,
       R"({"a": {"$in": [1, 2]}, "b": {"$gt": 1}})",
       R"({"b": -1, "c": -1})",
       {},
       Verdict::kServed},
      {"exploded, mixed directions",
       &kABC,
       R"({"a": {"$in": [1, 2]}})",
       R"({"b": 1, "c": -1})",
       {},
       Verdict::kBlockingSort},
      {"two $in fields, 10 x 20 scans",
       &kACB,
       R"({"a": {"$in": )" + IDs(10, false) + R"(}, "c": {"$in": )" + IDs(20, false) + "}}",
       R"({"b": 1})",
       {},
       Verdict::kServed},
      {"two $in fields, 15 x 15 scans",
       &kACB,
       R"({"a": {"$in": )" + IDs(15, false) + R"(}, "c": {"$in": )" + IDs(15, false) + "}}",
       R"({"b": 1})",
       {},
       Verdict::kBlockingSort},
      {"exploded, the sort repeats a pinned key",
       &kACB,
       R"({"a": 1, "c": {"$in": [1, 2]}})",
       R"({"a": 1, "b": 1})",
       {},
       Verdict::kBlockingSort},
      {"pinned sort key that the index lacks",
       &kCompound,
       R"({"organizationRef": )" + kOrg + R"(, "name": "n"})",
       R"({"name": 1, "_id": 1})",
       {},
       Verdict::kBlockingSort},
      // Regular expressions: a bound needs an anchor, no alternation and a literal prefix.
      {"anchored regex with alternation",
       &kName,
       R"({"name": {"$regex": "^a|b"}})",
       "",
       {},
       Verdict::kCollectionScan},
      {"multi-line ^ anchors each line",
       &kName,
       R"({"name": {"$regex": "^ab", "$options": "m"}})",
       "",
       {},
       Verdict::kCollectionScan},
      {"\\A anchors the text, multi-line or not",
       &kName,
       R"({"name": {"$regex": "\\Aab", "$options": "m"}})",
       "",
       {},
       Verdict::kServed},
      {"anchored regex without a literal prefix",
       &kName,
       R"js({"name": {"$regex": "^(ab)"}})js",
       "",
       {},
       Verdict::kCollectionScan},
      {"anchored regex whose first character is optional",
       &kName,
       R"({"name": {"$regex": "^a?b"}})",
       "",
       {},
       Verdict::kCollectionScan},
      {"escaped punctuation is literal",
       &kName,
       R"({"name": {"$regex": "^\\.ab"}})",
       "",
       {},
       Verdict::kServed},
      // An "$or" branch is planned with the conditions around it: a range-led branch does not
      // escape the equality on the tenant.
      {"$or of _id ranges under an unindexed tenant",
       &kIDOnly,
       R"({"organizationRef": )" + kOrg + R"(, "$or": [{"_id": {"$gt": )" + kID +
           R"(}}, {"_id": {"$lt": )" + kID + "}}]}",
       "",
       {},
       Verdict::kCollectionScan},
      {"$or of _id ranges under an indexed tenant", &kCompound,
       R"({"organizationRef": )" + kOrg + R"(, "$or": [{"_id": {"$gt": )" + kID +
           R"(}}, {"_id": {"$lt": )" + kID + "}}]}",
       R"({"_id": 1})", 10, Verdict::kServed},
      // Hashed keys: equality only.
      {"hashed equality", &kHashed, R"({"h": 5})", "", {}, Verdict::kServed},
      {"hashed range", &kHashed, R"({"h": {"$gt": 5}})", "", {}, Verdict::kCollectionScan},
      {"hashed gives no order", &kHashed, R"({"h": 5})", R"({"h": 1})", {}, Verdict::kServed},
  };
  for (const Case& c : cases) {
    // The rows share the assertions below, so a failure would point at the same line for all of
    // them. The trace adds the name of the row to the message.
    SCOPED_TRACE(c.name);
    // A fresh Query for each row keeps a sort or limit of one row from leaking into the next.
    Query q;
    q.filter = Doc(c.filter);
    // An empty string is not a JSON document, so it is not parsed. The sort then stays a default
    // document, which the planner takes as no sort.
    if (!c.sort.empty()) q.sort = Doc(c.sort);
    q.limit = c.limit;
    const Plan plan = PlanQuery(*c.indexes, q);
    // Comparing the names instead of the enum values makes a failure print words such as "blocking
    // sort". The check relies on VerdictName giving each verdict a different name.
    EXPECT_EQ(VerdictName(plan.verdict), VerdictName(c.want))
        << "plan " << plan.plan << ", reason " << plan.reason;
    // A verdict other than served must explain itself, since the reason is what a developer reads
    // in a finding. Its wording is left to the Reasons test.
    if (c.want != Verdict::kServed) {
      EXPECT_FALSE(plan.reason.empty());
    }
  }
}

// ---- The searches over an organization's tags ----------------------------------------------

const Index kTagsOrg = Idx("org", {{"organizationRef", 1}});
// Pages one organization by _id whatever the permission condition is, because that condition is
// then checked on each document and needs no scan of its own. It is what serves the _id page under
// 201 permissions.
const Index kTagsOrgID = Idx("org_id", {{"organizationRef", 1}, {"_id", 1}});
// permissionRef stands between the organization and _id. The index gives an _id order when
// permissionRef is held to points whose scans can be merged, and none when the filter leaves
// permissionRef free.
const Index kTagsOrgPermID =
    Idx("org_perm_id", {{"organizationRef", 1}, {"permissionRef", 1}, {"_id", 1}});
// The trailing _id orders tags of equal nameFold, so the sort {nameFold: 1, _id: 1} matches in
// full once the organization is pinned and dropped.
const Index kTagsOrgName =
    Idx("org_name_id", {{"organizationRef", 1}, {"nameFold", 1}, {"_id", 1}});
// Both keys ascend although the searches want the newest first. The sort {updatedAt: -1, _id: -1}
// reverses both, so the index is walked backwards. A sort that reversed only one of them would
// block.
const Index kTagsOrgUpdated =
    Idx("org_updated_id", {{"organizationRef", 1}, {"updatedAt", 1}, {"_id", 1}});
// Serves a name order under a permission "$in" by one scan per reference. Without a permission
// condition the free permissionRef breaks the order by nameFold.
const Index kTagsOrgPermName =
    Idx("org_perm_name_id",
        {{"organizationRef", 1}, {"permissionRef", 1}, {"nameFold", 1}, {"_id", 1}});
const Index kTagsOrgPermUpdated =
    Idx("org_perm_updated_id",
        {{"organizationRef", 1}, {"permissionRef", 1}, {"updatedAt", 1}, {"_id", 1}});

// The {_id: 1} index and `indexes`.
std::vector<Index> With(std::vector<Index> indexes) {
  // Puts the built-in index first, the place Catalog::IndexesOf gives it. The parameter is taken
  // by value, so the caller's list is not changed, and With({}) yields the built-in index alone.
  indexes.insert(indexes.begin(), IDIndex());
  return indexes;
}

// Built from the constants above when the program starts. Constants of one source file are
// initialised from top to bottom, so this must stay below the indexes it copies and below kOrg and
// the other values they rest on.
const std::vector<Index> kTags = With({kTagsOrg, kTagsOrgID, kTagsOrgPermID, kTagsOrgName,
                                       kTagsOrgUpdated, kTagsOrgPermName, kTagsOrgPermUpdated});

// Every index of kTags but the one named.
std::vector<Index> TagsWithout(std::string_view name) {
  std::vector<Index> out;
  for (const Index& index : kTags) {
    // Compares Index::name, for example "org_id", not the name of the C++ constant. A name that
    // matches nothing returns the whole set, and a row that expects a blocking sort without its
    // index would then fail.
    if (index.name != name) out.push_back(index);
  }
  return out;
}

// The queries that the searches send, served by their indexes; and, without the index that
// serves each, a blocking sort or a collection scan. A permission plan's "$in" is served by
// the organization's index of the order (the references are then checked on each entry), or
// alone by the index that has permissionRef before the order's key.
TEST(PlanQueryTest, TagSearches) {
  // A fragment without the outer braces, as are most of those below, so that several can be joined
  // into one filter document. Fragments that would repeat a key go into separate objects of an
  // "$and" instead.
  const std::string org = R"("organizationRef": )" + kOrg;
  // n places the query on one side of the explosion cap. Below, perm(200) is served by a
  // permission index alone and perm(201) is a blocking sort there.
  const auto perm = [](int n) { return R"("permissionRef": {"$in": )" + IDs(n) + "}"; };
  const std::string after_id = R"("_id": {"$gt": )" + kID + "}";
  const std::string t = R"({"$date": "2024-05-01T10:00:00Z"})";
  // The page after the position ("urgent", kID) in ascending order. The "$gte" gives the index its
  // range; the "$or" then drops what was already read. An entry "urgent" with an _id up to kID
  // fails both branches, "urgent" with a greater _id passes the second, and "v" passes the first
  // whatever its _id.
  const std::string a_to_z =
      R"("nameFold": {"$gte": "urgent"}, "$or": [{"nameFold": {"$gt": "urgent"}}, {"_id": {"$gt": )" +
      kID + "}}]";
  // The mirror of a_to_z for a descending walk: each comparison is turned round, those on _id too.
  // Turning only the name would resume on the wrong side of kID among tags of equal name.
  const std::string z_to_a =
      R"("nameFold": {"$lte": "urgent"}, "$or": [{"nameFold": {"$lt": "urgent"}}, {"_id": {"$lt": )" +
      kID + "}}]";
  // The same position for the newest first. t appears in the outer range and in the "$or", and
  // both must hold the same instant, or the tie-break on _id would apply at a time other than the
  // edge of the range.
  const std::string newest = R"("updatedAt": {"$lte": )" + t +
                             R"(}, "$or": [{"updatedAt": {"$lt": )" + t +
                             R"(}}, {"_id": {"$lt": )" + kID + "}}]";
  // The half-open range from "ur" up to but not including "us" holds the strings that start with
  // "ur", "urgent" among them. It is a whole object because a_to_z also has a nameFold key: the
  // two meet in an "$and", not in one document with a repeated key.
  const std::string prefix = R"({"nameFold": {"$gte": "ur", "$lt": "us"}})";
  // Equalities on fields that none of these indexes has as a key. They add no bounds, and the plan
  // remains usable as long as its index leads with another equality of the filter, such as
  // organizationRef or _id.
  const std::string residual = R"("color": "red", "isArchived": false)";
  // Of the two fields only nameFold is an index key; name is checked on the fetched documents. The
  // equality makes nameFold a single point, so with {organizationRef, nameFold, _id} it drops out
  // of both the key pattern and the sort, leaving {_id: 1} to provide.
  const std::string exact = R"("name": "Urgent", "nameFold": "urgent")";
  const std::string by_id = R"({"_id": 1})";
  const std::string by_name = R"({"nameFold": 1, "_id": 1})";
  const std::string by_name_desc = R"({"nameFold": -1, "_id": -1})";
  const std::string by_newest = R"({"updatedAt": -1, "_id": -1})";
  const auto obj = [](const std::string& fields) { return "{" + fields + "}"; };
  // Joins two non-empty fragments, keeping their order. An empty argument would leave a stray
  // comma and make the filter invalid JSON. Not to be confused with With, which builds index sets.
  const auto with = [](const std::string& a, const std::string& b) { return a + ", " + b; };

  // Without org_id the other indexes still bound the organization, but each puts another key
  // before _id or has no _id. With no condition on that key, nothing provides the _id order, so
  // the page becomes a blocking sort.
  const std::vector<Index> no_org_id = TagsWithout("org_id");
  const std::vector<Index> no_org_name = TagsWithout("org_name_id");
  const std::vector<Index> no_org_updated = TagsWithout("org_updated_id");
  // No index on the organization at all. A filter by organization becomes a collection scan, yet
  // the final read of a page is served: its 1000 identifiers are points of _id, and sorting 1000
  // documents is within the page bound of 1001.
  const std::vector<Index> id_only = With({});
  // For the backfill, whose filter has a range on organizationRef and no equality. The selectivity
  // rule does not apply then, so an index led by that range is usable.
  const std::vector<Index> org_only = With({kTagsOrg});
  const std::vector<Index> name_only = With({kTagsOrgName});
  // Sets of one index show what that index can do alone. Under kTags another index could serve the
  // same query and hide that this one does not.
  const std::vector<Index> perm_id_only = With({kTagsOrgPermID});
  // With nameFold exact and 3 references, explosion consumes the organization, the references and
  // the name in 1 x 3 x 1 scans, leaving _id. A sort by {_id: 1} is then provided, but {nameFold:
  // 1, _id: 1} repeats a consumed key and blocks. A caller that pins the name has to sort by _id
  // alone.
  const std::vector<Index> perm_name_only = With({kTagsOrgPermName});
  const std::vector<Index> perm_updated_only = With({kTagsOrgPermUpdated});

  // The cap of 200 concerns order, not bounds. The count under 300 references has no sort, so its
  // long "$in" is served, while pages under 201 references block where only a permission index
  // could order them.
  const std::vector<Case> cases = {
      // _id order.
      {"_id page", &kTags, obj(with(org, after_id)), by_id, 51, Verdict::kServed},
      {"_id page with residual conditions", &kTags, obj(with(with(org, residual), after_id)), by_id,
       51, Verdict::kServed},
      {"_id page without {organizationRef, _id}", &no_org_id, obj(with(org, after_id)), by_id, 51,
       Verdict::kBlockingSort},
      {"_id page under permissions", &kTags, obj(with(with(org, perm(5)), after_id)), by_id, 51,
       Verdict::kServed},
      {"_id page under permissions, {org, perm, _id} alone", &perm_id_only,
       obj(with(with(org, perm(200)), after_id)), by_id, 51, Verdict::kServed},
      {"_id page under 201 permissions, {org, perm, _id} alone", &perm_id_only,
       obj(with(with(org, perm(201)), after_id)), by_id, 51, Verdict::kBlockingSort},
      {"_id page under 201 permissions", &kTags, obj(with(with(org, perm(201)), after_id)), by_id,
       51, Verdict::kServed},
      {"_id page without permissions, {org, perm, _id} alone", &perm_id_only,
       obj(with(org, after_id)), by_id, 51, Verdict::kBlockingSort},
      // Name A-Z and Z-A: a range on the first sort key and the tie-break "$or".
      {"first name page", &kTags, obj(org), by_name, 51, Verdict::kServed},
      {"name A-Z page", &kTags, obj(with(org, a_to_z)), by_name, 51, Verdict::kServed},
      {"name A-Z page without {organizationRef, nameFold, _id}", &no_org_name,
       obj(with(org, a_to_z)), by_name, 51, Verdict::kBlockingSort},
      {"name Z-A page, the index walked backwards", &kTags, obj(with(org, z_to_a)), by_name_desc,
       51, Verdict::kServed},
      {"name Z-A page without {organizationRef, nameFold, _id}", &no_org_name,
       obj(with(org, z_to_a)), by_name_desc, 51, Verdict::kBlockingSort},
      {"name A-Z page under permissions, {org, perm, nameFold, _id} alone", &perm_name_only,
       obj(with(with(org, perm(200)), a_to_z)), by_name, 51, Verdict::kServed},
      {"name Z-A page under permissions, {org, perm, nameFold, _id} alone", &perm_name_only,
       obj(with(with(org, perm(3)), z_to_a)), by_name_desc, 51, Verdict::kServed},
      {"first name page under permissions, {org, perm, nameFold, _id} alone", &perm_name_only,
       obj(with(org, perm(3))), by_name, 51, Verdict::kServed},
      {"name A-Z page under 201 permissions, {org, perm, nameFold, _id} alone", &perm_name_only,
       obj(with(with(org, perm(201)), a_to_z)), by_name, 51, Verdict::kBlockingSort},
      {"name prefix, name A-Z page", &kTags,
       R"({"$and": [{)" + org + "}, " + prefix + ", " + obj(a_to_z) + "]}", by_name, 51,
       Verdict::kServed},
      {"name prefix under permissions, {org, perm, nameFold, _id} alone", &perm_name_only,
       R"({"$and": [{)" + org + "}, {" + perm(4) + "}, " + prefix + "]}", by_name, 51,
       Verdict::kServed},
      // An exact name pins nameFold: the position is on _id alone.
      {"exact name, name order", &kTags, obj(with(with(org, exact), after_id)), by_name, 51,
       Verdict::kServed},
      {"exact name, name order, {org, nameFold, _id} alone", &name_only,
       obj(with(with(org, exact), after_id)), by_name, 51, Verdict::kServed},
      {"exact name, name order, {org, perm, nameFold, _id} alone", &perm_name_only,
       obj(with(with(org, exact), after_id)), by_name, 51, Verdict::kBlockingSort},
      {"exact name under permissions, name order", &kTags,
       obj(with(with(with(org, perm(3)), exact), after_id)), by_name, 51, Verdict::kServed},
      {"exact name under permissions, name order, {org, perm, nameFold, _id} alone",
       &perm_name_only, obj(with(with(with(org, perm(3)), exact), after_id)), by_name, 51,
       Verdict::kBlockingSort},
      {"exact name under permissions, _id order, {org, perm, nameFold, _id} alone", &perm_name_only,
       obj(with(with(with(org, perm(3)), exact), after_id)), by_id, 51, Verdict::kServed},
      {"exact name, newest first", &kTags, obj(with(with(org, exact), newest)), by_newest, 51,
       Verdict::kServed},
      // Newest update first.
      {"newest page", &kTags, obj(with(org, newest)), by_newest, 51, Verdict::kServed},
      {"newest page without {organizationRef, updatedAt, _id}", &no_org_updated,
       obj(with(org, newest)), by_newest, 51, Verdict::kBlockingSort},
      {"newest page under permissions, {org, perm, updatedAt, _id} alone", &perm_updated_only,
       obj(with(with(org, perm(200)), newest)), by_newest, 51, Verdict::kServed},
      {"newest page under 201 permissions, {org, perm, updatedAt, _id} alone", &perm_updated_only,
       obj(with(with(org, perm(201)), newest)), by_newest, 51, Verdict::kBlockingSort},
      {"newest page with a name prefix and residual conditions", &kTags,
       R"({"$and": [{)" + with(with(org, perm(7)), residual) + "}, " + prefix + ", " + obj(newest) +
           "]}",
       by_newest, 51, Verdict::kServed},
      // Counts, walks decided per object and the final read by identifier.
      {"count of a search",
       &kTags,
       R"({"$and": [{)" + with(with(org, perm(300)), residual) + "}, " + prefix + "]}",
       "",
       {},
       Verdict::kServed},
      {"count of a search without an index on the organization",
       &id_only,
       R"({"$and": [{)" + with(org, residual) + "}, " + prefix + "]}",
       "",
       {},
       Verdict::kCollectionScan},
      {"walk decided per object", &kTags, obj(with(with(org, residual), a_to_z)), by_name, 256,
       Verdict::kServed},
      {"final read of a page", &kTags,
       R"({"$and": [{)" + with(org, residual) + R"(}, {"_id": {"$in": )" + IDs(1000) + "}}]}",
       by_name, 1000, Verdict::kServed},
      {"final read of a page, {_id} alone", &id_only,
       R"({"$and": [{)" + with(org, residual) + R"(}, {"_id": {"$in": )" + IDs(1000) + "}}]}",
       by_name, 1000, Verdict::kServed},
      // The backfill at set-up: every organization, tags without a folded name.
      {"backfill read",
       &org_only,
       R"({"organizationRef": {"$gte": {"$oid": "000000000000000000000000"}, "$lte": {"$oid": "ffffffffffffffffffffffff"}}, "nameFold": {"$exists": false}})",
       "",
       {},
       Verdict::kServed},
      {"backfill read without an index on the organization",
       &id_only,
       R"({"organizationRef": {"$gte": {"$oid": "000000000000000000000000"}, "$lte": {"$oid": "ffffffffffffffffffffffff"}}, "nameFold": {"$exists": false}})",
       "",
       {},
       Verdict::kCollectionScan},
      {"backfill update",
       &id_only,
       R"({"_id": )" + kID + R"(, "name": "Urgent", "nameFold": {"$exists": false}})",
       "",
       {},
       Verdict::kServed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Query q;
    q.filter = Doc(c.filter);
    if (!c.sort.empty()) q.sort = Doc(c.sort);
    // The limit of 51 on the pages does not soften a blocking sort: they hold _id to a range at
    // most, not to a set of points, so the whole input would be sorted before the first 51 results
    // are known.
    q.limit = c.limit;
    const Plan plan = PlanQuery(*c.indexes, q);
    EXPECT_EQ(VerdictName(plan.verdict), VerdictName(c.want))
        << "plan " << plan.plan << ", reason " << plan.reason;
  }
}

// A condition on strings bounds an index, and an index orders strings, only in the command's
// collation; identifiers and dates bound any index.
TEST(PlanQueryTest, Collations) {
  // Already in the form that CollationOf returns: unquoted keys sorted by name. It is put straight
  // into Index and Query, and collations are compared as text, so a different spacing or field
  // order here would count as another collation.
  const std::string en2 = R"({locale: "en", strength: 2})";
  const std::vector<Index> simple = With({kTagsOrgID, kTagsOrgName, Idx("name", {{"name", 1}})});
  // The same keys and names as in the simple set, with only the two string indexes collated. A
  // difference in verdict between the sets therefore comes from the collation. kTagsOrgID stays
  // simple in both.
  const std::vector<Index> collated = With(
      {kTagsOrgID, Idx("org_name_id", kTagsOrgName.keys, en2), Idx("name", {{"name", 1}}, en2)});
  struct CollationCase {
    std::string name;
    const std::vector<Index>* indexes;
    std::string filter;
    std::string sort;
    // The canonical text, not JSON; empty for the simple collation.
    std::string collation;
    Verdict want;
  };
  const std::string org = R"("organizationRef": )" + kOrg;
  const std::string a_to_z =
      R"("nameFold": {"$gte": "urgent"}, "$or": [{"nameFold": {"$gt": "urgent"}}, {"_id": {"$gt": )" +
      kID + "}}]";
  // Under a collation the index lacks, the organization still bounds org_name_id, being an
  // identifier, but nameFold holds strings and its range becomes residual. Its order ends there
  // too, so the page is a blocking sort. An _id compared with an identifier keeps its order; an
  // _id without a condition might hold strings and loses it.
  const std::vector<CollationCase> cases = {
      {"name page, simple", &simple, "{" + org + ", " + a_to_z + "}",
       R"({"nameFold": 1, "_id": 1})", "", Verdict::kServed},
      {"name page in a collation the index lacks", &simple, "{" + org + ", " + a_to_z + "}",
       R"({"nameFold": 1, "_id": 1})", en2, Verdict::kBlockingSort},
      {"name page in the index's collation", &collated, "{" + org + ", " + a_to_z + "}",
       R"({"nameFold": 1, "_id": 1})", en2, Verdict::kServed},
      {"name page, simple, over a collated index", &collated, "{" + org + ", " + a_to_z + "}",
       R"({"nameFold": 1, "_id": 1})", "", Verdict::kBlockingSort},
      {"identifiers bound a simple index under a collation", &simple,
       "{" + org + R"(, "_id": {"$gt": )" + kID + "}}", R"({"_id": 1})", en2, Verdict::kServed},
      {"an unbounded _id is not ordered under a collation", &simple, "{" + org + "}",
       R"({"_id": 1})", en2, Verdict::kBlockingSort},
      {"string equality, index of another collation", &simple, R"({"name": "a"})", "", en2,
       Verdict::kCollectionScan},
      {"string equality, index of the same collation", &collated, R"({"name": "a"})", "", en2,
       Verdict::kServed},
      {"anchored regex, simple", &simple, R"({"name": {"$regex": "^ab"}})", "", "",
       Verdict::kServed},
      {"anchored regex over a collated index", &collated, R"({"name": {"$regex": "^ab"}})", "", en2,
       Verdict::kCollectionScan},
  };
  for (const CollationCase& c : cases) {
    SCOPED_TRACE(c.name);
    Query q;
    q.filter = Doc(c.filter);
    if (!c.sort.empty()) q.sort = Doc(c.sort);
    // One limit for all rows. It changes no verdict here, since none of the filters holds _id to
    // points, the case in which a limit can excuse a sort in memory.
    q.limit = 51;
    q.collation = c.collation;
    const Plan plan = PlanQuery(*c.indexes, q);
    EXPECT_EQ(VerdictName(plan.verdict), VerdictName(c.want))
        << "plan " << plan.plan << ", reason " << plan.reason;
  }
  // The input has its fields in the other order, which proves the sorting. The next two checks
  // cover both spellings of the simple collation, which must give the same empty text to compare
  // equal.
  EXPECT_EQ(CollationOf(Doc(R"({"strength": 2, "locale": "en"})")), en2);
  EXPECT_EQ(CollationOf(Doc(R"({"locale": "simple"})")), "");
  EXPECT_EQ(CollationOf(Doc("{}")), "");
}

// The reasons name what went wrong.
TEST(PlanQueryTest, Reasons) {
  // One query judged against two index sets, to obtain both kinds of failure: a usable index
  // without the order, then an index whose range leaves the organization unbounded.
  Query keyset;
  keyset.filter = Doc(R"({"organizationRef": )" + kOrg + R"(, "_id": {"$gt": )" + kID + "}}");
  keyset.sort = Doc(R"({"_id": 1})");
  keyset.limit = 256;
  const Plan sort = PlanQuery(kOrgIndex, keyset);
  EXPECT_EQ(sort.verdict, Verdict::kBlockingSort);
  // The plan names the index that bounds the query even though the sort fails, so the reader sees
  // which index would have to be extended with _id.
  EXPECT_EQ(sort.plan, "{organizationRef: 1}");
  EXPECT_THAT(sort.reason, HasSubstr("{_id: 1}"));

  const Plan scan = PlanQuery(kIDOnly, keyset);
  EXPECT_EQ(scan.verdict, Verdict::kCollectionScan);
  // The reason names both halves of the selectivity rule: the index led by a range, and the
  // equality it does not use. That index does provide the _id order, and is refused all the same.
  EXPECT_THAT(scan.reason, HasSubstr("{_id: 1} bounds only a range of _id"));
  EXPECT_THAT(scan.reason, HasSubstr("equality on organizationRef"));

  // A default Query has an empty filter and no sort, so nothing bounds an index.
  Query empty;
  EXPECT_THAT(PlanQuery(kIDOnly, empty).reason, HasSubstr("empty filter"));
}

// ---- Commands -------------------------------------------------------------------------------

Catalog OrgCatalog() {
  Catalog catalog;
  // EXPECT_TRUE and not ASSERT_TRUE, because a fatal assertion returns without a value and does
  // not compile in a function that returns a Catalog. The "unique" and "$db" fields show that a
  // command may carry more than the model reads.
  EXPECT_TRUE(catalog.Apply("db", Doc(R"({"createIndexes": "tags", "indexes": [
      {"key": {"organizationRef": 1}, "name": "organizationRef_1", "unique": false}],
      "$db": "db"})")));
  return catalog;
}

std::vector<std::string> Verdicts(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  out.reserve(findings.size());
  // VerdictName returns a string_view, which converts to std::string only explicitly; emplace_back
  // constructs the string in place where push_back would not compile.
  for (const Finding& f : findings) out.emplace_back(VerdictName(f.verdict));
  return out;
}

TEST(JudgeTest, Commands) {
  const Catalog catalog = OrgCatalog();
  const std::string org = R"({"organizationRef": )" + kOrg + "}";
  // An empty want covers two outcomes that Judge reports alike: a command that is served, and a
  // command that carries no query to judge. Otherwise the list has one verdict for each unserved
  // query, in order.
  struct CommandCase {
    std::string name;
    std::string command;
    std::vector<std::string> want;  // the verdicts of the findings
  };
  // A negative find limit asks for a single batch, and its magnitude bounds the sort: 2000
  // identifiers under a limit of -2000 are served, though 2000 exceeds the page of 1001. The
  // update has two statements and one finding, since the first goes by _id. A findAndModify by _id
  // may sort by an unindexed field, as it sorts one document.
  const std::vector<CommandCase> cases = {
      {"find served", R"({"find": "tags", "filter": )" + org + R"(, "limit": 5})", {}},
      {"find sorted",
       R"({"find": "tags", "filter": )" + org + R"(, "sort": {"_id": 1}})",
       {"blocking sort"}},
      {"find of another collection",
       R"({"find": "other", "filter": )" + org + "}",
       {"collection scan"}},
      {"find with a single-batch limit",
       R"({"find": "tags", "filter": {"_id": {"$in": )" + IDs(2000) +
           R"(}}, "sort": {"n": 1}, "limit": -2000})",
       {}},
      {"count documents",
       R"({"aggregate": "tags", "pipeline": [{"$match": )" + org +
           R"(}, {"$group": {"_id": 1, "n": {"$sum": 1}}}], "cursor": {}})",
       {}},
      {"count every document",
       R"({"aggregate": "tags", "pipeline": [{"$match": {}},
          {"$group": {"_id": 1, "n": {"$sum": 1}}}], "cursor": {}})",
       {"collection scan"}},
      {"aggregate without $match",
       R"({"aggregate": "tags", "pipeline": [{"$group": {"_id": "$a"}}]})",
       {"collection scan"}},
      {"aggregate $match, $sort, $limit",
       R"({"aggregate": "tags", "pipeline": [{"$match": )" + org +
           R"(}, {"$sort": {"_id": 1}}, {"$limit": 5}]})",
       {"blocking sort"}},
      {"aggregate $sort then $match",
       R"({"aggregate": "tags", "pipeline": [{"$sort": {"_id": 1}},
          {"$match": {"_id": )" +
           kID + R"(}}, {"$project": {"a": 1}}]})",
       {}},
      {"aggregate of two $match",
       R"({"aggregate": "tags", "pipeline": [{"$match": )" + org +
           R"(}, {"$match": {"name": "x"}}]})",
       {}},
      {"database aggregate", R"({"aggregate": 1, "pipeline": [{"$currentOp": {}}]})", {}},
      {"$collStats", R"({"aggregate": "tags", "pipeline": [{"$collStats": {}}]})", {}},
      {"count from metadata", R"({"count": "tags", "query": {}})", {}},
      {"count with a query", R"({"count": "tags", "query": {"name": "x"}})", {"collection scan"}},
      {"distinct under an organization",
       R"({"distinct": "tags", "key": "permissionRef", "query": )" + org + "}",
       {}},
      {"distinct of an indexed key", R"({"distinct": "tags", "key": "organizationRef"})", {}},
      {"distinct of another key",
       R"({"distinct": "tags", "key": "name", "query": {}})",
       {"collection scan"}},
      {"update of two statements",
       R"({"update": "tags", "ordered": true, "updates": [
          {"q": {"_id": )" +
           kID + R"(}, "u": {"$set": {"a": 1}}},
          {"q": {"name": "x"}, "u": {"$set": {"a": 1}}, "multi": true}]})",
       {"collection scan"}},
      {"delete", R"({"delete": "tags", "deletes": [{"q": {}, "limit": 0}]})", {"collection scan"}},
      {"findAndModify by _id",
       R"({"findAndModify": "tags", "query": {"_id": )" + kID +
           R"(}, "sort": {"name": 1}, "update": {"$set": {"a": 1}}})",
       {}},
      {"findAndModify sorted",
       R"({"findAndModify": "tags", "query": )" + org + R"(, "sort": {"name": 1}, "remove": true})",
       {"blocking sort"}},
      {"insert", R"({"insert": "tags", "documents": [{"a": 1}]})", {}},
      {"getMore", R"({"getMore": {"$numberLong": "5"}, "collection": "tags"})", {}},
      {"ping", R"({"ping": 1})", {}},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole list also catches a surplus finding and a wrong order, not just a
    // missing one.
    EXPECT_EQ(Verdicts(Judge(catalog, "db", Doc(c.command))), c.want);
  }
}

// Commands judged under their collation: the command's, else the collection's default; an
// index has the collation declared with it, else the collection's default.
TEST(JudgeTest, Collations) {
  Catalog catalog;
  // The index gives strength before locale and the commands below give locale first, so they match
  // only because both are put in canonical form. ASSERT_TRUE stops the test here, as the cases
  // mean nothing without the declarations.
  ASSERT_TRUE(catalog.Apply("db", Doc(R"({"createIndexes": "tags", "indexes": [
      {"key": {"nameFold": 1}, "name": "n", "collation": {"strength": 2, "locale": "en"}}]})")));
  ASSERT_TRUE(catalog.Apply("db", Doc(R"({"create": "folded",
      "collation": {"locale": "en", "strength": 2}})")));
  // Index n names no collation and takes the default that create gave to the collection; s opts
  // out by naming the simple one. A command without a collation then matches n and not s, so its
  // string equality on name finds no usable index.
  ASSERT_TRUE(catalog.Apply("db", Doc(R"({"createIndexes": "folded", "indexes": [
      {"key": {"nameFold": 1}, "name": "n"}, {"key": {"name": 1}, "name": "s",
       "collation": {"locale": "simple"}}]})")));
  // JSON to be placed in a command, unlike the canonical text of the planner test: here the
  // conversion is part of what is tested.
  const std::string en2 = R"({"locale": "en", "strength": 2})";
  struct CommandCase {
    std::string name;
    std::string command;
    std::vector<std::string> want;
  };
  // The update shows that a collation belongs to one statement: both look for the same nameFold,
  // the first is served and the second, without a collation, is the single finding. In the
  // distinct cases the collation of the index must match although the query is empty, since a
  // distinct scan compares the strings of the key.
  const std::vector<CommandCase> cases = {
      {"find in the index's collation",
       R"({"find": "tags", "filter": {"nameFold": "a"}, "collation": )" + en2 + "}",
       {}},
      {"find without a collation",
       R"({"find": "tags", "filter": {"nameFold": "a"}})",
       {"collection scan"}},
      {"statements of an update, each in its own collation",
       R"({"update": "tags", "updates": [
          {"q": {"nameFold": "a"}, "u": {"$set": {"x": 1}}, "collation": )" +
           en2 + R"(}, {"q": {"nameFold": "a"}, "u": {"$set": {"x": 1}}}]})",
       {"collection scan"}},
      {"count in the index's collation",
       R"({"count": "tags", "query": {"nameFold": "a"}, "collation": )" + en2 + "}",
       {}},
      {"the collection's default, for the command and the index",
       R"({"find": "folded", "filter": {"nameFold": "a"}})",
       {}},
      {"the simple collation asked for in a collated collection",
       R"({"find": "folded", "filter": {"nameFold": "a"}, "collation": {"locale": "simple"}})",
       {"collection scan"}},
      {"an index declared simple in a collated collection",
       R"({"find": "folded", "filter": {"name": "a"}})",
       {"collection scan"}},
      {"distinct scan in another collation",
       R"({"distinct": "tags", "key": "nameFold", "query": {}})",
       {"collection scan"}},
      {"distinct scan in the index's collation",
       R"({"distinct": "tags", "key": "nameFold", "query": {}, "collation": )" + en2 + "}",
       {}},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verdicts(Judge(catalog, "db", Doc(c.command))), c.want);
  }
  // A third collation, declared by no index, forces a finding whose text shows both sides: the
  // command's collation before the verdict, and the index's after its key pattern. That is how a
  // reader sees why an index on the right field was not used.
  const std::vector<Finding> findings =
      Judge(catalog, "db",
            Doc(R"({"find": "tags", "filter": {"nameFold": "a"}, "collation": {"locale": "fr"}})"));
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_THAT(findings[0].Text(), HasSubstr(R"(collation {locale: "fr"}: collection scan: )"));
  EXPECT_THAT(findings[0].Text(),
              HasSubstr(R"({nameFold: 1} collation {locale: "en", strength: 2})"));

  // A dropped collection must lose its default as well as its indexes. Otherwise a collection
  // created again under the name would be judged under the old collation.
  ASSERT_TRUE(catalog.Apply("db", Doc(R"({"drop": "folded"})")));
  EXPECT_EQ(catalog.DefaultCollation("db", "folded"), "");
}

TEST(JudgeTest, FindingNamesTheCommandAndCollection) {
  const Catalog catalog = OrgCatalog();
  const std::vector<Finding> findings =
      Judge(catalog, "db",
            Doc(R"({"find": "tags", "filter": {"organizationRef": )" + kOrg +
                R"(, "_id": {"$gt": )" + kID + R"(}}, "sort": {"_id": 1}, "limit": 256})"));
  // Fatal, because front() of an empty vector is undefined behaviour.
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings.front();
  EXPECT_EQ(f.command, "find");
  EXPECT_EQ(f.collection, "tags");
  // The operator "$gt" stays and its operand becomes "?", so pages that start at different
  // identifiers share one shape. This is also the text that the shape pattern of an exception is
  // matched against.
  EXPECT_EQ(f.shape, "{organizationRef: ?, _id: {$gt: ?}}");
  EXPECT_EQ(f.sort_shape, "{_id: 1}");
  // Lists the built-in index first, though no command declared it.
  EXPECT_THAT(f.considered, ::testing::ElementsAre("{_id: 1}", "{organizationRef: 1}"));
  const std::string text = f.Text();
  // The spaces inside the braces and before the colons come from the BSON library's JSON writer,
  // which prints the real values. The key patterns further on use the compact shell form.
  EXPECT_THAT(text, HasSubstr("find db.tags filter { \"organizationRef\" : { \"$oid\""));
  EXPECT_THAT(text, HasSubstr("sort { \"_id\" : 1 } limit 256: blocking sort: "));
  EXPECT_THAT(text, HasSubstr("(indexes: {_id: 1}, {organizationRef: 1})"));
}

TEST(ShapeTest, KeepsKeysAndOperatorsOnly) {
  EXPECT_EQ(Shape(Doc("{}")), "{}");
  // The three values of the "$in" collapse into one "?". Lists of different lengths thus have
  // equal shapes, and a finding is not repeated for each list size.
  EXPECT_EQ(Shape(Doc(R"({"$and": [{"organizationRef": 1}, {"_id": {"$in": [1, 2, 3]}}]})")),
            "{$and: [{organizationRef: ?}, {_id: {$in: [?]}}]}");
  // Branches of one shape are kept once, whatever their number.
  EXPECT_EQ(Shape(Doc(R"({"$or": [{"a": 1}, {"a": 2}, {"b": 3}], "c": {"x": 1}})")),
            "{$or: [{a: ?}, {b: ?}], c: {x: ?}}");
}

// ---- Catalog --------------------------------------------------------------------------------

TEST(CatalogTest, LearnsAndForgetsIndexes) {
  Catalog catalog;
  // Captures the catalog by reference, so each call reads its state after the commands applied so
  // far.
  const auto patterns = [&](std::string_view db, std::string_view coll) {
    std::vector<std::string> out;
    for (const Index& i : catalog.IndexesOf(db, coll)) out.push_back(i.Pattern());
    return out;
  };
  // A collection the catalog has never seen already has its built-in index, so a lookup by _id
  // needs no declaration.
  EXPECT_THAT(patterns("db", "tags"), ::testing::ElementsAre("{_id: 1}"));
  // Of the eight specifications three add an index. The partial, text, wildcard and hidden ones
  // are skipped, since the model does not assume the planner may use them, and {_id: 1} must not
  // appear twice beside the built-in index. The unique and expiring one counts like an ordinary
  // index.
  EXPECT_TRUE(catalog.Apply("db", Doc(R"({"createIndexes": "tags", "indexes": [
      {"key": {"organizationRef": 1, "_id": -1}, "name": "a"},
      {"key": {"h": "hashed"}, "name": "h"},
      {"key": {"expires": 1}, "name": "ttl", "expireAfterSeconds": 60, "unique": true},
      {"key": {"p": 1}, "name": "partial", "partialFilterExpression": {"p": {"$exists": true}}},
      {"key": {"t": "text"}, "name": "text"},
      {"key": {"$**": 1}, "name": "wildcard"},
      {"key": {"x": 1}, "name": "hidden", "hidden": true},
      {"key": {"_id": 1}, "name": "_id_"}]})")));
  EXPECT_THAT(patterns("db", "tags"),
              ::testing::ElementsAre("{_id: 1}", "{organizationRef: 1, _id: -1}", "{h: \"hashed\"}",
                                     "{expires: 1}"));
  // The key is the database and the collection together: a collection of the same name in another
  // database has learnt nothing.
  EXPECT_THAT(patterns("other", "tags"), ::testing::ElementsAre("{_id: 1}"));

  // The index field comes in three forms, each tried in turn: a name, a key pattern, and "*" for
  // all. The last must leave {_id: 1} in place.
  EXPECT_TRUE(catalog.Apply("db", Doc(R"({"dropIndexes": "tags", "index": "h"})")));
  EXPECT_TRUE(catalog.Apply("db", Doc(R"({"dropIndexes": "tags", "index": {"expires": 1}})")));
  EXPECT_THAT(patterns("db", "tags"),
              ::testing::ElementsAre("{_id: 1}", "{organizationRef: 1, _id: -1}"));
  EXPECT_TRUE(catalog.Apply("db", Doc(R"({"dropIndexes": "tags", "index": "*"})")));
  EXPECT_THAT(patterns("db", "tags"), ::testing::ElementsAre("{_id: 1}"));

  // Two collections, so that dropping one shows that the other keeps its index before dropDatabase
  // clears both.
  EXPECT_TRUE(catalog.Apply("db", Doc(R"({"createIndexes": "a", "indexes": [
      {"key": {"x": 1}, "name": "x_1"}]})")));
  EXPECT_TRUE(catalog.Apply("db", Doc(R"({"createIndexes": "b", "indexes": [
      {"key": {"y": 1}, "name": "y_1"}]})")));
  EXPECT_TRUE(catalog.Apply("db", Doc(R"({"drop": "a"})")));
  EXPECT_THAT(patterns("db", "a"), ::testing::ElementsAre("{_id: 1}"));
  EXPECT_THAT(patterns("db", "b"), ::testing::ElementsAre("{_id: 1}", "{y: 1}"));
  EXPECT_TRUE(catalog.Apply("db", Doc(R"({"dropDatabase": 1})")));
  EXPECT_THAT(patterns("db", "b"), ::testing::ElementsAre("{_id: 1}"));

  // False tells the caller that the command declared and forgot nothing, so it may still have to
  // be judged.
  EXPECT_FALSE(catalog.Apply("db", Doc(R"({"find": "a"})")));
}

// ---- Recorder -------------------------------------------------------------------------------

void Send(Recorder& recorder, std::string_view db, const std::string& json) {
  // Named, not a temporary, because the event passed below holds a view and a key pointer into
  // this document's buffer; it has to live until OnCommandStarted returns.
  const bson::Document cmd = Doc(json);
  bson_iter_t it;
  // A command's name is its first key. The iterator starts before the first element, so one step
  // is needed to reach it, and an empty document fails here. In a helper, ASSERT_TRUE leaves only
  // the helper and not the test that called it.
  ASSERT_TRUE(bson_iter_init(&it, cmd.get()) && bson_iter_next(&it));
  recorder.OnCommandStarted({db, bson_iter_key(&it), cmd.view()});
}

TEST(RecorderTest, GroupsFindingsAcrossTheDatabasesOfASuite) {
  Recorder recorder;
  const std::string create = R"({"createIndexes": "tags", "indexes": [
      {"key": {"organizationRef": 1}, "name": "organizationRef_1"}]})";
  const std::string sorted =
      R"({"find": "tags", "filter": {"organizationRef": 7}, "sort": {"_id": 1}})";
  // The two database names differ only in their hexadecimal suffix, so equal findings from both
  // belong to one entry. This database declares its index first and its read is a blocking sort.
  Send(recorder, "Suite_65a000000000000000000001", create);
  Send(recorder, "Suite_65a000000000000000000001", sorted);
  // Before its index is declared, the same read in another database is a collection scan.
  Send(recorder, "Suite_65a000000000000000000002", sorted);
  // The index is now known in the second database, so the repeated read becomes a blocking sort
  // and joins the entry of the first database. Findings are judged as commands arrive; the earlier
  // collection scan is not revised.
  Send(recorder, "Suite_65a000000000000000000002", create);
  Send(recorder, "Suite_65a000000000000000000002", sorted);
  Send(recorder, "Suite_65a000000000000000000002",
       R"({"find": "tags", "filter": {"organizationRef": 8}})");
  Send(recorder, "Suite_65a000000000000000000002", R"({"insert": "tags", "documents": []})");

  const std::vector<Recorder::Entry> findings = recorder.Findings();
  // Three unserved reads make two entries: two blocking sorts counted together and one collection
  // scan. Command, shape and sort are the same in all three, so it is the verdict that keeps the
  // scan apart.
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].finding.verdict, Verdict::kBlockingSort);
  // A grouped entry keeps the database in which it was first seen.
  EXPECT_EQ(findings[0].finding.database, "Suite_65a000000000000000000001");
  EXPECT_EQ(findings[0].count, 2);
  EXPECT_EQ(findings[1].finding.verdict, Verdict::kCollectionScan);
  EXPECT_EQ(findings[1].count, 1);
  // The three sorted reads and the served find; the createIndexes commands and the insert carry no
  // query and are not counted.
  EXPECT_EQ(recorder.Judged(), 4);

  recorder.ClearFindings();
  EXPECT_TRUE(recorder.Findings().empty());
  // index_of_ holds positions in findings_, so clearing has to empty both. A key left behind would
  // send this repeated finding to a position that no longer exists.
  Send(recorder, "Suite_65a000000000000000000002", sorted);
  EXPECT_EQ(recorder.Findings().size(), 1u) << "the declared indexes stay";
}

TEST(RecorderTest, TakesCommandsFromSeveralThreads) {
  Recorder recorder;
  constexpr int kThreads = 4;
  constexpr int kCommands = 200;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The
    // recorder is shared by reference, which holds only because the threads are joined before it
    // goes out of scope. kCommands is a constant and needs no capture.
    threads.emplace_back([&recorder, t] {
      for (int i = 0; i < kCommands; ++i) {
        // Each thread reads its own collection, c0 to c3, so the findings form four separate
        // groups while the threads contend for the same recorder.
        Send(recorder, "db", R"({"find": "c)" + std::to_string(t) + R"(", "filter": {"a": 1}})");
      }
    });
  }
  // The results are read after all threads have ended, so the totals below are final.
  for (std::thread& t : threads) t.join();
  const std::vector<Recorder::Entry> findings = recorder.Findings();
  ASSERT_EQ(findings.size(), static_cast<std::size_t>(kThreads));
  // 200 for each group and 4 x 200 = 800 judged in all. An update lost between threads would leave
  // one of these counts short.
  for (const Recorder::Entry& e : findings) EXPECT_EQ(e.count, kCommands);
  EXPECT_EQ(recorder.Judged(), kThreads * kCommands);
}

// ---- Exceptions -----------------------------------------------------------------------------

TEST(ExceptionsTest, Glob) {
  // A star stands for a run of characters that may be empty. The later checks put several stars in
  // one pattern, and show that the pattern must cover the whole text: an empty one does not match
  // "x".
  EXPECT_TRUE(Glob("*", ""));
  EXPECT_TRUE(Glob("RepositoryTest_*", "RepositoryTest_65a0"));
  EXPECT_FALSE(Glob("RepositoryTest_*", "RefusedInputTest_65a0"));
  EXPECT_TRUE(Glob("{organizationRef: ?*}", "{organizationRef: ?, isArchived: ?}"));
  EXPECT_TRUE(Glob("a*b*c", "aXbYc"));
  EXPECT_FALSE(Glob("a*b*c", "aXbY"));
  EXPECT_TRUE(Glob("", ""));
  EXPECT_FALSE(Glob("", "x"));
}

TEST(ExceptionsTest, EveryEntryHasAReasonAndNoneExceptsEverything) {
  // Walks the exception list that is actually in use, so a careless new entry fails here, without
  // a run of the suites it would excuse.
  for (const Exception& e : Exceptions()) {
    SCOPED_TRACE(e.reason);
    EXPECT_FALSE(e.reason.empty());
    // Refused only when all five patterns are a bare "*". An entry that is wide in some fields has
    // to name something in at least one other.
    EXPECT_FALSE(e.database == "*" && e.collection == "*" && e.command == "*" && e.shape == "*" &&
                 e.sort == "*")
        << "a blanket exception";
  }
}

TEST(ExceptionsTest, ReviewSortsFindingsIntoFailingAndExcused) {
  Recorder recorder;
  // No index was declared for this recorder, so an equality on name is a collection scan and
  // provides the single entry to review.
  Send(recorder, "db", R"({"find": "tags", "filter": {"name": 1}})");
  std::vector<Recorder::Entry> entries = recorder.Findings();
  ASSERT_EQ(entries.size(), 1u);

  // The fields are database, collection, command, shape, sort and reason. The shape is written
  // exactly as Shape prints it, with "?" for the value.
  const Exception excused{"db", "tags", "find", "{name: ?}", "", "a test reads by name"};
  // Both lists are passed in by the test, so its result does not depend on the entries that
  // Exceptions() returns.
  const std::vector<Exception> none;
  const std::vector<Exception> one{excused};

  Review review = ReviewFindings(entries, 1, Mode::kFail, none);
  EXPECT_EQ(review.failing.size(), 1u);
  EXPECT_TRUE(review.Failed());
  EXPECT_THAT(review.Summary(), HasSubstr("find db.tags"));

  // The same entry with a matching exception moves from failing to excused. It is not dropped: the
  // summary still shows it, with the reason given for it.
  review = ReviewFindings(entries, 1, Mode::kFail, one);
  EXPECT_TRUE(review.failing.empty());
  EXPECT_FALSE(review.Failed());
  ASSERT_EQ(review.excused.size(), 1u);
  EXPECT_THAT(review.Summary(), HasSubstr("a test reads by name"));

  // Report mode lists but does not fail.
  review = ReviewFindings(entries, 1, Mode::kReport, none);
  EXPECT_EQ(review.failing.size(), 1u);
  EXPECT_FALSE(review.Failed());

  // A sort pattern of "" matches a finding without a sort only.
  Send(recorder, "db", R"({"find": "tags", "filter": {"name": 1}, "sort": {"x": 1}})");
  // Findings() returned a copy, so the list must be fetched again to include the new read. The
  // sorted read is a second entry, because the sort pattern is part of the grouping.
  entries = recorder.Findings();
  ASSERT_EQ(entries.size(), 2u);
  review = ReviewFindings(entries, 2, Mode::kFail, one);
  // The unsorted read is excused and the one sorted by x is not.
  EXPECT_EQ(review.failing.size(), 1u);
}

TEST(ExceptionsTest, ModeFromText) {
  // Empty text means no choice was made and takes the fallback, whichever it is. A recognised word
  // overrides the fallback in both directions.
  EXPECT_EQ(ParseMode("", Mode::kOff), Mode::kOff);
  EXPECT_EQ(ParseMode("", Mode::kFail), Mode::kFail);
  EXPECT_EQ(ParseMode("off", Mode::kFail), Mode::kOff);
  EXPECT_EQ(ParseMode("report", Mode::kFail), Mode::kReport);
  EXPECT_EQ(ParseMode("fail", Mode::kOff), Mode::kFail);
  // The fallback is kOff here and the result is still kFail: a misspelt mode must not silently
  // turn the check off.
  EXPECT_EQ(ParseMode("bogus", Mode::kOff), Mode::kFail) << "an unknown value checks";
}

}  // namespace
}  // namespace tagstore::plancheck
