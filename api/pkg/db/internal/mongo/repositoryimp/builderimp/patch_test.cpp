/*
 * Checks what a patch builds to, which arguments it refuses and with what text, and that building
 * or copying leaves it as it was. Three tests are tables: a row's callback runs on a fresh patch
 * and the loop below the table compares the outcome. Build stamps the current time, so the wanted
 * JSON carries a placeholder; ExpectBuilds reads the stamp out of the result, bounds it by two
 * clock readings and puts it into the text before comparing. The refusal tables check the error
 * first, then that the patch still builds from what it accepted.
 */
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

namespace tagstore::builderimp {
namespace {

// The "$set.updatedAt" stamp of a built patch, in Unix milliseconds; -1 when it is missing
// or not a UTC datetime.
std::int64_t Stamp(const bson::Document& update) {
  bson_iter_t it;
  bson_iter_t found;
  // The order of these tests matters: the search needs an initialised iterator, and the type can
  // be read from `found` only once the search has positioned it.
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
  // The instants are whole milliseconds, so a quick build may give the same number three times;
  // hence the bounds below include equality. A missing stamp comes back as -1 and falls below
  // `before`.
  const std::int64_t before = bson::Time::Now().UnixMillis();
  const bson::Document got = patch.Build();
  const std::int64_t after = bson::Time::Now().UnixMillis();

  const std::int64_t stamp = Stamp(got);
  EXPECT_GE(stamp, before) << got;
  EXPECT_LE(stamp, after) << got;

  std::string json = want;
  // A stamp of 5 turns NOW into {"$date": {"$numberLong": "5"}}. Just the first NOW is replaced,
  // so a wanted text needs exactly one; without it, find returns npos and replace throws
  // std::out_of_range.
  const std::string now = R"({"$date": {"$numberLong": ")" + std::to_string(stamp) + R"("}})";
  json.replace(json.find("NOW"), 3, now);
  EXPECT_EQ(got, testutil::Doc(json));
}

// One row: `build` makes calls that must all be accepted, and `want` is the JSON handed to
// ExpectBuilds, NOW included.
struct PatchCase {
  std::string name;
  std::function<void(patchBuilder&)> build;
  std::string want;
};

TEST(PatchBuilderTest, Build) {
  // The callbacks capture these fields by reference and run in the loop below, so the fields must
  // live as long as the table.
  const FieldImp a = NewFieldImp("a");
  const FieldImp b = NewFieldImp("b");
  const FieldImp c = NewFieldImp("c");
  const auto f = [](const char* name) { return NewFieldImp(name); };
  const std::vector<PatchCase> cases = {
      {"no operations", [](patchBuilder&) {}, R"({"$set": {"updatedAt": NOW}})"},
      {"one Set shares the $set element with the stamp",
       [](patchBuilder& p) { p.Set(NewFieldImp("isArchived"), true); },
       R"({"$set": {"isArchived": true, "updatedAt": NOW}})"},
      {"each operator once, in the order of first use, paths in call order",
       [&](patchBuilder& p) {
         // Nine calls give seven operators: the second Inc joins the $inc opened by the first, and
         // "e" joins "b" under $set. The stamp follows "e" because Build appends it after the last
         // $set path. The 64-bit 2 reads back as $numberLong, the plain int 1 does not.
         p.Inc(a, 1)
             .Set(b, "x")
             .Unset(c)
             .Inc(f("d"), std::int64_t{2})
             .Rename(*f("j").Dot("old"), "new")
             .Set(f("e"), 2.5)
             .Push(f("g"), 1)
             .Pull(f("h"), "y")
             .AddToSet(f("i"), "z");
       },
       R"({"$inc": {"a": 1, "d": {"$numberLong": "2"}}, "$set": {"b": "x", "e": 2.5,
           "updatedAt": NOW}, "$unset": {"c": ""}, "$rename": {"j.old": "new"},
           "$push": {"g": 1}, "$pull": {"h": "y"}, "$addToSet": {"i": "z"}})"},
      {"paths that share a prefix but no segment are distinct fields",
       [&](patchBuilder& p) {
         // "ab" starts with "a", but its next character is 'b' and not '.', so the two do not
         // overlap. "b.c" and "b.d" are siblings, and "b" itself is not changed here.
         p.Set(a, 1).Set(NewFieldImp("ab"), 2).Set(*b.Dot("c"), 3).Unset(*b.Dot("d"));
       },
       R"({"$set": {"a": 1, "ab": 2, "b.c": 3, "updatedAt": NOW}, "$unset": {"b.d": ""}})"},
      {"without Set the stamp's $set comes last",
       [&](patchBuilder& p) { p.Inc(a, 1).Push(b, "x"); },
       R"({"$inc": {"a": 1}, "$push": {"b": "x"}, "$set": {"updatedAt": NOW}})"},
      {"a field named like the stamp below another field is free",
       [&](patchBuilder& p) { p.Set(*a.Dot("updatedAt"), 1).Unset(NewFieldImp("updatedAtX")); },
       R"({"$set": {"a.updatedAt": 1, "updatedAt": NOW}, "$unset": {"updatedAtX": ""}})"},
  };
  for (const PatchCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    patchBuilder p = NewPatchImp();
    tc.build(p);
    // Checked before the build, since a refused call would otherwise show up just as a missing
    // element.
    EXPECT_OK(p.Err());
    ExpectBuilds(p, tc.want);
  }
}

