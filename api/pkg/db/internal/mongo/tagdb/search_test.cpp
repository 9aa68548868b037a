// Searches over an organization's readable tags, against a disposable server: a corpus of random
// worlds (name collisions, case variants, other scripts, empty names, colours, archived flags,
// grants) searched with every condition and order through both decision paths, with writes and
// grant changes between pages, where every page must equal an oracle computed here from every
// stored tag at that moment; then the refusals that keep a search closed, the bulk operations
// under a plan, and the folded name on every write path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "api/pkg/auth/testing/doubles.h"
#include "api/pkg/auth/testing/fixture.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/db/internal/mongo/tagdb/db.h"
#include "api/pkg/db/internal/mongo/tagdb/migrate.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/model/fold.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::tagdb {
namespace {

using authtest::PolicyEnforcer;
using Planning = PolicyEnforcer::Planning;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;
using TagPage = butil::db::auth::Page<model::Tag>;
using butil::db::auth::PageOptions;
using butil::db::auth::ReadableTotal;

constexpr const char* kRead = "read";
constexpr const char* kUpdate = "update";

// Names that collide, differ only by case, come from other scripts, are empty, or combine.
const std::vector<std::string> kNames = {"",      "urgent", "Urgent", "URGENT",  "urgently",
                                         "Ärger", "ärger",  "ÄRGER",  "σας",     "ΣΑΣ",
                                         "Σας",   "日本",   "日本語", "e\u0301", "é",
                                         "zeta",  "Zeta",   "a",      "b",       "\U0001F600x"};
const std::vector<std::string> kPrefixes = {"",   "u",  "UR", "urgent", "ä", "Är",        "σ",
                                            "ΣΑ", "日", "e",  "z",      "x", "\U0001F600"};
const std::vector<std::optional<std::string>> kColors = {std::nullopt, "red", "blue"};

std::vector<bson::ObjectID> IDs(const std::vector<model::Tag>& tags) {
  std::vector<bson::ObjectID> ids;
  ids.reserve(tags.size());
  for (const model::Tag& tag : tags) ids.push_back(tag.ID);
  return ids;
}

// Where a tag stands in an order, as the server compares it: the folded name (compared byte
// for byte, which is code point order) or the last update, then the identifier.
struct Position {
  std::string name;
  std::int64_t updated = 0;
  bson::ObjectID id;
};

Position PositionOf(const model::Tag& tag) {
  return {model::FoldName(tag.Name), tag.UpdatedAt.UnixMillis(), tag.ID};
}

// Whether `a` comes before `b` in `order`.
bool Before(TagOrder order, const Position& a, const Position& b) {
  switch (order) {
    case TagOrder::kByID:
      return a.id < b.id;
    case TagOrder::kByNameAscending:
      return std::tie(a.name, a.id) < std::tie(b.name, b.id);
    case TagOrder::kByNameDescending:
      return std::tie(b.name, b.id) < std::tie(a.name, a.id);
    case TagOrder::kByUpdateNewest:
      return std::tie(b.updated, b.id) < std::tie(a.updated, a.id);
  }
  return false;
}

bool Selects(const TagSearch& search, const model::Tag& tag) {
  if (search.Name && tag.Name != *search.Name) return false;
  if (search.NamePrefix &&
      !model::FoldName(tag.Name).starts_with(model::FoldName(*search.NamePrefix))) {
    return false;
  }
  if (search.Color && tag.Color != search.Color) return false;
  return !search.IsArchived || tag.Archived == *search.IsArchived;
}

class World;

class SearchTest : public authtest::ServerTest {
 protected:
  friend class World;

  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    auto [store, err] = Create(ctx_, blog::Nop(), enforcer_, policies_, db_);
    ASSERT_OK(err);
    tags_.emplace(std::move(store));
  }

  model::Tag Insert(const bson::ObjectID& org, const bson::ObjectID& permissionRef,
                    std::string name, std::optional<std::string> color = std::nullopt,
                    bool archived = false) {
    model::Tag tag;
    tag.OrganizationRef = org;
    tag.PermissionRef = permissionRef;
    tag.Name = std::move(name);
    tag.Color = std::move(color);
    tag.Archived = archived;
    EXPECT_OK(tags_->Unprotected().Create(ctx_, tag));
    return tag;
  }

  // Every tag of the organization as stored now.
  std::vector<model::Tag> StoredIn(const bson::ObjectID& org) const {
    auto [all, err] = tags_->All(ctx_, org, std::nullopt, std::nullopt);
    EXPECT_OK(err);
    return all;
  }

