/*
 * Checks the documents that a QueryImp builds from its recorded calls, and what it keeps when an
 * argument is refused. Most tests are tables: each case applies a lambda to a fresh query, and the
 * loop compares the built filter, options or pipeline with extended JSON parsed by testutil::Doc.
 * The filter cases pin down how repeated keys and "$and" lists are folded together. The refusal
 * cases pin down that the first error stays and the good calls around it still build. The
 * remaining tests cover sorting, paging, stage order and the independence of copies.
 */
#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/query.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/field.h"
#include "api/pkg/mongo/bson/objectid.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::builderimp {
namespace {

// Parses extended JSON; plain integers that fit become 32-bit BSON integers.
const bson::ObjectID kA = *bson::ObjectID::Parse("00000000000000000000000a");
// The three ids differ only in their last digit, so an item that is missing or out of order shows
// up in the comparison.
const bson::ObjectID kB = *bson::ObjectID::Parse("00000000000000000000000b");
const bson::ObjectID kC = *bson::ObjectID::Parse("00000000000000000000000c");

// Gives the id in its extended JSON form, {"$oid": "..."}, to be spliced into the expected text.
// Without that wrapper it would be parsed as a plain string.
std::string Oid(const bson::ObjectID& id) { return R"({"$oid": ")" + id.Hex() + R"("})"; }

// With nothing recorded, the sort, the limit and the skip are all unset, and no pipeline stage is
// written.
TEST(QueryImpTest, FreshQueryBuildsNothing) {
  const QueryImp q = NewQueryImp();
  EXPECT_EQ(q.BuildQuery(), bson::Document());
  EXPECT_EQ(q.BuildOptions(), mongo::FindOptions{});
  EXPECT_EQ(q.BuildPipeline(), bson::Document());  // an empty array
}

// `build` applies the calls under test to a fresh query, and `want` is the whole filter expected
// from them, as extended JSON.
struct FilterCase {
  std::string name;
  std::function<void(QueryImp&)> build;
  std::string want;
};

// Each case must also leave the options at their defaults and the query without an error, which
// the loop at the end checks.
TEST(QueryImpTest, FilterElements) {
  const FieldImp id = NewFieldImp("_id");
  const FieldImp name = NewFieldImp("name");
  const FieldImp n = NewFieldImp("n");
  const std::vector<FilterCase> cases = {
      {"FilterByField keeps the value bare", [&](QueryImp& q) { q.FilterByField(id, kA); },
       R"({"_id": )" + Oid(kA) + "}"},
      {"Filter is $eq", [&](QueryImp& q) { q.Filter(name, "x"); }, R"({"name": {"$eq": "x"}})"},
      {"Comparison uses the operator verbatim and keeps the value's type",
       [&](QueryImp& q) { q.Comparison(n, "$gte", std::int64_t{5}).Comparison(n, "$lt", 2.5); },
       R"({"n": {"$gte": {"$numberLong": "5"}}, "$and": [{"n": {"$lt": 2.5}}]})"},
      {"the same path twice: the second goes into the $and",
       [&](QueryImp& q) { q.Filter(name, "a").FilterByField(name, "b"); },
       R"({"name": {"$eq": "a"}, "$and": [{"name": "b"}]})"},
      {"$ands, repeated keys and a second $or make one $and where the first stands",
       [&](QueryImp& q) {
         // The calls on q record seven conditions: _id, $or, $and, _id, $and, $or and n. The third
         // to the sixth are folded into one "$and" at the place of the third, so n still comes
         // last. The two "$and" lists give up their items, while the second _id and the second $or
         // are each wrapped in a document.
         QueryImp a = NewQueryImp();
         a.FilterByField(name, "a");
         QueryImp b = NewQueryImp();
         b.FilterByField(name, "b");
         q.FilterByField(id, kA)
             .Or({a, b})
             .Archived(false)
             .FilterByField(id, kB)
             .And({a})
             .Or({b})
             .FilterByField(n, 1);
       },
       R"({"_id": )" + Oid(kA) +
           R"(, "$or": [{"name": "a"}, {"name": "b"}], "$and": [{"isArchived": {"$eq": false}},
           {"_id": )" +
           Oid(kB) + R"(}, {"name": "a"}, {"$or": [{"name": "b"}]}], "n": 1})"},
      {"RegEx keeps pattern and options", [&](QueryImp& q) { q.RegEx(name, "^ab.*c$", "im"); },
       R"({"name": {"$regularExpression": {"pattern": "^ab.*c$", "options": "im"}}})"},
      {"In flattens a list and a further value",
       [&](QueryImp& q) {
         // Two values go in and three ids come out: the vector becomes a single list value, which
         // In unpacks, and kC follows as it is.
         q.In(id, {std::vector<bson::ObjectID>{kA, kB}, kC});
       },
       R"({"_id": {"$in": [)" + Oid(kA) + "," + Oid(kB) + "," + Oid(kC) + "]}}"},
      {"In with several values",
       [&](QueryImp& q) {
         // The plain form must give the same filter as the mixed list above.
         q.In(id, {kA, kB, kC});
       },
       R"({"_id": {"$in": [)" + Oid(kA) + "," + Oid(kB) + "," + Oid(kC) + "]}}"},
      {"In flattens one level only",
       [&](QueryImp& q) {
         // The outer array is unpacked into [1, 2] and 3. The inner [1, 2] stays a list, so it is
         // matched as one array value.
         q.In(n, {bson::Value::Array{bson::Value::Array{1, 2}, 3}, 4});
       },
       R"({"n": {"$in": [[1, 2], 3, 4]}})"},
      {"And of no queries", [&](QueryImp& q) { q.And({}); }, R"({"$and": []})"},
      {"AndDocument takes a document's elements as they are",
       [&](QueryImp& q) {
         // Both elements of the document stay together in one "$and" item and are not split into
         // two.
         q.FilterByField(id, kA).AndDocument(
             testutil::Doc(R"({"b": {"$binary": {"base64": "AQI=", "subType": "00"}},
                               "c": {"$exists": false}})"));
       },
       R"({"_id": )" + Oid(kA) + R"(, "$and": [{"b": {"$binary": {"base64": "AQI=",
           "subType": "00"}}, "c": {"$exists": false}}]})"},
      {"Archived absent changes nothing",
       [&](QueryImp& q) { q.Filter(name, "x").Archived(std::nullopt); },
       R"({"name": {"$eq": "x"}})"},
      {"Archived false", [&](QueryImp& q) { q.Archived(false); },
       R"({"$and": [{"isArchived": {"$eq": false}}]})"},
      {"Archived true after a filter", [&](QueryImp& q) { q.FilterByField(id, kA).Archived(true); },
       R"({"_id": )" + Oid(kA) + R"(, "$and": [{"isArchived": {"$eq": true}}]})"},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    QueryImp q = NewQueryImp();
    c.build(q);
    EXPECT_OK(q.Err());
    EXPECT_EQ(q.BuildQuery(), testutil::Doc(c.want));
    EXPECT_EQ(q.BuildOptions(), mongo::FindOptions{});
  }
}

