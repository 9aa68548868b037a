// The migration of tags that an earlier version stored (without the folded name), against a
// disposable server: batches of many updates per round trip, a migration interrupted and
// resumed, renames racing it, an earlier version still writing after it, and a store's set-up,
// which costs the same over 10,000 unmigrated tags as over none.
#include "api/pkg/db/internal/mongo/tagdb/migrate.h"

#include <bson/bson.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/pkg/auth/testing/doubles.h"
#include "api/pkg/auth/testing/fixture.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/blog/observer.h"
#include "api/pkg/db/internal/mongo/tagdb/db.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/model/fold.h"
#include "api/pkg/mongo/bson/time.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/options.h"
#include "api/pkg/testing/testutil/plancheck.h"
#include "api/pkg/testing/testutil/server.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::tagdb {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kRead = "read";

// A tag as a version before the folded name stored it: the record's own encoding without
// "nameFold".
bson::Document EarlierVersion(const model::Tag& tag) {
  bson::Document full;
  EXPECT_OK(tag.MarshalBSON(full));
  bson::Document out;
  bson_copy_to_excluding_noinit(full.get(), out.get(), model::kNameFoldKey.data(), nullptr);
  return out;
}

// A tag's stored name and folded name (absent: none).
struct Stored {
  std::string name;
  std::optional<std::string> fold;
  bson::Time updated;
};

class MigrateTest : public authtest::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    enforcer_->GrantOrganization(account_, org_, kRead);
    auto [store, err] = Create(ctx_, blog::Nop(), enforcer_, policies_, db_);
    ASSERT_OK(err);
    tags_.emplace(std::move(store));
  }

  // Stores `n` tags of the organization as the earlier version did, in one bulk insert, named
  // `prefix` and their position; returns them in identifier order.
  std::vector<model::Tag> SeedEarlier(const mongo::Database& db, int n,
                                      const std::string& prefix = "Tag ") const {
    std::vector<model::Tag> tags(static_cast<std::size_t>(n));
    std::vector<bson::Document> docs;
    docs.reserve(tags.size());
    for (int i = 0; i < n; ++i) {
      model::Tag& tag = tags[static_cast<std::size_t>(i)];
      tag.ID = bson::ObjectID::New();
      tag.OrganizationRef = org_;
      tag.PermissionRef = policies_.BuiltInPolicy();
      tag.Name = prefix + std::to_string(i);
      tag.CreatedAt = tag.UpdatedAt = kThen;
      docs.push_back(EarlierVersion(tag));
    }
    auto [inserted, err] = db.Collection("tags").InsertMany(ctx_, docs);
    EXPECT_OK(err);
    EXPECT_EQ(inserted, n);
    return tags;
  }

  // Every tag as stored now, by identifier.
  std::map<bson::ObjectID, Stored> StoredTags() const {
    std::map<bson::ObjectID, Stored> out;
    auto [cursor, err] = db_.Collection("tags").Find(ctx_, bson::Document(), {});
    EXPECT_OK(err);
    if (err) return out;
    while (cursor.Next(ctx_)) {
      model::Tag tag;
      EXPECT_OK(tag.UnmarshalBSON(cursor.Current()));
      Stored& stored = out[tag.ID];
      stored.name = tag.Name;
      stored.updated = tag.UpdatedAt;
      bson_iter_t it;
      if (bson_iter_init_find(&it, cursor.Current().get(), model::kNameFoldKey.data()) &&
          BSON_ITER_HOLDS_UTF8(&it)) {
        stored.fold = bson_iter_utf8(&it, nullptr);
      }
    }
    EXPECT_OK(cursor.Err());
    (void)cursor.Close(ctx_);
    return out;
  }

  // The tags whose folded name is missing or does not match their name, by name.
  std::vector<std::string> Unmatched() const {
    std::vector<std::string> out;
    for (const auto& [id, stored] : StoredTags()) {
      if (stored.fold != model::FoldName(stored.name)) out.push_back(stored.name);
    }
    return out;
  }

  // The tags lacking the folded name, counted as set-up asks (an index bounds the count).
  std::int64_t Unmigrated(const mongo::Database& db) const {
    auto [n, err] = db.Collection("tags").CountDocuments(
        ctx_,
        bson::MakeDocument({{"organizationRef", bson::MakeDocument({{"$gte", bson::NilObjectID}})},
                            {"nameFold", bson::MakeDocument({{"$exists", false}})}}));
    EXPECT_OK(err);
    return n;
  }

  // The names that a search by `prefix` finds, A to Z.
  std::vector<std::string> Found(const std::string& prefix) const {
    auto [page, err] = tags_->Search(
        ctx_, account_, org_, {.NamePrefix = prefix, .Order = TagOrder::kByNameAscending}, 100, "");
    EXPECT_OK(err);
    std::vector<std::string> names;
    for (const model::Tag& tag : page.Items) names.push_back(tag.Name);
    return names;
  }

  std::uint64_t RoundTrips() const { return client().Stats().round_trips; }

  static inline const bson::Time kThen = bson::Time::FromUnixMillis(1'600'000'000'000);
  const std::shared_ptr<authtest::PolicyEnforcer> enforcer_ =
      std::make_shared<authtest::PolicyEnforcer>();
  const authtest::FakePolicyDB policies_;
  const bson::ObjectID account_ = bson::ObjectID::New();
  const bson::ObjectID org_ = bson::ObjectID::New();
  std::optional<TagsDB> tags_;
};