  // What the account may read of the search now, in its order: the oracle.
  std::vector<model::Tag> Readable(const bson::ObjectID& org, const TagSearch& search) const {
    std::vector<model::Tag> out;
    for (model::Tag& tag : StoredIn(org)) {
      if (Selects(search, tag) && enforcer_->Allows(account_, org, tag.PermissionRef, kRead)) {
        out.push_back(std::move(tag));
      }
    }
    std::sort(out.begin(), out.end(), [&](const model::Tag& a, const model::Tag& b) {
      return Before(search.Order, PositionOf(a), PositionOf(b));
    });
    return out;
  }

  berrors::Result<TagPage> SearchPage(const bson::ObjectID& org, const TagSearch& search,
                                      std::int64_t pageSize, const std::string& cursor,
                                      Planning planning, const PageOptions& options = {}) {
    enforcer_->SetPlanning(planning);
    return tags_->Search(ctx_, account_, org, search, pageSize, cursor, options);
  }

  std::uint64_t RoundTrips() const { return client().Stats().round_trips; }

  const std::shared_ptr<PolicyEnforcer> enforcer_ = std::make_shared<PolicyEnforcer>();
  const authtest::FakePolicyDB policies_;
  const bson::ObjectID account_ = bson::ObjectID::New();
  std::optional<TagsDB> tags_;
};

// ---- The corpus ------------------------------------------------------------------------------

// One random world: organizations with tags under a few policies each; the account holds some
// organizations whole and some policies of others.
class World {
 public:
  World(SearchTest& test, unsigned seed) : test_(test), rng_(seed) {}

  std::vector<bson::ObjectID> orgs;
  std::vector<std::vector<bson::ObjectID>> policies;  // per organization

  void Build(
      PolicyEnforcer& enforcer, const bson::ObjectID& account,
      const std::function<model::Tag(const bson::ObjectID&, const bson::ObjectID&, std::string,
                                     std::optional<std::string>, bool)>& insert) {
    insert_ = insert;
    for (int o = Uniform(1, 3); o > 0; --o) {
      orgs.push_back(bson::ObjectID::New());
      policies.emplace_back();
      for (int p = Uniform(1, 4); p > 0; --p) policies.back().push_back(bson::ObjectID::New());
      switch (Uniform(0, 3)) {
        case 0:
          break;
        case 1:
          enforcer.GrantOrganization(account, orgs.back(), kRead);
          break;
        default:
          for (const bson::ObjectID& policy : policies.back()) {
            if (Chance(0.6)) enforcer.Grant(account, orgs.back(), policy, kRead);
          }
      }
      const int index = static_cast<int>(orgs.size()) - 1;
      for (int i = Uniform(0, 30); i > 0; --i) InsertRandom(index);
    }
  }

  void InsertRandom(int o) {
    insert_(orgs[o], Pick(policies[o]), Pick(kNames), Pick(kColors), Chance(0.25));
  }

  // A write or a grant change, between two pages.
  void Mutate(const TagsDB& tags, PolicyEnforcer& enforcer, const bson::ObjectID& account) {
    const int o = Uniform(0, static_cast<int>(orgs.size()) - 1);
    const std::vector<model::Tag> stored = test_.StoredIn(orgs[o]);
    const int kind = stored.empty() ? 0 : Uniform(0, 8);
    if (kind == 0) {
      InsertRandom(o);
      return;
    }
    const model::Tag& target = Pick(stored);
    const auto patch = [&](const builderimp::patchBuilder& p) {
      EXPECT_OK(tags.Unprotected().Patch(bctx::Background(), target.ID, p));
    };
    switch (kind) {
      case 1:
        EXPECT_OK(tags.Unprotected().Delete(bctx::Background(), target.ID));
        break;
      case 2:
        patch(repository::Patch().Set(repository::Field("name"), Pick(kNames)));
        break;
      case 3:
        if (const std::optional<std::string> color = Pick(kColors)) {
          patch(repository::Patch().Set(repository::Field("color"), *color));
        } else {
          patch(repository::Patch().Unset(repository::Field("color")));
        }
        break;
      case 4:
        patch(repository::Patch().Set(repository::IsArchivedField(), !target.Archived));
        break;
      case 5:  // moved to another organization
        patch(repository::Patch().Set(repository::OrgField(), Pick(orgs)));
        break;
      case 6:
        enforcer.Grant(account, orgs[o], Pick(policies[o]), kRead);
        break;
      case 7:
        enforcer.Revoke(account, orgs[o], Pick(policies[o]), kRead);
        break;
      default:  // touched: a newer update
        patch(repository::Patch().Set(repository::Field("description"), "touched"));
    }
  }

