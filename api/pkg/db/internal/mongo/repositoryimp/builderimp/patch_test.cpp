#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/patch.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/field.h"
#include "api/pkg/mongo/bson/time.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace builderimp {
namespace {

// The "$set.updatedAt" stamp of a built patch, in Unix milliseconds; -1 when it is missing
// or not a UTC datetime.
std::int64_t Stamp(const bson::Document& update) {
  bson_iter_t it;
  bson_iter_t found;
  if (!bson_iter_init(&it, update.get()) ||
      !bson_iter_find_descendant(&it, "$set.updatedAt", &found) ||
      !BSON_ITER_HOLDS_DATE_TIME(&found)) {
    return -1;
  }
  return bson_iter_date_time(&found);
}

// Builds `patch` and checks it against `want`, where the text NOW stands for the stamp, which
// must lie between the instants just before and just after the build.
void ExpectBuilds(const patchBuilder& patch, const std::string& want) {
  const std::int64_t before = bson::Time::Now().UnixMillis();
  const bson::Document got = patch.Build();
  const std::int64_t after = bson::Time::Now().UnixMillis();

  const std::int64_t stamp = Stamp(got);
  EXPECT_GE(stamp, before) << got;
  EXPECT_LE(stamp, after) << got;

  std::string json = want;
  const std::string now = R"({"$date": {"$numberLong": ")" + std::to_string(stamp) + R"("}})";
  json.replace(json.find("NOW"), 3, now);
  EXPECT_EQ(got, testutil::Doc(json));
}

struct PatchCase {
  std::string name;
  std::function<void(patchBuilder&)> build;
  std::string want;
};

TEST(PatchBuilderTest, Build) {
  const FieldImp a = NewFieldImp("a");
  const FieldImp b = NewFieldImp("b");
  const FieldImp c = NewFieldImp("c");
  const FieldImp updatedAt = NewFieldImp("updatedAt");
  const auto aOld = a.Dot("old");
  const std::vector<PatchCase> cases = {
      {"no operations", [](patchBuilder&) {}, R"({"$set": {"updatedAt": NOW}})"},
      {"one Set shares the $set element with the stamp",
       [](patchBuilder& p) { p.Set(NewFieldImp("isArchived"), true); },
       R"({"$set": {"isArchived": true, "updatedAt": NOW}})"},
      {"each operator once, in the order of first use, paths in call order",
       [&](patchBuilder& p) {
         p.Inc(a, 1)
             .Set(b, "x")
             .Unset(c)
             .Inc(b, std::int64_t{2})
             .Rename(*aOld, "new")
             .Set(a, 2.5)
             .Push(a, 1)
             .Pull(b, "y")
             .AddToSet(c, "z");
       },
       R"({"$inc": {"a": 1, "b": {"$numberLong": "2"}}, "$set": {"b": "x", "a": 2.5,
           "updatedAt": NOW}, "$unset": {"c": ""}, "$rename": {"a.old": "new"},
           "$push": {"a": 1}, "$pull": {"b": "y"}, "$addToSet": {"c": "z"}})"},
      {"a path given twice keeps its first position and the last value",
       [&](patchBuilder& p) { p.Set(a, 1).Set(b, 2).Set(a, 3).Unset(c).Unset(c); },
       R"({"$set": {"a": 3, "b": 2, "updatedAt": NOW}, "$unset": {"c": ""}})"},
      {"without Set the stamp's $set comes last",
       [&](patchBuilder& p) { p.Inc(a, 1).Push(b, "x"); },
       R"({"$inc": {"a": 1}, "$push": {"b": "x"}, "$set": {"updatedAt": NOW}})"},
      {"the builder's stamp replaces the caller's updatedAt",
       [&](patchBuilder& p) {
         p.Set(updatedAt, bson::Time::FromUnixMillis(0)).Set(a, 1).Inc(b, 1);
       },
       R"({"$set": {"a": 1, "updatedAt": NOW}, "$inc": {"b": 1}})"},
  };
  for (const PatchCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    patchBuilder p = NewPatchImp();
    tc.build(p);
    EXPECT_OK(p.Err());
    ExpectBuilds(p, tc.want);
  }
}

// A path or value that BSON cannot hold is an error of the patch, and building leaves it out
// (no empty operator either) without harm to the rest.
TEST(PatchBuilderTest, RefusedArguments) {
  const FieldImp a = NewFieldImp("a");
  const FieldImp nul = NewFieldImp(std::string("na\0me", 5));
  const std::string nulKey = R"(invalidArgError: key "na\x00me" contains a NUL byte)";
  struct Case {
    std::string name;
    std::function<void(patchBuilder&)> refuse;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"NUL in a $set path", [&](patchBuilder& p) { p.Set(nul, "x"); }, nulKey},
      {"NUL in a Dot segment", [&](patchBuilder& p) { p.Set(*a.Dot(std::string("\0", 1)), 1); },
       R"(invalidArgError: key "a.\x00" contains a NUL byte)"},
      {"NUL in an $unset path", [&](patchBuilder& p) { p.Unset(nul); }, nulKey},
      {"NUL in a $rename path", [&](patchBuilder& p) { p.Rename(nul, "b"); }, nulKey},
      {"NUL in a $rename target", [&](patchBuilder& p) { p.Rename(a, std::string("na\0me", 5)); },
       nulKey},
      {"unknown regex option in a value",
       [&](patchBuilder& p) {
         p.Push(a, bson::Value::Array{bson::Regex{"x", "gi"}});
       },
       R"(invalidArgError: regular expression options "gi" may hold only the letters "ilmsux")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    patchBuilder p = NewPatchImp();
    p.Set(a, 1);
    c.refuse(p);
    p.Inc(NewFieldImp("n"), 1);
    EXPECT_ERROR_IS(p.Err(), berrors::ErrInvalidArg);
    EXPECT_EQ(p.Err().Text(), c.text);

    const berrors::Error first = p.Err();
    p.Unset(NewFieldImp(std::string("\0", 1)));
    EXPECT_EQ(p.Err(), first);
    ExpectBuilds(p, R"({"$set": {"a": 1, "updatedAt": NOW}, "$inc": {"n": 1}})");
  }
}

TEST(PatchBuilderTest, BuildLeavesThePatchUnchanged) {
  patchBuilder p = NewPatchImp();
  builder::Patch& contract = p;
  contract.Set(NewFieldImp("name"), "x").Inc(NewFieldImp("n"), 1);

  const std::string want = R"({"$set": {"name": "x", "updatedAt": NOW}, "$inc": {"n": 1}})";
  const bson::Document first = p.Build();
  ExpectBuilds(p, want);
  ExpectBuilds(p, want);
  EXPECT_LE(Stamp(first), Stamp(p.Build()));

  // A copy is an independent patch.
  patchBuilder copy = p;
  copy.Unset(NewFieldImp("name"));
  ExpectBuilds(p, want);
}

}  // namespace
}  // namespace builderimp