// A path or value that BSON cannot hold is an error of the patch, and building leaves it out
// (no empty operator either) without harm to the rest.
TEST(PatchBuilderTest, RefusedArguments) {
  const FieldImp a = NewFieldImp("a");
  // The explicit length keeps all five bytes; a string made from the bare literal would end at the
  // NUL and be the valid key "na".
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
      {"invalid UTF-8 in a path", [&](patchBuilder& p) { p.Set(NewFieldImp("n\xffme"), 1); },
       R"(invalidArgError: key "n\xffme" is not valid UTF-8)"},
      {"invalid UTF-8 in a value",
       [&](patchBuilder& p) {
         // The literal is split because a hex escape takes as many hex digits as follow: in one
         // piece, \xe9d would swallow the "d".
         p.Set(NewFieldImp("name"),
               "b\xe9"
               "d");
       },
       R"(invalidArgError: value of "name": string "b\xe9d" is not valid UTF-8)"},
      {"a surrogate half in an array element",
       [&](patchBuilder& p) {
         // These three bytes would encode U+D800, half of a surrogate pair, which UTF-8 forbids.
         // The element before it is valid, so the error must name index 1.
         p.AddToSet(NewFieldImp("typeRefs"), bson::Value::Array{"ok", "\xed\xa0\x80"});
       },
       R"(invalidArgError: value of "typeRefs.1": string "\xed\xa0\x80" is not valid UTF-8)"},
      {"invalid UTF-8 inside a document value",
       [&](patchBuilder& p) {
         // The bad text is written with libbson directly, so it reaches Set already inside a
         // finished document, and the check has to descend to "meta.k" to find it.
         bson::Document inner;
         bson_append_utf8(inner.get(), "k", 1, "\xc0\xaf", 2);
         p.Set(NewFieldImp("meta"), std::move(inner));
       },
       R"(invalidArgError: value of "meta.k": string "\xc0\xaf" is not valid UTF-8)"},
      {"invalid UTF-8 in a $rename target",
       [&](patchBuilder& p) { p.Rename(NewFieldImp("old"), "n\xffw"); },
       R"(invalidArgError: key "n\xffw" is not valid UTF-8)"},
      {"unknown regex option in a value",
       [&](patchBuilder& p) {
         // "i" is a known option and "g" is not. This error quotes the options and carries no
         // path.
         p.Push(a, bson::Value::Array{bson::Regex{"x", "gi"}});
       },
       R"(invalidArgError: regular expression options "gi" may hold only the letters "ilmsux")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    patchBuilder p = NewPatchImp();
    // Accepted calls surround the refused one, to show that a refusal does not stop later calls.
    // "a" is now in use, yet the rows that rename or push "a" expect the error of the bad text:
    // keys and values are checked before the search for overlapping paths.
    p.Set(a, 1);
    c.refuse(p);
    p.Inc(NewFieldImp("n"), 1);
    EXPECT_ERROR_IS(p.Err(), berrors::ErrInvalidArg);
    EXPECT_EQ(p.Err().Text(), c.text);

    const berrors::Error first = p.Err();
    // A second refusal, with a different key, must not replace the first error.
    p.Unset(NewFieldImp(std::string("\0", 1)));
    EXPECT_EQ(p.Err(), first);
    ExpectBuilds(p, R"({"$set": {"a": 1, "updatedAt": NOW}, "$inc": {"n": 1}})");
  }
}