  TagSearch Search() {
    TagSearch search;
    if (Chance(0.2)) search.Name = Pick(kNames);
    if (Chance(0.5)) search.NamePrefix = Pick(kPrefixes);
    if (Chance(0.3)) search.Color = Pick(kColors);
    if (const int pick = Uniform(0, 2); pick < 2) search.IsArchived = pick == 1;
    search.Order = static_cast<TagOrder>(Uniform(0, 3));
    return search;
  }

  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <class T>
  const T& Pick(const std::vector<T>& from) {
    return from[static_cast<std::size_t>(Uniform(0, static_cast<int>(from.size()) - 1))];
  }

 private:
  SearchTest& test_;
  std::mt19937 rng_;
  std::function<model::Tag(const bson::ObjectID&, const bson::ObjectID&, std::string,
                           std::optional<std::string>, bool)>
      insert_;
};

std::string Describe(const TagSearch& search) {
  std::string out = "order " + std::to_string(static_cast<int>(search.Order));
  if (search.Name) out += " name '" + *search.Name + "'";
  if (search.NamePrefix) out += " prefix '" + *search.NamePrefix + "'";
  if (search.Color) out += " color " + *search.Color;
  if (search.IsArchived) out += *search.IsArchived ? " archived" : " unarchived";
  return out;
}

// The planned search and the search decided object by object walk the same search in lockstep,
// each following its own cursor, while tags are inserted, deleted, renamed, recoloured,
// (un)archived, moved and touched and grants change between pages. Every page of each equals
// the oracle's page at that moment: the readable, selected tags after the last page's position
// in the search's order, the same continuation, and the total on every page.
TEST_F(SearchTest, PlannedAndPerObjectSearchesAgreeWithTheOracle) {
  const auto insert = [this](const bson::ObjectID& org, const bson::ObjectID& policy,
                             std::string name, std::optional<std::string> color, bool archived) {
    return Insert(org, policy, std::move(name), std::move(color), archived);
  };
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    enforcer_->Reset();
    World world(*this, seed);
    world.Build(*enforcer_, account_, insert);
    enforcer_->OmitDenied(seed % 2 == 0);
    const bson::ObjectID org = world.Pick(world.orgs);
    const TagSearch search = world.Search();
    SCOPED_TRACE(Describe(search));
    const std::int64_t page_size = world.Uniform(1, 7);

    std::string planned_cursor;
    std::string per_object_cursor;
    std::optional<Position> after;
    for (int call = 0;; ++call) {
      ASSERT_LT(call, 200) << "the walk did not end";
      const std::vector<model::Tag> now = Readable(org, search);
      std::vector<bson::ObjectID> want;
      bool more = false;
      for (const model::Tag& tag : now) {
        if (after && !Before(search.Order, *after, PositionOf(tag))) continue;
        if (static_cast<std::int64_t>(want.size()) == page_size) {
          more = true;
          break;
        }
        want.push_back(tag.ID);
      }
      const PageOptions options{.ChunkSize = world.Uniform(1, 9), .WithTotal = true};
      auto [planned, planned_err] =
          SearchPage(org, search, page_size, planned_cursor, Planning::kExact, options);
      auto [per_object, per_object_err] =
          SearchPage(org, search, page_size, per_object_cursor, Planning::kOff, options);
      ASSERT_OK(planned_err);
      ASSERT_OK(per_object_err);
      EXPECT_THAT(IDs(planned.Items), ElementsAreArray(want));
      EXPECT_THAT(IDs(per_object.Items), ElementsAreArray(want));
      EXPECT_EQ(planned.HasMore, more);
      EXPECT_EQ(per_object.HasMore, more);
      EXPECT_EQ(planned.NextCursor.empty(), !more);
      EXPECT_EQ(planned.NextCursor, per_object.NextCursor);
      const ReadableTotal total{static_cast<std::int64_t>(now.size()), true};
      EXPECT_EQ(planned.Total, total);
      EXPECT_EQ(per_object.Total, total);
      if (!more || planned.Items.empty()) break;
      after = PositionOf(planned.Items.back());
      planned_cursor = planned.NextCursor;
      per_object_cursor = per_object.NextCursor;
      world.Mutate(*tags_, *enforcer_, account_);
    }
  }
}