// N tags take N / batch size batches of two round trips each, plus the count; every tag gets
// the folded name of its name and keeps its "updatedAt"; searches find them; a second run finds
// nothing, in two round trips. (Small sizes: FerretDB reads its whole collection for each
// conditional update, see README.)
TEST_F(MigrateTest, MigratesInBatchesOfManyUpdates) {
  constexpr int kTags = 250;
  const std::vector<model::Tag> seeded = SeedEarlier(db_, kTags);
  model::Tag current;
  current.Name = "Current";
  ASSERT_OK(tags_->Unprotected().Create(ctx_, current));  // has its folded name already
  EXPECT_THAT(Found("TAG 1"), IsEmpty());

  std::vector<MigrateProgress> progress;
  std::uint64_t trips = RoundTrips();
  auto [result, err] = Migrate(
      ctx_, db_,
      {.BatchSize = 100, .OnProgress = [&](const MigrateProgress& p) { progress.push_back(p); }});
  ASSERT_OK(err);
  EXPECT_EQ(RoundTrips() - trips, 1u + 3 * 2) << "a count, then a read and a write a batch";
  EXPECT_EQ(result.EstimatedTotal, kTags);
  EXPECT_EQ(result.Examined, kTags);
  EXPECT_EQ(result.Outdated, kTags);
  EXPECT_EQ(result.Modified, kTags);
  EXPECT_EQ(result.Skipped, 0);
  EXPECT_EQ(result.Batches, 3);
  EXPECT_TRUE(result.Complete);
  EXPECT_EQ(result.ResumeAfter, seeded.back().ID);
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0].Done, 100);
  EXPECT_EQ(progress[1].Done, 200);
  EXPECT_EQ(progress[2].Done, kTags);
  for (const MigrateProgress& p : progress) EXPECT_EQ(p.EstimatedTotal, kTags);

  EXPECT_THAT(Unmatched(), IsEmpty());
  const std::map<bson::ObjectID, Stored> stored = StoredTags();
  for (const model::Tag& tag : seeded) {
    ASSERT_EQ(stored.at(tag.ID).updated, kThen) << tag.Name;
  }
  EXPECT_THAT(Found("TAG 249"), ElementsAre("Tag 249"));
  EXPECT_THAT(Found("tag 24"),
              ElementsAre("Tag 24", "Tag 240", "Tag 241", "Tag 242", "Tag 243", "Tag 244",
                          "Tag 245", "Tag 246", "Tag 247", "Tag 248", "Tag 249"));

  trips = RoundTrips();
  auto [again, again_err] = Migrate(ctx_, db_);
  ASSERT_OK(again_err);
  EXPECT_EQ(RoundTrips() - trips, 2u) << "the count and one read that finds nothing";
  EXPECT_EQ(again.EstimatedTotal, 0);
  EXPECT_EQ(again.Examined, 0);
  EXPECT_EQ(again.Modified, 0);
  EXPECT_EQ(again.Batches, 1);
  EXPECT_TRUE(again.Complete);
  EXPECT_FALSE(again.ResumeAfter.has_value());
}

// A dry run counts what a migration would change and writes nothing.
TEST_F(MigrateTest, DryRunWritesNothing) {
  SeedEarlier(db_, 1200);
  auto [counted, err] = Migrate(ctx_, db_, {.DryRun = true});
  ASSERT_OK(err);
  EXPECT_EQ(counted.Outdated, 1200);
  EXPECT_EQ(counted.Modified, 0);
  EXPECT_EQ(counted.Batches, 2);  // the default batch size, 1,000
  EXPECT_TRUE(counted.Complete);
  EXPECT_EQ(Unmigrated(db_), 1200);
}

