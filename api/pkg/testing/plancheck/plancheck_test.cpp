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

const std::string kOrg = R"({"$oid": "65a000000000000000000001"})";
const std::string kID = R"({"$oid": "65a000000000000000000002"})";

Index Idx(std::string name, std::vector<IndexKey> keys) {
  return {std::move(name), std::move(keys)};
}

// The index sets of the table.
const std::vector<Index> kIDOnly = {IDIndex()};
const std::vector<Index> kOrgIndex = {IDIndex(), Idx("org", {{"organizationRef", 1}})};
const std::vector<Index> kCompound = {
    IDIndex(), Idx("org", {{"organizationRef", 1}}),
    Idx("org_id", {{"organizationRef", 1}, {"_id", 1}}),
    Idx("org_perm_id", {{"organizationRef", 1}, {"permissionRef", 1}, {"_id", 1}})};
const std::vector<Index> kOrgPermID = {
    IDIndex(), Idx("org_perm_id", {{"organizationRef", 1}, {"permissionRef", 1}, {"_id", 1}})};
const std::vector<Index> kABC = {IDIndex(), Idx("abc", {{"a", 1}, {"b", 1}, {"c", 1}})};
const std::vector<Index> kACB = {IDIndex(), Idx("acb", {{"a", 1}, {"c", 1}, {"b", 1}})};
const std::vector<Index> kAB = {IDIndex(), Idx("ab", {{"a", 1}, {"b", 1}})};
const std::vector<Index> kName = {IDIndex(), Idx("name", {{"name", 1}})};
const std::vector<Index> kHashed = {IDIndex(), Idx("h", {{"h", 0}})};

// A JSON array of n distinct object identifiers (or integers).
std::string IDs(int n, bool oids = true) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    char hex[25];
    std::snprintf(hex, sizeof hex, "65a0000000000000%08x", i);
    out += (i > 0 ? ", " : "") +
           (oids ? R"({"$oid": ")" + std::string(hex) + "\"}" : std::to_string(i));
  }
  return out + "]";
}

struct Case {
  std::string name;
  const std::vector<Index>* indexes;
  std::string filter;
  std::string sort;  // empty: none
  std::optional<std::int64_t> limit;
  Verdict want;
};

TEST(PlanQueryTest, Table) {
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
      // Hashed keys: equality only.
      {"hashed equality", &kHashed, R"({"h": 5})", "", {}, Verdict::kServed},
      {"hashed range", &kHashed, R"({"h": {"$gt": 5}})", "", {}, Verdict::kCollectionScan},
      {"hashed gives no order", &kHashed, R"({"h": 5})", R"({"h": 1})", {}, Verdict::kServed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Query q;
    q.filter = Doc(c.filter);
    if (!c.sort.empty()) q.sort = Doc(c.sort);
    q.limit = c.limit;
    const Plan plan = PlanQuery(*c.indexes, q);
    EXPECT_EQ(VerdictName(plan.verdict), VerdictName(c.want))
        << "plan " << plan.plan << ", reason " << plan.reason;
    if (c.want != Verdict::kServed) {
      EXPECT_FALSE(plan.reason.empty());
    }
  }
}

// The reasons name what went wrong.
TEST(PlanQueryTest, Reasons) {
  Query keyset;
  keyset.filter = Doc(R"({"organizationRef": )" + kOrg + R"(, "_id": {"$gt": )" + kID + "}}");
  keyset.sort = Doc(R"({"_id": 1})");
  keyset.limit = 256;
  const Plan sort = PlanQuery(kOrgIndex, keyset);
  EXPECT_EQ(sort.verdict, Verdict::kBlockingSort);
  EXPECT_EQ(sort.plan, "{organizationRef: 1}");
  EXPECT_THAT(sort.reason, HasSubstr("{_id: 1}"));

  const Plan scan = PlanQuery(kIDOnly, keyset);
  EXPECT_EQ(scan.verdict, Verdict::kCollectionScan);
  EXPECT_THAT(scan.reason, HasSubstr("{_id: 1} bounds only a range of _id"));
  EXPECT_THAT(scan.reason, HasSubstr("equality on organizationRef"));

  Query empty;
  EXPECT_THAT(PlanQuery(kIDOnly, empty).reason, HasSubstr("empty filter"));
}

// ---- Commands -------------------------------------------------------------------------------

Catalog OrgCatalog() {
  Catalog catalog;
  EXPECT_TRUE(catalog.Apply("db", Doc(R"({"createIndexes": "tags", "indexes": [
      {"key": {"organizationRef": 1}, "name": "organizationRef_1", "unique": false}],
      "$db": "db"})")));
  return catalog;
}