// Names beyond U+FFFF are found by prefix and sorted in code point order, as MongoDB compares
// strings (by UTF-8 bytes): a prefix that ends in U+FFFF (bounded above by U+10000) finds the
// names that start with it, and names from the private use area, the end of the basic plane and
// the supplementary planes come out in code point order both ways and in identifier order, on
// both decision paths, a page of two at a time.
TEST_F(SearchTest, NamesBeyondTheBasicPlaneInCodePointOrder) {
  SKIP_ON_DIFFERENCE(mongotest::Difference::kStringsInUTF16Order);
  const bson::ObjectID org = bson::ObjectID::New();
  const bson::ObjectID policy = bson::ObjectID::New();
  enforcer_->GrantOrganization(account_, org, kRead);
  for (const char* name : {"\uE000", "\uFFFD", "\uFFFF", "\uFFFFa", "\uFFFF\uFFFF", "\U00010000",
                           "\U00010000\uFFFF", "\U0001F600", "\U0010FFFF", "z"}) {
    Insert(org, policy, name);
  }
  const auto walk = [&](const TagSearch& search, Planning planning) {
    std::vector<bson::ObjectID> ids;
    std::string cursor;
    for (int call = 0; call < 20; ++call) {
      auto [page, err] = SearchPage(org, search, 2, cursor, planning);
      EXPECT_OK(err);
      for (const bson::ObjectID& id : IDs(page.Items)) ids.push_back(id);
      if (err || !page.HasMore) break;
      cursor = page.NextCursor;
    }
    return ids;
  };
  for (const char* prefix : {"", "\uFFFF", "\uFFFF\uFFFF", "\U00010000", "\uFFFD", "\U0010FFFF"}) {
    for (const TagOrder order :
         {TagOrder::kByNameAscending, TagOrder::kByNameDescending, TagOrder::kByID}) {
      const TagSearch search{.NamePrefix = prefix, .Order = order};
      SCOPED_TRACE(Describe(search));
      const std::vector<bson::ObjectID> want = IDs(Readable(org, search));
      EXPECT_THAT(walk(search, Planning::kExact), ElementsAreArray(want));
      EXPECT_THAT(walk(search, Planning::kOff), ElementsAreArray(want));
    }
  }
  // The oracle itself: three names start with U+FFFF, and U+10000 sorts after them.
  std::vector<std::string> names;
  for (const model::Tag& tag :
       Readable(org, {.NamePrefix = "\uFFFF", .Order = TagOrder::kByNameAscending})) {
    names.push_back(tag.Name);
  }
  EXPECT_THAT(names, ElementsAreArray({"\uFFFF", "\uFFFFa", "\uFFFF\uFFFF"}));
}

// ---- Refusals ------------------------------------------------------------------------------