// A migration whose context the progress callback cancels stops after that batch, with the
// context's error and where it got to; a run from the start goes on from there (the migrated
// tags are not read again), and so does one from ResumeAfter; then nothing is left.
TEST_F(MigrateTest, InterruptedMigrationResumes) {
  const std::vector<model::Tag> seeded = SeedEarlier(db_, 250);
  const auto interrupted = [&](const MigrateOptions& base) {
    auto [ctx, cancel] = bctx::WithCancel(ctx_);
    MigrateOptions options = base;
    options.OnProgress = [&cancel = cancel](const MigrateProgress&) { cancel(); };
    return Migrate(ctx, db_, options);
  };

  auto [first, first_err] = interrupted({.BatchSize = 100});
  EXPECT_EQ(first_err, bctx::Canceled);
  EXPECT_EQ(first.Modified, 100);
  EXPECT_EQ(first.Batches, 1);
  EXPECT_FALSE(first.Complete);
  EXPECT_EQ(first.ResumeAfter, seeded[99].ID);
  EXPECT_EQ(Unmigrated(db_), 150);

  // From the start: the first hundred no longer match, so the next hundred are read.
  auto [second, second_err] = interrupted({.BatchSize = 100});
  EXPECT_EQ(second_err, bctx::Canceled);
  EXPECT_EQ(second.EstimatedTotal, 150);
  EXPECT_EQ(second.Examined, 100);
  EXPECT_EQ(second.Modified, 100);
  EXPECT_EQ(second.ResumeAfter, seeded[199].ID);

  auto [third, third_err] =
      Migrate(ctx_, db_, {.BatchSize = 100, .StartAfter = second.ResumeAfter});
  ASSERT_OK(third_err);
  EXPECT_EQ(third.EstimatedTotal, 50);
  EXPECT_EQ(third.Modified, 50);
  EXPECT_TRUE(third.Complete);
  EXPECT_THAT(Unmatched(), IsEmpty());
  auto [fourth, fourth_err] = Migrate(ctx_, db_);
  ASSERT_OK(fourth_err);
  EXPECT_EQ(fourth.Examined, 0);
}

// An ended context and bad options stop a migration before any round trip.
TEST_F(MigrateTest, RefusedBeforeAnyRoundTrip) {
  SeedEarlier(db_, 10);
  auto [canceled, cancel] = bctx::WithCancel(ctx_);
  cancel();
  const std::uint64_t trips = RoundTrips();
  EXPECT_EQ(Migrate(canceled, db_).err, bctx::Canceled);
  EXPECT_EQ(Migrate(bctx::WithTimeout(ctx_, -std::chrono::milliseconds(1)), db_).err,
            bctx::DeadlineExceeded);
  EXPECT_ERROR_IS(Migrate(ctx_, db_, {.BatchSize = 0}).err, berrors::ErrInvalidArg);
  EXPECT_ERROR_IS(Migrate(ctx_, db_, {.BatchSize = 10001}).err, berrors::ErrInvalidArg);
  EXPECT_EQ(RoundTrips(), trips);
  EXPECT_EQ(Unmigrated(db_), 10);
}

// Forwards every command to the query-plan check, and runs `between` once, just before the
// first update is sent: writes that land between a migration's read and its write.
class Interleave final : public mongo::CommandObserver {
 public:
  Interleave(std::shared_ptr<mongo::CommandObserver> next, std::function<void()> between)
      : next_(std::move(next)), between_(std::move(between)) {}

  void OnCommandStarted(const mongo::CommandStarted& command) override {
    if (next_) next_->OnCommandStarted(command);
    if (command.command_name != "update" || fired_.exchange(true)) return;
    bson_iter_t it;
    bson_iter_t statement;
    if (bson_iter_init_find(&it, command.command.get(), "updates") &&
        bson_iter_recurse(&it, &statement)) {
      while (bson_iter_next(&statement)) ++statements_;
    }
    between_();
  }

  // The statements of the first update, as sent.
  [[nodiscard]] int statements() const { return statements_; }

 private:
  std::shared_ptr<mongo::CommandObserver> next_;
  std::function<void()> between_;
  std::atomic<bool> fired_{false};
  std::atomic<int> statements_{0};
};