std::vector<std::string> Verdicts(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  out.reserve(findings.size());
  for (const Finding& f : findings) out.emplace_back(VerdictName(f.verdict));
  return out;
}

TEST(JudgeTest, Commands) {
  const Catalog catalog = OrgCatalog();
  const std::string org = R"({"organizationRef": )" + kOrg + "}";
  struct CommandCase {
    std::string name;
    std::string command;
    std::vector<std::string> want;  // the verdicts of the findings
  };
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
    EXPECT_EQ(Verdicts(Judge(catalog, "db", Doc(c.command))), c.want);
  }
}

TEST(JudgeTest, FindingNamesTheCommandAndCollection) {
  const Catalog catalog = OrgCatalog();
  const std::vector<Finding> findings =
      Judge(catalog, "db",
            Doc(R"({"find": "tags", "filter": {"organizationRef": )" + kOrg +
                R"(, "_id": {"$gt": )" + kID + R"(}}, "sort": {"_id": 1}, "limit": 256})"));
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings.front();
  EXPECT_EQ(f.command, "find");
  EXPECT_EQ(f.collection, "tags");
  EXPECT_EQ(f.shape, "{organizationRef: ?, _id: {$gt: ?}}");
  EXPECT_EQ(f.sort_shape, "{_id: 1}");
  EXPECT_THAT(f.considered, ::testing::ElementsAre("{_id: 1}", "{organizationRef: 1}"));
  const std::string text = f.Text();
  EXPECT_THAT(text, HasSubstr("find db.tags filter { \"organizationRef\" : { \"$oid\""));
  EXPECT_THAT(text, HasSubstr("sort { \"_id\" : 1 } limit 256: blocking sort: "));
  EXPECT_THAT(text, HasSubstr("(indexes: {_id: 1}, {organizationRef: 1})"));
}

TEST(ShapeTest, KeepsKeysAndOperatorsOnly) {
  EXPECT_EQ(Shape(Doc("{}")), "{}");
  EXPECT_EQ(Shape(Doc(R"({"$and": [{"organizationRef": 1}, {"_id": {"$in": [1, 2, 3]}}]})")),
            "{$and: [{organizationRef: ?}, {_id: {$in: [?]}}]}");
  // Branches of one shape are kept once, whatever their number.
  EXPECT_EQ(Shape(Doc(R"({"$or": [{"a": 1}, {"a": 2}, {"b": 3}], "c": {"x": 1}})")),
            "{$or: [{a: ?}, {b: ?}], c: {x: ?}}");
}

// ---- Catalog --------------------------------------------------------------------------------

TEST(CatalogTest, LearnsAndForgetsIndexes) {
  Catalog catalog;
  const auto patterns = [&](std::string_view db, std::string_view coll) {
    std::vector<std::string> out;
    for (const Index& i : catalog.IndexesOf(db, coll)) out.push_back(i.Pattern());
    return out;
  };
  EXPECT_THAT(patterns("db", "tags"), ::testing::ElementsAre("{_id: 1}"));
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
  EXPECT_THAT(patterns("other", "tags"), ::testing::ElementsAre("{_id: 1}"));

  EXPECT_TRUE(catalog.Apply("db", Doc(R"({"dropIndexes": "tags", "index": "h"})")));
  EXPECT_TRUE(catalog.Apply("db", Doc(R"({"dropIndexes": "tags", "index": {"expires": 1}})")));
  EXPECT_THAT(patterns("db", "tags"),
              ::testing::ElementsAre("{_id: 1}", "{organizationRef: 1, _id: -1}"));
  EXPECT_TRUE(catalog.Apply("db", Doc(R"({"dropIndexes": "tags", "index": "*"})")));
  EXPECT_THAT(patterns("db", "tags"), ::testing::ElementsAre("{_id: 1}"));

  EXPECT_TRUE(catalog.Apply("db", Doc(R"({"createIndexes": "a", "indexes": [
      {"key": {"x": 1}, "name": "x_1"}]})")));
  EXPECT_TRUE(catalog.Apply("db", Doc(R"({"createIndexes": "b", "indexes": [
      {"key": {"y": 1}, "name": "y_1"}]})")));
  EXPECT_TRUE(catalog.Apply("db", Doc(R"({"drop": "a"})")));
  EXPECT_THAT(patterns("db", "a"), ::testing::ElementsAre("{_id: 1}"));
  EXPECT_THAT(patterns("db", "b"), ::testing::ElementsAre("{_id: 1}", "{y: 1}"));
  EXPECT_TRUE(catalog.Apply("db", Doc(R"({"dropDatabase": 1})")));
  EXPECT_THAT(patterns("db", "b"), ::testing::ElementsAre("{_id: 1}"));

  EXPECT_FALSE(catalog.Apply("db", Doc(R"({"find": "a"})")));
}