// A cursor continues only the search it was made for: another organization, condition,
// selection or order, a listing, or an altered cursor is ErrInvalidArg, before any round trip
// and before the enforcer is asked; so are bad arguments.
TEST_F(SearchTest, ForeignAlteredAndBadInputIsRefusedBeforeAnything) {
  const bson::ObjectID org = bson::ObjectID::New();
  const bson::ObjectID policy = bson::ObjectID::New();
  enforcer_->GrantOrganization(account_, org, kRead);
  for (const char* name : {"alpha", "Alpine", "beta"}) Insert(org, policy, name);
  TagSearch search{.NamePrefix = "al", .Order = TagOrder::kByNameAscending};
  auto [page, err] = tags_->Search(ctx_, account_, org, search, 1, "");
  ASSERT_OK(err);
  ASSERT_TRUE(page.HasMore);
  const std::string cursor = page.NextCursor;
  // The cursor itself continues the walk.
  auto [next, next_err] = tags_->Search(ctx_, account_, org, search, 1, cursor);
  ASSERT_OK(next_err);
  ASSERT_EQ(next.Items.size(), 1u);
  EXPECT_EQ(next.Items[0].Name, "Alpine");

  std::string altered_key = cursor;
  altered_key[3] = altered_key[3] == 'A' ? 'B' : 'A';
  std::string altered_id = cursor;
  const std::size_t id_at = cursor.size() - 16 - 1 - 24;
  altered_id[id_at] = altered_id[id_at] == '0' ? '1' : '0';
  std::string altered_check = cursor;
  altered_check.back() = altered_check.back() == '0' ? '1' : '0';

  const auto with = [&](auto change) {
    TagSearch other = search;
    change(other);
    return other;
  };
  const struct {
    const char* what;
    bson::ObjectID org;
    TagSearch search;
    std::string cursor;
    std::int64_t page_size = 1;
  } cases[] = {
      {"another organization", bson::ObjectID::New(), search, cursor},
      {"another prefix", org, with([](TagSearch& s) { s.NamePrefix = "alp"; }), cursor},
      {"an exact name too", org, with([](TagSearch& s) { s.Name = "alpha"; }), cursor},
      {"a colour", org, with([](TagSearch& s) { s.Color = "red"; }), cursor},
      {"an archived selection", org, with([](TagSearch& s) { s.IsArchived = false; }), cursor},
      {"the reverse order", org, with([](TagSearch& s) { s.Order = TagOrder::kByNameDescending; }),
       cursor},
      {"identifier order", org, with([](TagSearch& s) { s.Order = TagOrder::kByID; }), cursor},
      {"an altered key", org, search, altered_key},
      {"an altered identifier", org, search, altered_id},
      {"an altered check", org, search, altered_check},
      {"no cursor of ours", org, search, "2.x.y.z"},
      {"a name that is not UTF-8", org, with([](TagSearch& s) { s.Name = "\xff"; }), ""},
      {"a prefix that is not UTF-8", org, with([](TagSearch& s) { s.NamePrefix = "\xc3"; }), ""},
      {"an unknown order", org, with([](TagSearch& s) { s.Order = static_cast<TagOrder>(9); }), ""},
      {"the nil organization", bson::NilObjectID, search, ""},
      {"a page size of 0", org, search, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    enforcer_->ClearCalls();
    const std::uint64_t trips = RoundTrips();
    auto [refused, refused_err] =
        tags_->Search(ctx_, account_, c.org, c.search, c.page_size, c.cursor);
    EXPECT_ERROR_IS(refused_err, berrors::ErrInvalidArg);
    EXPECT_TRUE(refused.Items.empty());
    EXPECT_EQ(RoundTrips(), trips);
    EXPECT_EQ(enforcer_->Calls().plans, 0);
  }
  // A search cursor does not continue the listing in identifier order either.
  auto [listed, listed_err] = tags_->ListPage(ctx_, account_, org, 1, std::nullopt, cursor);
  EXPECT_ERROR_IS(listed_err, berrors::ErrInvalidArg);
}

// ---- Cursors --------------------------------------------------------------------------------

// Each kind of cursor continues exactly its own listing: ListPage's (identifier order, the
// first form, which services hold), a search's in identifier order, and a search's in the
// order of a key (a name, a name pinned by an exact name, the last update). Every other
// listing, ListPage and a search in the same order over the same tags included, refuses it
// with ErrInvalidArg before any round trip and before the enforcer is asked.
//
// Then every alteration of one cursor of each kind by a single character (each byte replaced
// by each of the 255 others, dropped, or doubled) is refused the same way, with one exception:
// ListPage's cursor covers its listing but not its position, so replacing a digit of its
// identifier by another lower-case hexadecimal digit gives a cursor that continues after that
// identifier. That is safe, since a cursor grants nothing (every tag is decided again, and the
// page holds readable tags after that identifier only), and it has to stay so for the cursors
// already handed out; the checked forms cover the whole position.
TEST_F(SearchTest, EachCursorContinuesOnlyItsOwnListing) {
  const bson::ObjectID org = bson::ObjectID::New();
  const bson::ObjectID policy = bson::ObjectID::New();
  enforcer_->GrantOrganization(account_, org, kRead);
  for (const char* name : {"alpha", "Alpha", "alpha", "beta", "alpha", "gamma"}) {
    Insert(org, policy, name);
  }
  const bson::ObjectID other_org = bson::ObjectID::New();
  enforcer_->GrantOrganization(account_, other_org, kRead);
  for (const char* name : {"alpha", "beta"}) Insert(other_org, policy, name);

  using Listing = std::function<berrors::Result<TagPage>(const std::string& cursor)>;
  const auto search = [&](const bson::ObjectID& in, const TagSearch& s) -> Listing {
    return [this, in, s](const std::string& cursor) {
      return tags_->Search(ctx_, account_, in, s, 2, cursor);
    };
  };
  const auto list_page = [&](const bson::ObjectID& in, std::optional<bool> archived) -> Listing {
    return [this, in, archived](const std::string& cursor) {
      return tags_->ListPage(ctx_, account_, in, 2, archived, cursor);
    };
  };
  const TagSearch by_id{};
  const TagSearch by_name{.Order = TagOrder::kByNameAscending};
  const TagSearch pinned{.Name = "alpha", .Order = TagOrder::kByNameAscending};
  const TagSearch newest{.Order = TagOrder::kByUpdateNewest};
  const struct {
    const char* what;
    Listing listing;
    int kind;  // the kind of cursor the listing makes: an index into `cursors`, or -1
  } listings[] = {
      {"ListPage", list_page(org, std::nullopt), 0},
      {"Search in identifier order", search(org, by_id), 1},
      {"Search by name", search(org, by_name), 2},
      {"Search by a pinned name", search(org, pinned), 3},
      {"Search newest first", search(org, newest), 4},
      {"ListPage of unarchived tags", list_page(org, false), -1},
      {"ListPage of another organization", list_page(other_org, std::nullopt), -1},
      {"Search in identifier order in another organization", search(other_org, by_id), -1},
      {"Search in identifier order of unarchived tags", search(org, TagSearch{.IsArchived = false}),
       -1},
      {"Search in identifier order with a prefix", search(org, TagSearch{.NamePrefix = "a"}), -1},
      {"Search in identifier order with a colour", search(org, TagSearch{.Color = "red"}), -1},
      {"Search in identifier order by a name", search(org, TagSearch{.Name = "alpha"}), -1},
      {"Search by name, descending", search(org, {.Order = TagOrder::kByNameDescending}), -1},
      {"Search by name in another organization", search(other_org, by_name), -1},
      {"Search by another pinned name",
       search(org, {.Name = "Alpha", .Order = TagOrder::kByNameAscending}), -1},
  };
  std::vector<std::string> cursors;
  for (const auto& l : listings) {
    if (l.kind < 0) continue;
    auto [page, err] = l.listing("");
    ASSERT_OK(err) << l.what;
    ASSERT_TRUE(page.HasMore) << l.what;
    cursors.push_back(page.NextCursor);
  }
  ASSERT_EQ(cursors.size(), 5u);
  for (std::size_t i = 0; i < cursors.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(cursors[i], cursors[j]);
  }

  // Whether `listing` refuses `cursor` as it should: ErrInvalidArg, nothing read or asked.
  const auto refuses = [&](const Listing& listing, const std::string& cursor) {
    enforcer_->ClearCalls();
    const std::uint64_t trips = RoundTrips();
    auto [page, err] = listing(cursor);
    return berrors::Is(err, berrors::ErrInvalidArg) && page.Items.empty() && !page.HasMore &&
           RoundTrips() == trips && enforcer_->Calls().plans == 0 &&
           enforcer_->Calls().batches == 0;
  };
  for (std::size_t kind = 0; kind < cursors.size(); ++kind) {
    for (const auto& l : listings) {
      SCOPED_TRACE(std::string(l.what) + " given the cursor of " + listings[kind].what);
      if (l.kind == static_cast<int>(kind)) {
        auto [page, err] = l.listing(cursors[kind]);
        EXPECT_OK(err);
        EXPECT_FALSE(page.Items.empty());
      } else {
        EXPECT_TRUE(refuses(l.listing, cursors[kind]));
      }
    }
  }

  // The sweep of single-character alterations.
  const std::string& page_cursor = cursors[0];
  const std::size_t id_from = page_cursor.find('.') + 1;  // "1.<24 hex digits>.<16 hex digits>"
  for (std::size_t kind = 0; kind < cursors.size(); ++kind) {
    SCOPED_TRACE(std::string("alterations of the cursor of ") + listings[kind].what);
    const std::string& cursor = cursors[kind];
    const Listing& own = listings[kind].listing;
    int refused = 0;
    int accepted = 0;
    std::vector<std::string> altered;
    for (std::size_t at = 0; at < cursor.size(); ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        if (static_cast<char>(byte) == cursor[at]) continue;
        std::string c = cursor;
        c[at] = static_cast<char>(byte);
        altered.push_back(std::move(c));
      }
      altered.push_back(cursor.substr(0, at) + cursor.substr(at + 1));
      altered.push_back(cursor.substr(0, at + 1) + cursor.substr(at));
    }
    for (const std::string& c : altered) {
      const bool id_digit =
          kind == 0 && c.size() == cursor.size() &&
          std::string_view(c).substr(id_from, 24).find_first_not_of("0123456789abcdef") ==
              std::string_view::npos &&
          c.substr(0, id_from) == cursor.substr(0, id_from) &&
          c.substr(id_from + 24) == cursor.substr(id_from + 24);
      if (!id_digit) {
        if (refuses(own, c)) {
          ++refused;
        } else {
          ADD_FAILURE() << "accepted: " << testing::PrintToString(c);
        }
        continue;
      }
      // ListPage's identifier, altered: the walk starts after it, over readable tags only.
      const std::optional<bson::ObjectID> after =
          bson::ObjectID::Parse(std::string_view(c).substr(id_from, 24));
      ASSERT_TRUE(after.has_value());
      auto [page, err] = own(c);
      ASSERT_OK(err);
      for (const model::Tag& tag : page.Items) {
        EXPECT_LT(*after, tag.ID);
        EXPECT_EQ(tag.OrganizationRef, org);
      }
      ++accepted;
    }
    EXPECT_EQ(refused + accepted, static_cast<int>(altered.size()));
    EXPECT_EQ(accepted, kind == 0 ? 24 * 15 : 0);
    std::cout << "[ info ] " << listings[kind].what << ": " << altered.size() << " alterations, "
              << refused << " refused, " << accepted << " accepted\n";
  }
}

