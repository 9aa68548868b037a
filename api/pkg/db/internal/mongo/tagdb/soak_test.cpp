// A concurrency soak of one tag store: several threads run a random mix of create, get,
// update, patch, archive, delete and list, each on the tags of an organization of its own,
// and check every answer against a model of what they wrote. At the end every acknowledged
// write must be in the database: the count of lost writes is zero.
//
// Its size is an argument: --ops=N operations per thread (default 1000), --threads=N
// (default 8), --seed=N. A second part has every thread push onto one shared tag.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/pkg/auth/testing/doubles.h"
#include "api/pkg/auth/testing/fixture.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/db/internal/mongo/tagdb/db.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/testing/mongotest/identity.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::tagdb {
namespace {

// Defaults apply when the matching flag is absent. main changes them before any test runs, and the
// worker threads then read them without a lock, so nothing may write them once the tests have
// started.
struct SoakSize {
  int ops = 1000;
  int threads = 8;
  unsigned seed = 1;
};

SoakSize& Size() {
  static SoakSize size;
  return size;
}

// What a thread knows it wrote to one of its tags.
struct Expected {
  // A fresh entry has no colour and is not archived, which is the state expected of a tag created
  // with only a name.
  std::string name;
  std::optional<std::string> color;
  bool archived = false;
};

// The outcome of one thread: how many operations of each kind ran, and every disagreement
// between the store and the thread's model.
struct Tally {
  // Counts attempts: the counter goes up before the call, so failed operations are included.
  std::map<std::string, int> ops;
  std::vector<std::string> problems;
};

class SoakTest : public authtest::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so it has to be checked
    // here before db_ is used.
    if (HasFatalFailure()) return;
    auto [store, err] = Create(ctx_, blog::Nop(), enforcer_, policies_, db_);
    ASSERT_OK(err);
    tags_.emplace(std::move(store));
  }

  // One thread's run on the tags of `org`.
  Tally Run(int thread, const bson::ObjectID& org) const {
    Tally tally;
    // Each thread gets its own random sequence, repeatable for a given seed: with seed 1, thread 3
    // starts from 7922. The arithmetic is unsigned, so a large seed wraps.
    std::mt19937 rng(Size().seed * 7919U + static_cast<unsigned>(thread));
    std::map<bson::ObjectID, Expected> live;
    std::vector<bson::ObjectID> deleted;
    // Problems are collected in the thread's own tally and turned into test failures only after
    // the join.
    const auto problem = [&](std::string what) {
      tally.problems.push_back("thread " + std::to_string(thread) + ": " + std::move(what));
    };
    // Needs a non-empty `live`: with size 0 the upper bound would wrap around to a huge index. The
    // create branch, taken whenever `live` is empty, guarantees this for every caller.
    const auto pick = [&]() -> bson::ObjectID {
      auto it = live.begin();
      std::advance(it, std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(rng));
      return it->first;
    };
    const auto check = [&](const model::Tag& got, const Expected& want, std::string_view op) {
      if (got.Name != want.name || got.Color != want.color || got.Archived != want.archived ||
          got.OrganizationRef != org) {
        problem(std::string(op) + ": tag " + got.ID.Hex() + " holds \"" + got.Name +
                "\", not what was written (\"" + want.name + "\")");
      }
    };

    for (int i = 0; i < Size().ops; ++i) {
      // The roll's bands set the mix in percent: 20 create, 20 get, 10 update, 15 patch, 10
      // archive, 10 delete and 15 list. An empty model turns any roll into a create.
      const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
      // Unique for each thread and step, such as "t3-17", so a wrong name in a message points at
      // the operation that wrote it.
      const std::string mark = "t" + std::to_string(thread) + "-" + std::to_string(i);
      if (live.empty() || roll < 20) {
        ++tally.ops["create"];
        model::Tag tag;
        tag.Name = mark;
        if (berrors::Error err = tags_->Create(ctx_, account_, org, tag)) {
          problem("create: " + err.Text());
          continue;
        }
        // The model changes only after the store reports success, here and in the branches below.
        // The key is the identifier that the tag holds after Create.
        live[tag.ID] = {tag.Name, std::nullopt, false};
      } else if (roll < 40) {
        ++tally.ops["get"];
        // Rolls 20 to 23 ask for a deleted tag once there is one. With three deleted, roll 22
        // takes index 1 (22 % 3).
        const bool gone = !deleted.empty() && roll < 24;
        const bson::ObjectID id =
            gone ? deleted[static_cast<std::size_t>(roll) % deleted.size()] : pick();
        model::Tag got;
        const berrors::Error err = tags_->Get(ctx_, account_, id, got);
        if (gone) {
          // A deleted tag must look the same as a forbidden one: success, or any other error, is a
          // problem.
          if (!berrors::Is(err, berrors::ErrAccessDenied)) {
            problem("get of a deleted tag: " + (err ? err.Text() : "found"));
          }
        } else if (err) {
          problem("get: " + err.Text());
        } else {
          check(got, live[id], "get");
        }
      } else if (roll < 50) {
        ++tally.ops["update"];
        const bson::ObjectID id = pick();
        model::Tag tag;
        // Update takes a whole tag, so it starts from the stored one. Colour and archived flag are
        // carried along, and the model has to change only the name.
        if (berrors::Error err = tags_->Get(ctx_, account_, id, tag)) {
          problem("get before update: " + err.Text());
          continue;
        }
        tag.Name = mark + "-updated";
        if (berrors::Error err = tags_->Update(ctx_, account_, tag)) {
          problem("update: " + err.Text());
          continue;
        }
        live[id].name = tag.Name;
      } else if (roll < 65) {
        ++tally.ops["patch"];
        const bson::ObjectID id = pick();
        // Differs at each step: step 17 gives "#100017".
        const std::string color = "#" + std::to_string(100000 + i);
        if (berrors::Error err = tags_->Patch(
                ctx_, account_, id, repository::Patch().Set(repository::Field("color"), color))) {
          problem("patch: " + err.Text());
          continue;
        }
        live[id].color = color;
      } else if (roll < 75) {
        ++tally.ops["archive"];
        const bson::ObjectID id = pick();
        // The band 65 to 74 holds five even and five odd rolls, so both values are equally likely.
        // The tag may already have the chosen state, and the call must still succeed.
        const bool archived = roll % 2 == 0;
        if (berrors::Error err = tags_->SetArchived(ctx_, account_, org, id, archived, false)) {
          problem("set archived: " + err.Text());
          continue;
        }
        live[id].archived = archived;
      } else if (roll < 85) {
        ++tally.ops["delete"];
        const bson::ObjectID id = pick();
        if (berrors::Error err = tags_->Delete(ctx_, account_, id)) {
          problem("delete: " + err.Text());
          continue;
        }
        live.erase(id);
        deleted.push_back(id);
      } else {
        ++tally.ops["list"];
        // No archived selection is given, so archived tags are listed too and the count must equal
        // the whole model.
        auto [listed, err] = tags_->List(ctx_, account_, org, bson::NilObjectID, std::nullopt,
                                         std::nullopt, std::nullopt);
        if (err) {
          problem("list: " + err.Text());
          continue;
        }
        // The loop below finds unknown or wrong tags but cannot see an absent one; the count
        // covers that.
        if (listed.size() != live.size()) {
          problem("list gave " + std::to_string(listed.size()) + " tags, " +
                  std::to_string(live.size()) + " were written");
        }
        for (const model::Tag& tag : listed) {
          const auto it = live.find(tag.ID);
          if (it == live.end()) {
            problem("list gave tag " + tag.ID.Hex() + ", which was deleted or never written");
          } else {
            check(tag, it->second, "list");
          }
        }
      }
    }

    // Every acknowledged write is there, read without the store's checks.
    auto [all, err] = tags_->All(ctx_, org, std::nullopt, std::nullopt);
    // The comparison goes on after an error, so tags missing from the result are reported as well.
    if (err) problem("final read: " + err.Text());
    std::set<bson::ObjectID> seen;
    for (const model::Tag& tag : all) {
      seen.insert(tag.ID);
      const auto it = live.find(tag.ID);
      if (it == live.end()) {
        // Also reached by a create that returned an error and yet stored its tag, since such a tag
        // never entered the model.
        problem("tag " + tag.ID.Hex() + " is stored, but was deleted");
      } else {
        check(tag, it->second, "final read");
      }
    }
    // The opposite direction: whatever the model holds and the read did not return is a lost
    // write.
    for (const auto& [id, want] : live) {
      if (seen.count(id) == 0) problem("tag " + id.Hex() + " (\"" + want.name + "\") is lost");
    }
    return tally;
  }

  const std::shared_ptr<authtest::ScriptedEnforcer> enforcer_ =
      std::make_shared<authtest::ScriptedEnforcer>();
  const authtest::FakePolicyDB policies_;
  const bson::ObjectID account_ = bson::ObjectID::New();
  // Empty until SetUp has a store; a TagsDB cannot be assigned, so it is constructed in place.
  std::optional<TagsDB> tags_;
};