// ---- Recorder -------------------------------------------------------------------------------

void Send(Recorder& recorder, std::string_view db, const std::string& json) {
  const bson::Document cmd = Doc(json);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, cmd.get()) && bson_iter_next(&it));
  recorder.OnCommandStarted({db, bson_iter_key(&it), cmd.view()});
}

TEST(RecorderTest, GroupsFindingsAcrossTheDatabasesOfASuite) {
  Recorder recorder;
  const std::string create = R"({"createIndexes": "tags", "indexes": [
      {"key": {"organizationRef": 1}, "name": "organizationRef_1"}]})";
  const std::string sorted =
      R"({"find": "tags", "filter": {"organizationRef": 7}, "sort": {"_id": 1}})";
  Send(recorder, "Suite_65a000000000000000000001", create);
  Send(recorder, "Suite_65a000000000000000000001", sorted);
  // Before its index is declared, the same read in another database is a collection scan.
  Send(recorder, "Suite_65a000000000000000000002", sorted);
  Send(recorder, "Suite_65a000000000000000000002", create);
  Send(recorder, "Suite_65a000000000000000000002", sorted);
  Send(recorder, "Suite_65a000000000000000000002",
       R"({"find": "tags", "filter": {"organizationRef": 8}})");
  Send(recorder, "Suite_65a000000000000000000002", R"({"insert": "tags", "documents": []})");

  const std::vector<Recorder::Entry> findings = recorder.Findings();
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].finding.verdict, Verdict::kBlockingSort);
  EXPECT_EQ(findings[0].finding.database, "Suite_65a000000000000000000001");
  EXPECT_EQ(findings[0].count, 2);
  EXPECT_EQ(findings[1].finding.verdict, Verdict::kCollectionScan);
  EXPECT_EQ(findings[1].count, 1);
  EXPECT_EQ(recorder.Judged(), 4);

  recorder.ClearFindings();
  EXPECT_TRUE(recorder.Findings().empty());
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
    threads.emplace_back([&recorder, t] {
      for (int i = 0; i < kCommands; ++i) {
        Send(recorder, "db", R"({"find": "c)" + std::to_string(t) + R"(", "filter": {"a": 1}})");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<Recorder::Entry> findings = recorder.Findings();
  ASSERT_EQ(findings.size(), static_cast<std::size_t>(kThreads));
  for (const Recorder::Entry& e : findings) EXPECT_EQ(e.count, kCommands);
  EXPECT_EQ(recorder.Judged(), kThreads * kCommands);
}

// ---- Exceptions -----------------------------------------------------------------------------

TEST(ExceptionsTest, Glob) {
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
  for (const Exception& e : Exceptions()) {
    SCOPED_TRACE(e.reason);
    EXPECT_FALSE(e.reason.empty());
    EXPECT_FALSE(e.database == "*" && e.collection == "*" && e.command == "*" && e.shape == "*" &&
                 e.sort == "*")
        << "a blanket exception";
  }
}

TEST(ExceptionsTest, ReviewSortsFindingsIntoFailingAndExcused) {
  Recorder recorder;
  Send(recorder, "db", R"({"find": "tags", "filter": {"name": 1}})");
  std::vector<Recorder::Entry> entries = recorder.Findings();
  ASSERT_EQ(entries.size(), 1u);

  const Exception excused{"db", "tags", "find", "{name: ?}", "", "a test reads by name"};
  const std::vector<Exception> none;
  const std::vector<Exception> one{excused};

  Review review = ReviewFindings(entries, 1, Mode::kFail, none);
  EXPECT_EQ(review.failing.size(), 1u);
  EXPECT_TRUE(review.Failed());
  EXPECT_THAT(review.Summary(), HasSubstr("find db.tags"));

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
  entries = recorder.Findings();
  ASSERT_EQ(entries.size(), 2u);
  review = ReviewFindings(entries, 2, Mode::kFail, one);
  EXPECT_EQ(review.failing.size(), 1u);
}

TEST(ExceptionsTest, ModeFromText) {
  EXPECT_EQ(ParseMode("", Mode::kOff), Mode::kOff);
  EXPECT_EQ(ParseMode("", Mode::kFail), Mode::kFail);
  EXPECT_EQ(ParseMode("off", Mode::kFail), Mode::kOff);
  EXPECT_EQ(ParseMode("report", Mode::kFail), Mode::kReport);
  EXPECT_EQ(ParseMode("fail", Mode::kOff), Mode::kFail);
  EXPECT_EQ(ParseMode("bogus", Mode::kOff), Mode::kFail) << "an unknown value checks";
}

}  // namespace
}  // namespace tagstore::plancheck