// An argument that BSON cannot hold is an error of the query, and building leaves it out
// without harm to the rest. Each case records a good filter and sort key around the refused
// call.
TEST(QueryImpTest, RefusedArguments) {
  const FieldImp name = NewFieldImp("name");
  // The explicit length of 3 keeps the NUL and the "b" after it; from the literal alone the string
  // would be just "a".
  const FieldImp nul = NewFieldImp(std::string("a\0b", 3));
  // Ten visible characters and the NUL make the length 11.
  const std::string nulPattern("^only-this\0", 11);
  const QueryImp empty = NewQueryImp();
  QueryImp refused = NewQueryImp();
  // Its only condition is refused, so this query builds to {} while carrying an error, which the
  // And and Or cases pass on.
  refused.RegEx(name, nulPattern, "");
  // `text` is the complete error text. `built` needs to be given only where the refused call still
  // leaves something in the filter.
  struct Case {
    std::string name;
    std::function<void(QueryImp&)> refuse;
    std::string text;
    std::string built = R"({"name": {"$eq": "x"}})";  // the filter without the refused call
  };
  const std::vector<Case> cases = {
      {"NUL in a field path", [&](QueryImp& q) { q.Filter(nul, 1); },
       R"(invalidArgError: key "a\x00b" contains a NUL byte)"},
      {"NUL in a Dot segment",
       [&](QueryImp& q) { q.FilterByField(*name.Dot(std::string("\x01\0", 2)), 1); },
       R"(invalidArgError: key "name.\x01\x00" contains a NUL byte)"},
      {"NUL in an operator", [&](QueryImp& q) { q.Comparison(name, std::string("$eq\0", 4), 1); },
       R"(invalidArgError: key "$eq\x00" contains a NUL byte)"},
      {"NUL in a regex pattern", [&](QueryImp& q) { q.RegEx(name, nulPattern, "i"); },
       R"(invalidArgError: regular expression "^only-this\x00" contains a NUL byte)"},
      {"unknown regex option", [&](QueryImp& q) { q.RegEx(name, "^a\"b", "ig"); },
       R"(invalidArgError: regular expression options "ig" may hold only the letters "ilmsux")"},
      {"NUL in a sort key", [&](QueryImp& q) { q.Sort(nul, false); },
       R"(invalidArgError: key "a\x00b" contains a NUL byte)"},
      {"In under a NUL key",
       [&](QueryImp& q) {
         // The values are fine here, so the error must be that of the key, which is checked before
         // them.
         q.In(nul, {1, bson::Value::Array{2, 3}});
       },
       R"(invalidArgError: key "a\x00b" contains a NUL byte)"},
      {"regex in a nested array value",
       [&](QueryImp& q) {
         // In removes the outer array only, so the expression still sits inside another one. The
         // check has to go down into nested arrays to find it.
         q.In(name, {bson::Value::Array{bson::Value::Array{bson::Regex{nulPattern, ""}}}});
       },
       R"(invalidArgError: regular expression "^only-this\x00" contains a NUL byte)"},
      {"And of a refused query",
       [&](QueryImp& q) {
         // Both queries build to {}, the first because it is empty and the second because its
         // condition was refused. The error is taken over, yet the "$and" with its two items is
         // recorded.
         q.And({empty, refused});
       },
       R"(invalidArgError: regular expression "^only-this\x00" contains a NUL byte)",
       R"({"name": {"$eq": "x"}, "$and": [{}, {}]})"},
      {"Or of a refused query",
       [&](QueryImp& q) {
         // The null entry is skipped and leaves no item, so the "$or" holds one {} and not two.
         q.Or(std::vector<const builder::Query*>{nullptr, &refused});
       },
       R"(invalidArgError: regular expression "^only-this\x00" contains a NUL byte)",
       R"({"name": {"$eq": "x"}, "$or": [{}]})"},
      {"malformed UTF-8 in a path", [&](QueryImp& q) { q.Filter(NewFieldImp("n\xe4me"), 1); },
       R"(invalidArgError: key "n\xe4me" is not valid UTF-8)"},
      {"malformed UTF-8 in a value", [&](QueryImp& q) { q.FilterByField(name, "caf\xe9"); },
       R"(invalidArgError: value of "name": string "caf\xe9" is not valid UTF-8)"},
      {"malformed UTF-8 among In values",
       [&](QueryImp& q) {
         // The index in the error is the position after flattening: "a" is 0, "b" is 1 and the
         // malformed string is 2, hence "name.2".
         q.In(name, {"a", bson::Value::Array{"b", "\xf4\x90\x80\x80"}});
       },
       R"(invalidArgError: value of "name.2": string "\xf4\x90\x80\x80" is not valid UTF-8)"},
      {"malformed UTF-8 in a regex pattern", [&](QueryImp& q) { q.RegEx(name, "^\xc1", "i"); },
       R"(invalidArgError: value of "name": regular expression "^\xc1" is not valid UTF-8)"},
      {"malformed UTF-8 in a sort key", [&](QueryImp& q) { q.Sort(NewFieldImp("\x80"), true); },
       R"(invalidArgError: key "\x80" is not valid UTF-8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryImp q = NewQueryImp();
    // The filter before the refused call and the sort after it must both survive, which shows that
    // a refusal neither undoes earlier calls nor blocks later ones.
    q.Filter(name, "x");
    c.refuse(q);
    q.Sort(name, true);
    EXPECT_ERROR_IS(q.Err(), berrors::ErrInvalidArg);
    EXPECT_EQ(q.Err().Text(), c.text);

    // A later refusal keeps the first error.
    const berrors::Error first = q.Err();
    // The option "g" is refused as well, so this call brings a second error, and the filter
    // compared below must not contain it.
    q.FilterByField(name, bson::Regex{"x", "g"});
    EXPECT_EQ(q.Err(), first);

    EXPECT_EQ(q.BuildQuery(), testutil::Doc(c.built));
    EXPECT_EQ(*q.BuildOptions().sort, testutil::Doc(R"({"name": 1})"));
    // The pipeline must hold the same filter as BuildQuery, followed by the sort, even though the
    // query carries an error.
    EXPECT_EQ(q.BuildPipeline(), testutil::Doc(R"({"0": {"$match": )" + c.built +
                                               R"(}, "1": {"$sort": {"name": 1}}})"));
  }
}

// The letters are given in reverse order, so the expected "ilmsux" also shows the sorting.
TEST(QueryImpTest, EveryKnownRegexOptionIsTaken) {
  QueryImp q = NewQueryImp();
  q.RegEx(NewFieldImp("name"), "a", "xusmli");
  EXPECT_OK(q.Err());
  // BSON stores the letters sorted.
  EXPECT_EQ(
      q.BuildQuery(),
      testutil::Doc(R"({"name": {"$regularExpression": {"pattern": "a", "options": "ilmsux"}}})"));
}

TEST(QueryImpTest, AndOrTakeOnlyTheFiltersInArgumentOrder) {
  const FieldImp name = NewFieldImp("name");
  QueryImp first = NewQueryImp();
  // The sort, limit and offset are set only to show that they get lost when this query is nested:
  // the outer options must stay at their defaults.
  first.Filter(name, "a").Sort(name, true).Limit(1).Offset(1);
  QueryImp second = NewQueryImp();
  second.FilterByField(name, "b");
  const QueryImp empty = NewQueryImp();

  QueryImp q = NewQueryImp();
  // The list for Or has three entries but gives two items: the null one is skipped, while the
  // empty query counts and becomes {}.
  q.And({first, second}).Or(std::vector<const builder::Query*>{&second, nullptr, &empty});
  EXPECT_EQ(q.BuildQuery(), testutil::Doc(R"({"$and": [{"name": {"$eq": "a"}}, {"name": "b"}],
                                   "$or": [{"name": "b"}, {}]})"));
  EXPECT_EQ(q.BuildOptions(), mongo::FindOptions{});
}

// Sort keys and paging must appear in the options alone, so the filter stays empty. The order of
// the Sort calls is kept, with name as the primary key.
TEST(QueryImpTest, SortAndPagingGoToOptions) {
  const FieldImp name = NewFieldImp("name");
  QueryImp q = NewQueryImp();
  q.Sort(name, true).Sort(NewFieldImp("createdAt"), false).Limit(3).Offset(7);

  const mongo::FindOptions opts = q.BuildOptions();
  EXPECT_EQ(opts.limit, 3);
  EXPECT_EQ(opts.skip, 7);
  ASSERT_TRUE(opts.sort.has_value());
  EXPECT_EQ(*opts.sort, testutil::Doc(R"({"name": 1, "createdAt": -1})"));  // 32-bit directions
  EXPECT_FALSE(opts.projection.has_value());
  EXPECT_EQ(q.BuildQuery(), bson::Document());

  // Clearing the limit must leave the offset alone, and the offset is then cleared by itself.
  q.Limit(std::nullopt);
  EXPECT_FALSE(q.BuildOptions().limit.has_value());
  EXPECT_EQ(q.BuildOptions().skip, 7);
  q.Offset(std::nullopt);
  EXPECT_FALSE(q.BuildOptions().skip.has_value());
}

// A negative limit or offset is refused and leaves the paging as it was; 0 is a limit the
// server reads as none, so it is kept for a find and left out of a pipeline.
TEST(QueryImpTest, Paging) {
  // `limit` and `skip` are what the options must hold after the calls; an empty `text` means that
  // no error is expected.
  struct Case {
    const char* name;
    std::function<void(QueryImp&)> page;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> skip;
    std::string text;  // the refusal, if any
  };
  // The smallest 64-bit value has no positive counterpart in its type, so this checks that the
  // error prints it in full. Being static, it can be used in the lambda below without a capture.
  static constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // In the negative cases a good value is set first, so the expected 3 or 4 shows that the refused
  // call did not overwrite it.
  const Case cases[] = {
      {"limit and offset", [](QueryImp& q) { q.Limit(3).Offset(4); }, 3, 4, ""},
      {"limit 0 and offset 0", [](QueryImp& q) { q.Limit(0).Offset(0); }, 0, 0, ""},
      {"negative limit", [](QueryImp& q) { q.Limit(3).Limit(-1).Offset(4); }, 3, 4,
       "invalidArgError: limit -1 is negative"},
      {"negative offset", [](QueryImp& q) { q.Offset(4).Offset(kMin).Limit(3); }, 3, 4,
       "invalidArgError: offset -9223372036854775808 is negative"},
      {"absent values clear", [](QueryImp& q) { q.Limit(3).Offset(4).Limit({}).Offset({}); },
       std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryImp q = NewQueryImp();
    c.page(q);
    EXPECT_EQ(q.BuildOptions().limit, c.limit);
    EXPECT_EQ(q.BuildOptions().skip, c.skip);
    if (c.text.empty()) {
      EXPECT_OK(q.Err());
    } else {
      EXPECT_ERROR_IS(q.Err(), berrors::ErrInvalidArg);
      EXPECT_EQ(q.Err().Text(), c.text);
    }
  }
  // The limit of 0 writes no stage, so the skip is the only one and has index "0". Paging values
  // are 64-bit, hence $numberLong in the expected text.
  QueryImp none = NewQueryImp();
  none.Limit(0).Offset(2);
  EXPECT_EQ(none.BuildPipeline(), testutil::Doc(R"({"0": {"$skip": {"$numberLong": "2"}}})"));
}

TEST(QueryImpTest, PipelineStagesInOrder) {
  const FieldImp name = NewFieldImp("name");
  QueryImp q = NewQueryImp();
  // Set in the reverse of their stage order, to show the order is fixed by the builder.
  q.Limit(5).Offset(10).Sort(name, false).Filter(name, "x");
  EXPECT_EQ(q.BuildPipeline(),
            testutil::Doc(R"({"0": {"$match": {"name": {"$eq": "x"}}}, "1": {"$sort": {"name": -1}},
                    "2": {"$skip": {"$numberLong": "10"}},
                    "3": {"$limit": {"$numberLong": "5"}}})"));

  // Stages with nothing to say are left out and the rest are numbered from "0", so a lone limit is
  // the first stage.
  QueryImp paged = NewQueryImp();
  paged.Limit(5);
  EXPECT_EQ(paged.BuildPipeline(), testutil::Doc(R"({"0": {"$limit": {"$numberLong": "5"}}})"));
}

TEST(QueryImpTest, ChainsThroughTheContractAndCopiesAreIndependent) {
  QueryImp imp = NewQueryImp();
  // The calls go through the base class reference, so chaining has to work on what the interface
  // methods return.
  builder::Query& q = imp;
  q.Limit(2).Offset(4).Archived(false);

  // The copy is taken before the name filter is added, and must keep showing only the archived
  // condition and the paging set so far.
  const QueryImp copy = imp;
  imp.Filter(NewFieldImp("name"), "x");

  EXPECT_EQ(copy.BuildQuery(), testutil::Doc(R"({"$and": [{"isArchived": {"$eq": false}}]})"));
  EXPECT_EQ(copy.BuildOptions().limit, 2);
  EXPECT_EQ(copy.BuildOptions().skip, 4);
  // Building is a read: the same query builds the same filter again.
  EXPECT_EQ(imp.BuildQuery(), imp.BuildQuery());
}

}  // namespace
}  // namespace tagstore::builderimp