TEST_F(SoakTest, NoAcknowledgedWriteIsLost) {
  const int threads = Size().threads;
  // Sized before the threads start, so each writes only its own element and no lock is needed.
  std::vector<Tally> tallies(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    // `t` is captured by value because the loop goes on changing it. The organization made here is
    // the thread's own, which lets its model predict every answer.
    workers.emplace_back([this, t, &tallies] {
      tallies[static_cast<std::size_t>(t)] = Run(t, bson::ObjectID::New());
    });
  }
  for (std::thread& w : workers) w.join();

  std::map<std::string, int> ops;
  std::size_t problems = 0;
  for (const Tally& tally : tallies) {
    for (const auto& [kind, n] : tally.ops) ops[kind] += n;
    for (const std::string& p : tally.problems) ADD_FAILURE() << p;
    problems += tally.problems.size();
  }
  std::cout << "soak: " << threads << " threads x " << Size().ops << " operations:";
  for (const auto& [kind, n] : ops) std::cout << " " << kind << " " << n;
  std::cout << "; problems (lost or wrong writes, failed calls) " << problems << "\n";
}

// Every thread pushes values of its own onto one shared tag; all of them must be there.
TEST_F(SoakTest, ConcurrentPushesOntoOneTagAreAllKept) {
  SKIP_ON_DIFFERENCE(mongotest::Difference::kLosesConcurrentUpdates);
  model::Tag shared;
  shared.Name = "shared";
  ASSERT_OK(tags_->Create(ctx_, account_, bson::ObjectID::New(), shared));
  const int threads = Size().threads;
  // One push for every 20 operations: 1000 gives 50 per thread, and anything below 20 still gives
  // one.
  const int pushes = std::max(1, Size().ops / 20);
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int k = 0; k < pushes; ++k) {
        const std::string value = "t" + std::to_string(t) + "-" + std::to_string(k);
        // No version is passed as a precondition, so pushes that overlap are not expected to
        // conflict and every one should succeed.
        if (tags_->Patch(ctx_, account_, shared.ID,
                         repository::Patch().Push(repository::Field("typeRefs"), value))) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  // With no failure, every push was acknowledged, which makes the full count below the right
  // expectation.
  EXPECT_EQ(failures.load(), 0);
  model::Tag got;
  ASSERT_OK(tags_->Unprotected().Get(ctx_, shared.ID, got));
  ASSERT_TRUE(got.TypeRefs.has_value());
  // With the defaults, 8 threads of 50 pushes must leave 400 entries.
  EXPECT_EQ(got.TypeRefs->size(), static_cast<std::size_t>(threads * pushes))
      << "acknowledged pushes were lost";
}

}  // namespace
}  // namespace tagstore::tagdb