// Writes between a batch's read and its write: a rename by this version (name and folded name
// together), a rename by the earlier version (the name alone), a delete, and a folded name
// stored by another writer under the same name (a later version that folds otherwise). The
// migration leaves all four alone, so no tag gets the folded name of a name it no longer has
// and no folded name it did not read is overwritten; the tag renamed by the earlier version is
// migrated by the next run.
TEST_F(MigrateTest, NeverOverwritesARenameMadeAfterItsRead) {
  const std::vector<model::Tag> seeded = SeedEarlier(db_, 10);
  auto between = [&] {
    EXPECT_OK(tags_->Unprotected().Patch(
        ctx_, seeded[0].ID, repository::Patch().Set(repository::Field("name"), "Renamed New")));
    EXPECT_OK(db_.Collection("tags")
                  .UpdateOne(
                      ctx_, bson::MakeDocument({{"_id", seeded[1].ID}}),
                      bson::MakeDocument({{"$set", bson::MakeDocument({{"name", "Renamed Old"}})}}))
                  .err);
    EXPECT_OK(tags_->Unprotected().Delete(ctx_, seeded[2].ID));
    EXPECT_OK(
        db_.Collection("tags")
            .UpdateOne(ctx_, bson::MakeDocument({{"_id", seeded[3].ID}}),
                       bson::MakeDocument(
                           {{"$set", bson::MakeDocument({{"nameFold", "folded elsewhere"}})}}))
            .err);
  };
  auto observer = std::make_shared<Interleave>(testutil::Server().recorder(), between);
  mongo::ClientOptions options;
  options.command_observer = observer;
  auto [other, connect_err] =
      mongo::Client::Connect(ctx_, "mongodb://" + testutil::Server().endpoint(), options);
  ASSERT_OK(connect_err);

  auto [result, err] = Migrate(ctx_, other.Database(db_.Name()));
  ASSERT_OK(err);
  EXPECT_EQ(observer->statements(), 10) << "one update command carries the batch";
  EXPECT_EQ(result.Outdated, 10);
  EXPECT_EQ(result.Modified, 6);
  std::map<bson::ObjectID, Stored> stored = StoredTags();
  EXPECT_EQ(stored.at(seeded[0].ID).fold, "renamed new");
  EXPECT_EQ(stored.at(seeded[1].ID).name, "Renamed Old");
  EXPECT_EQ(stored.at(seeded[1].ID).fold, std::nullopt) << "left for the next run";
  EXPECT_EQ(stored.count(seeded[2].ID), 0u);
  EXPECT_EQ(stored.at(seeded[3].ID).fold, "folded elsewhere");
  EXPECT_THAT(Unmatched(), ElementsAre("Renamed Old", "Tag 3"));

  auto [next, next_err] = Migrate(ctx_, db_);
  ASSERT_OK(next_err);
  EXPECT_EQ(next.Modified, 1);
  EXPECT_THAT(Unmatched(), ElementsAre("Tag 3")) << "a folded name that is there is kept";
  EXPECT_OK(other.Disconnect(ctx_));
}

