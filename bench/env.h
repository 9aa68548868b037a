// Env: the one disposable server of a benchmark run, with the library's client and the raw
// baseline's client connected to it, a tag store, and the seeded data the reads use.
#ifndef BENCH_ENV_H_
#define BENCH_ENV_H_

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/errors.h"
#include "api/pkg/db/internal/mongo/repositoryimp/repository.h"
#include "api/pkg/db/internal/mongo/tagdb/db.h"
#include "api/pkg/model/tag.h"
#include "api/pkg/mongo/bson/objectid.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/testing/mongotest/mongotest.h"
#include "api/pkg/testing/plancheck/exceptions.h"
#include "api/pkg/testing/plancheck/plancheck.h"
#include "bench/raw.h"

namespace tagstore::bench {

// The listing sizes: one organization holds exactly this many tags.
inline constexpr std::int64_t kListSizes[] = {10, 100, 1000};

// A tag with every field set: name, description, colour and three type references. The
// identifier and timestamps stay zero.
[[nodiscard]] model::Tag SampleTag(const bson::ObjectID& organizationRef, int i);

// The same tag in the baseline's plain form.
[[nodiscard]] raw::Tag ToRaw(const model::Tag& tag);

// The disposable server of a run, and the library's client and the raw baseline's client
// connected to it. Not copyable.
//
// The library's commands are judged by the query-plan check (api/pkg/testing/plancheck) only
// when TAGSTORE_PLANCHECK names a mode, or TAGSTORE_BENCH_PLANCHECK is set (CTest's smoke
// runs set it: their mode is then "fail" unless TAGSTORE_PLANCHECK says otherwise), so that a
// measured run pays nothing for it. The raw baseline's commands are not judged.
struct Connections {
  mongotest::Container server;
  mongo::Client client;
  raw::Client raw;
  std::string description;  // "ferretdb server at 127.0.0.1:PORT"
  plancheck::Mode plan_mode = PlanMode();
  std::shared_ptr<plancheck::Recorder> plans;  // null when the check is off

  [[nodiscard]] static plancheck::Mode PlanMode();

  // Starts a server through mongotest (MONGO_TEST_BACKEND chooses it) and connects both
  // clients.
  [[nodiscard]] berrors::Error Start();

  [[nodiscard]] bool External() const { return server.backend() == mongotest::Backend::kExternal; }

  // Drops `databases` when the server is one the user runs (it keeps them), disconnects both
  // clients and takes the server down.
  berrors::Error Terminate(const std::vector<std::string>& databases);

  // Prints the query-plan check's review to stderr (when it ran); whether it fails the run.
  [[nodiscard]] bool PlansFailed() const;
};

// Ends a benchmark run over `env` (Env or another with Description, StartError, Conn and
// Terminate): says which server served and why its setup failed, if it did, reviews the
// query plans, takes the server down, and gives the exit status: 1 when the setup or the
// teardown failed, `failed` benchmarks failed or the query-plan check failed, else 0.
template <class E>
[[nodiscard]] int EndRun(E& env, int failed) {
  if (!env.Description().empty()) std::fprintf(stderr, "server: %s\n", env.Description().c_str());
  const berrors::Error start_err = env.StartError();
  if (start_err) std::fprintf(stderr, "server setup failed: %s\n", start_err.Text().c_str());
  const bool plans_failed = env.Conn().PlansFailed();
  if (berrors::Error err = env.Terminate()) {
    std::fprintf(stderr, "server teardown failed: %s\n", err.Text().c_str());
    return 1;
  }
  return (start_err || failed > 0 || plans_failed) ? 1 : 0;
}

// A benchmark program's main: runs `run(argc, argv)` and gives its exit status, or 1 after
// printing what escaped it when it threw (the allocator, a benchmark's own code).
[[nodiscard]] int GuardedMain(int (*run)(int, char**), int argc, char** argv);

// Each listing size has a database of its own, "bench_tags_<N>", whose collection "tags" holds
// exactly the N tags of one organization: a server that scans the collection for a filter on
// "organizationRef" (FerretDB does) then reads N documents, not every seeded one. Inserts go
// to "bench_tags_insert", tags created through the tag store to "bench_tags_create". Not
// copyable; the destructor terminates what Start started.
class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env() { (void)Terminate(); }

  // Starts the server, connects both clients, creates the tag store and seeds the listings,
  // on the first call only; every call returns the outcome of that first one. Call it from
  // the thread that will also call Terminate: the server dies with the thread that started it.
  [[nodiscard]] berrors::Error Start();

  // The error of the first Start, or success when it worked or never ran.
  [[nodiscard]] const berrors::Error& StartError() const noexcept { return start_err_; }

  // Disconnects both clients and takes the server down. Safe to call more than once.
  berrors::Error Terminate();

  // "ferretdb server at 127.0.0.1:PORT" once started.
  [[nodiscard]] const std::string& Description() const noexcept { return conn_.description; }

  [[nodiscard]] const Connections& Conn() const noexcept { return conn_; }

  // The database of one listing size: its organization, the library's repository and tag
  // store over it, and the baseline's handle of the same collection.
  struct Listing {
    bson::ObjectID org;
    repositoryimp::MongoRepository repo;
    std::optional<tagdb::TagsDB> tags;  // set once seeding starts
    raw::CollectionPtr raw;
  };

  // The listing of `n` tags (one of kListSizes).
  [[nodiscard]] const Listing& ListingOf(std::int64_t n) const { return listings_.at(n); }

  [[nodiscard]] const repositoryimp::MongoRepository& InsertRepo() const { return insert_repo_; }
  [[nodiscard]] mongoc_collection_t* RawInsert() const { return raw_insert_.get(); }

  // The tag store over "bench_tags_create" (an allow-all enforcer), whose collection has the
  // store's indexes, and the baseline's handle of the same collection.
  [[nodiscard]] const tagdb::TagsDB& CreateTags() const { return *create_tags_; }
  [[nodiscard]] mongoc_collection_t* RawCreate() const { return raw_create_.get(); }

  // A stored tag (of the smallest listing), the target of the single reads.
  [[nodiscard]] const bson::ObjectID& StoredID() const noexcept { return stored_id_; }

  // The account the protected listing runs for.
  [[nodiscard]] const bson::ObjectID& Account() const noexcept { return account_; }

  // Empties both insert collections, so that each insert run starts from the same state.
  [[nodiscard]] berrors::Error ClearInserts() const;

 private:
  [[nodiscard]] berrors::Error start();
  [[nodiscard]] berrors::Error seed(std::int64_t n, Listing& listing);

  bool started_ = false;
  berrors::Error start_err_;

  Connections conn_;
  repositoryimp::MongoRepository insert_repo_;
  raw::CollectionPtr raw_insert_;
  std::optional<tagdb::TagsDB> create_tags_;
  raw::CollectionPtr raw_create_;
  std::map<std::int64_t, Listing> listings_;
  bson::ObjectID stored_id_;
  bson::ObjectID account_ = bson::ObjectID::New();
};

}  // namespace tagstore::bench

#endif  // BENCH_ENV_H_