// Takes --ops=N, --threads=N and --seed=N after GoogleTest's own flags.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already removed the flags it recognizes from argv, so whatever remains must
  // be one of ours.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    const auto value = [&](std::string_view name) -> std::optional<long> {
      if (arg.substr(0, name.size()) != name) return std::nullopt;
      // Text without leading digits reads as 0, and "12x" reads as 12. A resulting 0 is rejected
      // below for ops and threads, but is a valid seed.
      return std::strtol(argv[i] + name.size(), nullptr, 10);
    };
    if (auto n = value("--ops=")) {
      tagstore::tagdb::Size().ops = static_cast<int>(*n);
    } else if (auto n = value("--threads=")) {
      tagstore::tagdb::Size().threads = static_cast<int>(*n);
    } else if (auto n = value("--seed=")) {
      tagstore::tagdb::Size().seed = static_cast<unsigned>(*n);
    } else {
      std::cerr << "unknown argument " << arg << " (want --ops=N, --threads=N, --seed=N)\n";
      return 2;
    }
  }
  // With zero threads the first test would pass without having checked anything.
  if (tagstore::tagdb::Size().ops <= 0 || tagstore::tagdb::Size().threads <= 0) {
    std::cerr << "--ops and --threads must be positive\n";
    return 2;
  }
  return RUN_ALL_TESTS();
}