// Renames race a migration in small batches: those by this version (name and folded name
// together) on one half of the tags, those by the earlier version (the name alone) on the other.
// No tag of the first half, nor any untouched tag, ends with a folded name that does not match
// its name; the earlier version's renames need a second run, and those of tags already
// migrated a recheck. Where the server keeps every acknowledged update, each tag ends with the
// last name given to it.
TEST_F(MigrateTest, ConcurrentRenamesLeaveNoStaleFoldedName) {
  constexpr int kTags = 200;
  const std::vector<model::Tag> seeded = SeedEarlier(db_, kTags);
  std::atomic<bool> done{false};
  std::atomic<int> renamed[2] = {0, 0};
  std::map<bson::ObjectID, std::string> last_name[2];
  const auto renamer = [&](int half) {
    std::mt19937 rng(static_cast<unsigned>(half + 1));
    std::uniform_int_distribution<int> pick(0, kTags / 2 - 1);
    for (int round = 0; !done.load(); ++round) {
      const model::Tag& tag =
          seeded[2 * static_cast<std::size_t>(pick(rng)) + static_cast<std::size_t>(half)];
      const std::string name = (half == 0 ? "New " : "Old ") + std::to_string(round);
      berrors::Error err;
      if (half == 0) {
        err = tags_->Unprotected().Patch(ctx_, tag.ID,
                                         repository::Patch().Set(repository::Field("name"), name));
      } else {
        err = db_.Collection("tags")
                  .UpdateOne(ctx_, bson::MakeDocument({{"_id", tag.ID}}),
                             bson::MakeDocument({{"$set", bson::MakeDocument({{"name", name}})}}))
                  .err;
      }
      EXPECT_OK(err);
      last_name[half][tag.ID] = name;
      ++renamed[half];
    }
  };
  // Both renamers have renamed since the last batch before the next one starts.
  const auto renamedSince = [&](const int(&before)[2]) {
    for (int spins = 0; spins < 100000; ++spins) {
      if (renamed[0] > before[0] && renamed[1] > before[1]) return;
      std::this_thread::yield();
    }
  };
  std::thread thisVersion(renamer, 0);
  std::thread earlierVersion(renamer, 1);
  int seen[2] = {0, 0};
  renamedSince(seen);
  auto [result, err] =
      Migrate(ctx_, db_, {.BatchSize = 10, .OnProgress = [&](const MigrateProgress&) {
                            seen[0] = renamed[0];
                            seen[1] = renamed[1];
                            renamedSince(seen);
                          }});
  done = true;
  thisVersion.join();
  earlierVersion.join();
  ASSERT_OK(err);
  EXPECT_TRUE(result.Complete);

  std::map<bson::ObjectID, Stored> stored = StoredTags();
  for (std::size_t i = 0; i < seeded.size(); i += 2) {
    const Stored& tag = stored.at(seeded[i].ID);
    EXPECT_EQ(tag.fold, model::FoldName(tag.name)) << tag.name;
  }
  ASSERT_OK(Migrate(ctx_, db_).err);
  ASSERT_OK(Migrate(ctx_, db_, {.Recheck = true}).err);
  EXPECT_THAT(Unmatched(), IsEmpty());
  auto [rechecked, recheck_err] = Migrate(ctx_, db_, {.DryRun = true, .Recheck = true});
  ASSERT_OK(recheck_err);
  EXPECT_EQ(rechecked.Examined, kTags);
  EXPECT_EQ(rechecked.Outdated, 0);

  SKIP_ON_DIFFERENCE(mongotest::Difference::kLosesConcurrentUpdates);
  stored = StoredTags();
  for (const auto& names : last_name) {
    for (const auto& [id, name] : names) EXPECT_EQ(stored.at(id).name, name);
  }
}

// After a migration, an earlier version that still runs stores tags without the folded name
// (creates and whole replacements) and renames tags without changing it. Searches by name miss
// the first until the next run, and find the renamed one under its old name until a recheck;
// a dry run says what is left, and set-up warns while a tag lacks the folded name.
TEST_F(MigrateTest, TagsWrittenByAnEarlierVersionAfterAMigration) {
  std::vector<model::Tag> seeded = SeedEarlier(db_, 5, "Seed ");
  ASSERT_OK(Migrate(ctx_, db_).err);
  EXPECT_THAT(Found("seed"), ElementsAreArray({"Seed 0", "Seed 1", "Seed 2", "Seed 3", "Seed 4"}));

  SeedEarlier(db_, 2, "Later ");
  seeded[0].Name = "Replaced";
  ASSERT_OK(db_.Collection("tags").FindOneAndReplace(
      ctx_, bson::MakeDocument({{"_id", seeded[0].ID}}), EarlierVersion(seeded[0])));
  ASSERT_OK(db_.Collection("tags")
                .UpdateOne(ctx_, bson::MakeDocument({{"_id", seeded[1].ID}}),
                           bson::MakeDocument({{"$set", bson::MakeDocument({{"name", "Moved"}})}}))
                .err);
  EXPECT_THAT(Found("later"), IsEmpty());
  EXPECT_THAT(Found("replaced"), IsEmpty());
  EXPECT_THAT(Found("moved"), IsEmpty());
  EXPECT_THAT(Found("seed 1"), ElementsAre("Moved"));  // under its old name

  const auto obs = std::make_shared<blog::Observer>();
  ASSERT_OK(Create(ctx_, blog::Logger(obs), enforcer_, policies_, db_).err);
  const auto warned = [&] {
    return obs
        ->FilterMessage(
            "Tags stored by an earlier version lack the folded name: searches by name "
            "miss them until they are migrated")
        .size();
  };
  EXPECT_EQ(warned(), 1u);

  auto [left, dry_err] = Migrate(ctx_, db_, {.DryRun = true});
  ASSERT_OK(dry_err);
  EXPECT_EQ(left.Outdated, 3);
  auto [second, second_err] = Migrate(ctx_, db_);
  ASSERT_OK(second_err);
  EXPECT_EQ(second.Modified, 3);
  EXPECT_THAT(Found("later"), ElementsAre("Later 0", "Later 1"));
  EXPECT_THAT(Found("REPL"), ElementsAre("Replaced"));
  EXPECT_THAT(Found("moved"), IsEmpty()) << "only a recheck compares folded names with names";

  auto [stale, stale_err] = Migrate(ctx_, db_, {.DryRun = true, .Recheck = true});
  ASSERT_OK(stale_err);
  EXPECT_EQ(stale.Outdated, 1);
  auto [rechecked, recheck_err] = Migrate(ctx_, db_, {.Recheck = true});
  ASSERT_OK(recheck_err);
  EXPECT_EQ(rechecked.Modified, 1);
  EXPECT_THAT(Found("moved"), ElementsAre("Moved"));
  EXPECT_THAT(Found("seed 1"), IsEmpty());
  EXPECT_THAT(Unmatched(), IsEmpty());

  ASSERT_OK(Create(ctx_, blog::Logger(obs), enforcer_, policies_, db_).err);
  EXPECT_EQ(warned(), 1u) << "nothing left to warn about";
}