// A planning error fails the search with that error, and a plan made for another organization
// is refused, whatever its kind; either way nothing is read.
TEST_F(SearchTest, PlanningFailuresReadNothing) {
  const bson::ObjectID org = bson::ObjectID::New();
  Insert(org, bson::ObjectID::New(), "kept");
  enforcer_->GrantOrganization(account_, org, kRead);
  const TagSearch search{.NamePrefix = "k", .Order = TagOrder::kByUpdateNewest};
  for (const auto& [planning, want] : std::vector<std::pair<Planning, const berrors::Error*>>{
           {Planning::kFail, &PolicyEnforcer::PlanFailure()},
           {Planning::kForeignOrganization, &berrors::ErrAccessDenied}}) {
    const std::uint64_t trips = RoundTrips();
    auto [page, err] = SearchPage(org, search, 5, "", planning, {.WithTotal = true});
    EXPECT_ERROR_IS(err, *want);
    EXPECT_TRUE(page.Items.empty());
    EXPECT_FALSE(page.Total.has_value());
    EXPECT_EQ(RoundTrips(), trips) << "something was read";
  }
}

// ---- Bulk operations under a plan -----------------------------------------------------------

// Over a query that pins one organization, ListIDs and PatchMany take the enforcer's plan: one
// listing or one update, no decision per tag, and the same identifiers, tags patched and counts
// as when each tag is decided on its own.
TEST_F(SearchTest, BulkOperationsUnderAPlanAgreeWithPerObjectDecisions) {
  const bson::ObjectID org = bson::ObjectID::New();
  const bson::ObjectID other_org = bson::ObjectID::New();
  const std::vector<bson::ObjectID> policies = {bson::ObjectID::New(), bson::ObjectID::New(),
                                                bson::ObjectID::New()};
  std::vector<model::Tag> all;
  all.reserve(24);
  for (int i = 0; i < 24; ++i) {
    all.push_back(Insert(org, policies[i % 3], i % 2 == 0 ? "even" : "odd"));
  }
  Insert(other_org, policies[0], "even");  // never touched: another organization
  for (const char* action : {kRead, kUpdate}) {
    enforcer_->Grant(account_, org, policies[0], action);
    enforcer_->Grant(account_, org, policies[2], action);
  }
  const auto evens = [&] {
    auto query = repository::OrgFilter(org);
    query.FilterByField(repository::Field("name"), "even");
    return query;
  };
  std::vector<bson::ObjectID> want;
  for (const model::Tag& tag : all) {
    if (tag.Name == "even" && tag.PermissionRef != policies[1]) want.push_back(tag.ID);
  }

  for (const Planning planning : {Planning::kExact, Planning::kOff}) {
    SCOPED_TRACE(planning == Planning::kExact ? "planned" : "per object");
    enforcer_->SetPlanning(planning);
    enforcer_->ClearCalls();
    auto [ids, err] = tags_->ListIDs(ctx_, kRead, account_, evens());
    ASSERT_OK(err);
    EXPECT_THAT(ids, UnorderedElementsAreArray(want));
    EXPECT_EQ(enforcer_->Calls().enforce, planning == Planning::kExact ? 0 : 12);

    const std::string color = planning == Planning::kExact ? "planned" : "per-object";
    enforcer_->ClearCalls();
    auto query = evens();
    auto [modified, patch_err] = tags_->PatchMany(
        ctx_, account_, query, repository::Patch().Set(repository::Field("color"), color));
    ASSERT_OK(patch_err);
    EXPECT_EQ(modified, static_cast<std::int64_t>(want.size()));
    EXPECT_EQ(enforcer_->Calls().enforce, planning == Planning::kExact ? 0 : 12);
    std::vector<bson::ObjectID> patched;
    for (const model::Tag& tag : StoredIn(org)) {
      if (tag.Color == color) patched.push_back(tag.ID);
    }
    EXPECT_THAT(patched, UnorderedElementsAreArray(want));
  }

  // A query that holds an "$and" of its own (the archived selection) is narrowed all the same,
  // and sent with one "$and", which every server takes.
  for (const Planning planning : {Planning::kExact, Planning::kOff}) {
    enforcer_->SetPlanning(planning);
    auto unarchived = evens();
    unarchived.Archived(false);
    auto [modified, err] = tags_->PatchMany(
        ctx_, account_, unarchived, repository::Patch().Set(repository::Field("color"), "again"));
    ASSERT_OK(err);
    EXPECT_EQ(modified, static_cast<std::int64_t>(want.size()));
  }

  // A plan that allows nothing lists and writes nothing, and says so: the refusal depends on
  // the account alone, not on what the organization holds.
  enforcer_->SetPlanning(Planning::kExact);
  const bson::ObjectID stranger = bson::ObjectID::New();
  auto [none, none_err] = tags_->ListIDs(ctx_, kRead, stranger, evens());
  EXPECT_ERROR_IS(none_err, berrors::ErrAccessDenied);
  EXPECT_TRUE(none.empty());
  auto query = evens();
  auto [refused, refused_err] = tags_->PatchMany(
      ctx_, stranger, query, repository::Patch().Set(repository::Field("color"), "x"));
  EXPECT_ERROR_IS(refused_err, berrors::ErrAccessDenied);
  EXPECT_EQ(refused, 0);
  // A query that pins no organization, and a patch that moves tags, are decided per tag.
  enforcer_->ClearCalls();
  auto unpinned = repository::Query();
  unpinned.In(repository::IDField(), std::vector<bson::Value>(want.begin(), want.end()));
  auto [by_id, by_id_err] = tags_->ListIDs(ctx_, kRead, account_, unpinned);
  ASSERT_OK(by_id_err);
  EXPECT_THAT(by_id, UnorderedElementsAreArray(want));
  EXPECT_EQ(enforcer_->Calls().enforce, static_cast<int>(want.size()));
  enforcer_->ClearCalls();
  auto moving = evens();
  const bson::ObjectID target = bson::ObjectID::New();
  enforcer_->Grant(account_, org, target, kUpdate);
  auto [moved, move_err] = tags_->PatchMany(
      ctx_, account_, moving, repository::Patch().Set(repository::Field("permissionRef"), target));
  ASSERT_OK(move_err);
  EXPECT_EQ(moved, static_cast<std::int64_t>(want.size()));
  EXPECT_GT(enforcer_->Calls().enforce, 0);
  EXPECT_EQ(enforcer_->Calls().plans, 0);
}