// An update changes each field once: MongoDB refuses one that names a path twice or a path
// and a path below it, and other servers keep only one of the values. The patch refuses the
// second use, naming the path, keeps what it had and builds without it.
TEST(PatchBuilderTest, EachFieldChangesOnce) {
  const FieldImp x = NewFieldImp("x");
  const FieldImp a = NewFieldImp("a");
  const auto ab = a.Dot("b");
  const FieldImp typeRefs = NewFieldImp("typeRefs");
  const FieldImp updatedAt = NewFieldImp("updatedAt");
  struct Case {
    std::string name;
    std::function<void(patchBuilder&)> build;
    std::string text;
    std::string want;  // what the patch builds to after the refusal
  };
  // When the paths are equal the text says "twice", earlier operator first; otherwise it says
  // which path overlaps which. A $rename counts with both ends: after Rename(a, "x"), Set(x)
  // collides with the recorded target. Rename(a, "a.b") needs a check of its own, because the
  // change is not yet recorded when its target is examined.
  const std::vector<Case> cases = {
      {"Set twice", [&](patchBuilder& p) { p.Set(x, 1).Set(x, 2); },
       R"(invalidArgError: patch uses the path "x" twice ($set, then $set))",
       R"({"$set": {"x": 1, "updatedAt": NOW}})"},
      {"Push twice", [&](patchBuilder& p) { p.Push(typeRefs, "a").Push(typeRefs, "b"); },
       R"(invalidArgError: patch uses the path "typeRefs" twice ($push, then $push))",
       R"({"$push": {"typeRefs": "a"}, "$set": {"updatedAt": NOW}})"},
      {"Inc twice", [&](patchBuilder& p) { p.Inc(x, 1).Inc(x, 2); },
       R"(invalidArgError: patch uses the path "x" twice ($inc, then $inc))",
       R"({"$inc": {"x": 1}, "$set": {"updatedAt": NOW}})"},
      {"two operators on one path", [&](patchBuilder& p) { p.Set(x, 1).Unset(x); },
       R"(invalidArgError: patch uses the path "x" twice ($set, then $unset))",
       R"({"$set": {"x": 1, "updatedAt": NOW}})"},
      {"a path below one set", [&](patchBuilder& p) { p.Set(a, 1).Inc(*ab, 1); },
       R"(invalidArgError: patch path "a.b" of $inc overlaps "a" of $set)",
       R"({"$set": {"a": 1, "updatedAt": NOW}})"},
      {"a path above one set", [&](patchBuilder& p) { p.Unset(*ab).Set(a, 1); },
       R"(invalidArgError: patch path "a" of $set overlaps "a.b" of $unset)",
       R"({"$unset": {"a.b": ""}, "$set": {"updatedAt": NOW}})"},
      {"a path used after a rename onto it", [&](patchBuilder& p) { p.Rename(a, "x").Set(x, 1); },
       R"(invalidArgError: patch uses the path "x" twice ($rename, then $set))",
       R"({"$rename": {"a": "x"}, "$set": {"updatedAt": NOW}})"},
      {"a rename onto a path set", [&](patchBuilder& p) { p.Set(x, 1).Rename(a, "x.y"); },
       R"(invalidArgError: patch path "x.y" of $rename overlaps "x" of $set)",
       R"({"$set": {"x": 1, "updatedAt": NOW}})"},
      {"a rename onto a path below itself", [&](patchBuilder& p) { p.Rename(a, "a.b"); },
       R"(invalidArgError: patch renames "a" onto "a.b", a path that overlaps it)",
       R"({"$set": {"updatedAt": NOW}})"},
      {"the caller's own updatedAt",
       [&](patchBuilder& p) { p.Set(updatedAt, bson::Time::FromUnixMillis(0)); },
       R"(invalidArgError: patch path "updatedAt" of $set overlaps "updatedAt", which every patch sets itself)",
       R"({"$set": {"updatedAt": NOW}})"},
      {"a path below updatedAt", [&](patchBuilder& p) { p.Unset(*updatedAt.Dot("x")); },
       R"(invalidArgError: patch path "updatedAt.x" of $unset overlaps "updatedAt", which every patch sets itself)",
       R"({"$set": {"updatedAt": NOW}})"},
      {"a rename onto updatedAt", [&](patchBuilder& p) { p.Rename(x, "updatedAt"); },
       R"(invalidArgError: patch path "updatedAt" of $rename overlaps "updatedAt", which every patch sets itself)",
       R"({"$set": {"updatedAt": NOW}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    patchBuilder p = NewPatchImp();
    c.build(p);
    EXPECT_ERROR_IS(p.Err(), berrors::ErrInvalidArg);
    EXPECT_EQ(p.Err().Text(), c.text);
    // The refused call adds nothing, so the result holds the earlier call, or the stamp alone
    // where the refused call was the sole one.
    ExpectBuilds(p, c.want);
  }
}

TEST(PatchBuilderTest, BuildLeavesThePatchUnchanged) {
  patchBuilder p = NewPatchImp();
  // The calls go through the base class, so the chained overrides are reached as callers of the
  // contract reach them.
  builder::Patch& contract = p;
  contract.Set(NewFieldImp("name"), "x").Inc(NewFieldImp("n"), 1);

  const std::string want = R"({"$set": {"name": "x", "updatedAt": NOW}, "$inc": {"n": 1}})";
  const bson::Document first = p.Build();
  ExpectBuilds(p, want);
  ExpectBuilds(p, want);
  // Each Build reads the clock again, so a later one may carry a later stamp, while the changes
  // stay the same.
  EXPECT_LE(Stamp(first), Stamp(p.Build()));

  // A copy is an independent patch.
  patchBuilder copy = p;
  // The copy brings the recorded $set of "name" with it, so this call is refused there and sets
  // the copy's error alone; `p` must still build as before.
  copy.Unset(NewFieldImp("name"));
  ExpectBuilds(p, want);
}

}  // namespace
}  // namespace tagstore::builderimp