// Forwards every command to the query-plan check and keeps the name and the limit of each.
class CommandLog final : public mongo::CommandObserver {
 public:
  explicit CommandLog(std::shared_ptr<mongo::CommandObserver> next) : next_(std::move(next)) {}

  void OnCommandStarted(const mongo::CommandStarted& command) override {
    if (next_) next_->OnCommandStarted(command);
    bson_iter_t it;
    std::string seen(command.command_name);
    if (bson_iter_init_find(&it, command.command.get(), "limit")) {
      seen += " limit " + std::to_string(bson_iter_as_int64(&it));
    }
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(seen));
  }

  [[nodiscard]] std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::shared_ptr<mongo::CommandObserver> next_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// Set-up asks whether any tag lacks the folded name and changes nothing: over 10,000 tags of
// the earlier version it makes exactly the round trips it makes over an empty collection, and
// the question is one read of at most one tag. (Besides, a client's first set-up asks the
// server what it is, once.)
TEST_F(MigrateTest, SetUpCostsTheSameOverUnmigratedTags) {
  constexpr int kTags = 10000;
  SeedEarlier(db_, kTags);
  const mongo::Database empty = client().Database(db_.Name() + "_empty");
  ASSERT_OK(client().Ping(ctx_));
  ASSERT_OK(client().Server(ctx_).err);  // asked once per client, by the first set-up

  const auto obs = std::make_shared<blog::Observer>();
  const auto setUp = [&](const mongo::Database& db) {
    obs->Clear();
    const std::uint64_t before = RoundTrips();
    auto [store, err] = Create(ctx_, blog::Logger(obs), enforcer_, policies_, db);
    EXPECT_OK(err);
    return std::make_pair(RoundTrips() - before,
                          obs->FilterMessage("Tags stored by an earlier version lack "
                                             "the folded name: searches by name miss "
                                             "them until they are migrated")
                              .size());
  };
  const auto [over_none, warned_none] = setUp(empty);
  const auto [over_many, warned_many] = setUp(db_);
  EXPECT_EQ(over_many, over_none);
  EXPECT_EQ(over_none, auth::ProtectedIndexes().size() + SearchIndexes().size() + 1)
      << "one request per index, and one read";
  EXPECT_EQ(warned_none, 0u);
  EXPECT_EQ(warned_many, 1u);
  EXPECT_EQ(Unmigrated(db_), kTags) << "set-up migrates nothing";
  EXPECT_OK(empty.Drop(ctx_));

  auto log = std::make_shared<CommandLog>(testutil::Server().recorder());
  mongo::ClientOptions options;
  options.command_observer = log;
  auto [other, connect_err] =
      mongo::Client::Connect(ctx_, "mongodb://" + testutil::Server().endpoint(), options);
  ASSERT_OK(connect_err);
  ASSERT_OK(Create(ctx_, blog::Nop(), enforcer_, policies_, other.Database(db_.Name())).err);
  std::vector<std::string> want(auth::ProtectedIndexes().size() + SearchIndexes().size(),
                                "createIndexes");
  want.emplace_back("find limit 1");
  want.emplace_back("buildInfo");  // what the server is: once per client
  EXPECT_THAT(log->Seen(), ElementsAreArray(want));
  EXPECT_OK(other.Disconnect(ctx_));
}

}  // namespace
}  // namespace tagstore::tagdb