// ---- The folded name on every write path ------------------------------------------------------

// Whatever writes a name (Create, Update, Patch, PatchMany on both paths, archiving beside it),
// a search by a prefix in another case finds the tag under its new name at once; and a tag
// stored before the folded name existed is found once it has been migrated.
TEST_F(SearchTest, EveryWritePathKeepsTheFoldedName) {
  const bson::ObjectID org = bson::ObjectID::New();
  enforcer_->GrantOrganization(account_, org, kRead);
  enforcer_->GrantOrganization(account_, org, kUpdate);
  enforcer_->GrantOrganization(account_, org, "create");
  const auto found = [&](const std::string& prefix) {
    auto [page, err] = tags_->Search(
        ctx_, account_, org, {.NamePrefix = prefix, .Order = TagOrder::kByNameAscending}, 10, "");
    EXPECT_OK(err);
    std::vector<std::string> names;
    for (const model::Tag& tag : page.Items) names.push_back(tag.Name);
    return names;
  };
  model::Tag tag;
  tag.Name = "Création";
  ASSERT_OK(tags_->Create(ctx_, account_, org, tag));
  EXPECT_THAT(found("CRÉA"), ElementsAreArray({"Création"}));
  tag.Name = "Update";
  ASSERT_OK(tags_->Update(ctx_, account_, tag));
  EXPECT_THAT(found("upd"), ElementsAreArray({"Update"}));
  ASSERT_OK(tags_->Patch(ctx_, account_, tag.ID,
                         repository::Patch().Set(repository::Field("name"), "Patched")));
  EXPECT_THAT(found("PAT"), ElementsAreArray({"Patched"}));
  for (const Planning planning : {Planning::kExact, Planning::kOff}) {
    enforcer_->SetPlanning(planning);
    const std::string name = planning == Planning::kExact ? "Many Planned" : "Many Decided";
    auto query = repository::OrgFilter(org);
    ASSERT_OK(tags_
                  ->PatchMany(ctx_, account_, query,
                              repository::Patch().Set(repository::Field("name"), name))
                  .err);
    EXPECT_THAT(found("many "), ElementsAreArray({name}));
  }
  ASSERT_OK(tags_->SetArchived(ctx_, account_, org, tag.ID, true, false));
  EXPECT_THAT(found("MANY"), ElementsAreArray({"Many Decided"}));

  // Stored by an earlier version: no folded name, until the tags are migrated (creating a
  // store over the collection does not migrate them).
  const bson::ObjectID older = bson::ObjectID::New();
  ASSERT_OK(db_.Collection("tags").InsertOne(
      ctx_, bson::MakeDocument({{"_id", older},
                                {"createdAt", bson::Time::Now()},
                                {"updatedAt", bson::Time::Now()},
                                {"isArchived", false},
                                {"permissionRef", bson::ObjectID::New()},
                                {"organizationRef", org},
                                {"name", "Öld"}})));
  EXPECT_TRUE(found("öl").empty());
  auto [again, err] = Create(ctx_, blog::Nop(), enforcer_, policies_, db_);
  ASSERT_OK(err);
  EXPECT_TRUE(found("öl").empty());
  auto [migrated, migrate_err] = Migrate(ctx_, db_);
  ASSERT_OK(migrate_err);
  EXPECT_EQ(migrated.Modified, 1);
  EXPECT_THAT(found("ÖL"), ElementsAreArray({"Öld"}));
}

}  // namespace
}  // namespace tagstore::tagdb
