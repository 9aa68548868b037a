/*
 * Builds and tears down what the benchmarks run against: a server, two clients connected to it,
 * and databases filled with sample tags. Env::Start runs the setup once and keeps its outcome; the
 * setup connects through Connections, opens the library's and the raw side's handles on the same
 * collections, then seeds one database per listing size. Teardown goes the other way, letting go
 * of the collection handles before the clients and of the clients before the server. Errors are
 * returned to the caller, and a setup that fails midway leaves what it has opened in the members,
 * where Terminate releases it.
 */
#include "bench/env.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "api/pkg/blog/logger.h"
#include "bench/doubles.h"

#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace tagstore::bench {
namespace {

// The benchmarks' stores: one writer each, so conditional writes are measured on the test
// servers too, which do not promise to apply them atomically (see tagdb::Options).
tagdb::Options StoreOptions() {
  tagdb::Options options;
  options.AllowNonAtomicConditionalWrites = true;
  return options;
}

constexpr const char* kInsertDB = "bench_tags_insert";
constexpr const char* kCreateDB = "bench_tags_create";
constexpr const char* kCollection = "tags";

// The name depends on the size alone, so setup and teardown arrive at the same one: ListingDB(100)
// is "bench_tags_100".
std::string ListingDB(std::int64_t n) { return "bench_tags_" + std::to_string(n); }

// The five databases of a run: the two insert targets plus bench_tags_10, bench_tags_100 and
// bench_tags_1000. Both the drop before seeding and the drop at teardown go by this list, so a
// database added to the setup has to be added here, or an external server keeps its data between
// runs.
std::vector<std::string> DatabaseNames() {
  std::vector<std::string> names{kInsertDB, kCreateDB};
  for (const std::int64_t n : kListSizes) names.push_back(ListingDB(n));
  return names;
}

berrors::Error DriverError(std::string_view what, const bson_error_t& error) {
  return berrors::Error::New(std::string(what) + ": " + error.message);
}

}  // namespace

// Only the name depends on `i`. PermissionRef is new on each call, so two tags with the same `i`
// still differ there.
model::Tag SampleTag(const bson::ObjectID& organizationRef, int i) {
  model::Tag tag;
  tag.OrganizationRef = organizationRef;
  tag.PermissionRef = bson::ObjectID::New();
  tag.Name = "Tag " + std::to_string(i);
  tag.Description = "A tag that marks the records of one project";
  tag.Color = "#FF8800";
  tag.TypeRefs = std::vector<std::string>{"contact", "company", "deal"};
  return tag;
}

raw::Tag ToRaw(const model::Tag& tag) {
  raw::Tag out;
  out.id = raw::ToOid(tag.ID);
  out.created_at = tag.CreatedAt.UnixMillis();
  out.updated_at = tag.UpdatedAt.UnixMillis();
  out.archived = tag.Archived;
  out.permission_ref = raw::ToOid(tag.PermissionRef);
  out.organization_ref = raw::ToOid(tag.OrganizationRef);
  out.name = tag.Name;
  out.description = tag.Description;
  out.color = tag.Color;
  // Absent type references leave the field as raw::Tag constructs it; the check keeps an empty
  // optional from being dereferenced.
  if (tag.TypeRefs) out.type_refs = *tag.TypeRefs;
  return out;
}

berrors::Error Env::Start() {
  if (!started_) {
    // Set before the attempt, so a failed setup is not retried: later calls return the stored
    // error. Terminate does not clear the flag, so an Env cannot be started a second time.
    started_ = true;
    start_err_ = start();
  }
  return start_err_;
}

berrors::Error Connections::Start() {
  const bctx::Context ctx = bctx::Background();
  auto [started, run_err] = mongotest::Run(ctx, "mongo:6", mongotest::WithImage("mongo:latest"));
  if (run_err) return run_err;
  // Stored in the member before the next step can fail, so that Terminate can still take the
  // server down. External() below also reads it from here.
  server = std::move(started);
  auto [endpoint, endpoint_err] = server.Endpoint(ctx, "");
  if (endpoint_err) return endpoint_err;
  // For an external server the text says "(external)" in place of its endpoint, which keeps that
  // address out of the line EndRun prints.
  description = std::string(mongotest::BackendName(server.backend())) + " server at " +
                (External() ? "(external)" : endpoint);
  mongo::ClientOptions options;
  // plan_mode was fixed when this object was constructed; changing the environment afterwards has
  // no effect. The recorder has to be in the options before Connect, and the member keeps a share
  // of it for PlansFailed to read.
  if (plan_mode != plancheck::Mode::kOff) {
    plans = std::make_shared<plancheck::Recorder>();
    options.command_observer = plans;
  }
  auto [connected, connect_err] = mongo::Client::Connect(ctx, "mongodb://" + endpoint, options);
  if (connect_err) return connect_err;
  client = std::move(connected);
  std::string raw_err;
  auto raw_client = raw::Client::Connect("mongodb://" + endpoint, raw_err);
  if (!raw_client) return berrors::Error::New("raw client: " + raw_err);
  raw = std::move(*raw_client);
  return {};
}

berrors::Error Connections::Terminate(const std::vector<std::string>& databases) {
  const bctx::Context ctx = bctx::Background();
  raw.Reset();
  // The drops need a connected client, so they come before Disconnect. Their errors are discarded:
  // one failed drop does not stop the others or the shutdown, and the next setup drops the same
  // databases again.
  if (client.connected() && External()) {
    for (const std::string& name : databases) (void)client.Database(name).Drop(ctx);
  }
  (void)client.Disconnect(ctx);
  client = mongo::Client();
  return server.Terminate(ctx);
}

plancheck::Mode Connections::PlanMode() {
  // Only the variable's presence counts, not its value: TAGSTORE_BENCH_PLANCHECK=0 also makes
  // kFail the fallback.
  const bool smoke = std::getenv("TAGSTORE_BENCH_PLANCHECK") != nullptr;  // NOLINT
  return plancheck::ModeFromEnvironment(smoke ? plancheck::Mode::kFail : plancheck::Mode::kOff);
}

bool Connections::PlansFailed() const {
  // There is no recorder when the check is off, and none when Start failed before creating it;
  // EndRun calls this after a failed setup too.
  if (!plans) return false;
  const plancheck::Review review =
      plancheck::ReviewFindings(plans->Findings(), plans->Judged(), plan_mode);
  std::fprintf(stderr, "%s", review.Summary().c_str());
  return review.Failed();
}

berrors::Error Env::start() {
  const bctx::Context ctx = bctx::Background();
  if (berrors::Error err = conn_.Start()) return err;

  if (conn_.External()) {
    // A server the user runs keeps its data between runs: start from empty databases.
    for (const std::string& name : DatabaseNames()) {
      // A failed drop ends the setup here, unlike at teardown: leftover tags would break the rule
      // that a listing holds exactly n.
      if (berrors::Error err = conn_.client.Database(name).Drop(ctx)) return err;
    }
  }
  insert_repo_ = repositoryimp::NewMongoRepository(conn_.client.Database(kInsertDB), kCollection);
  raw_insert_ = conn_.raw.Collection(kInsertDB, kCollection);
  // The tag store's Create goes to a database of its own, whose collection has the store's
  // indexes; the raw side of that pair inserts into the same collection.
  auto [create_tags, create_err] =
      tagdb::Create(ctx, blog::Nop(), std::make_shared<AllowAllEnforcer>(), StubPolicyDB(),
                    conn_.client.Database(kCreateDB), StoreOptions());
  if (create_err) return create_err;
  create_tags_.emplace(std::move(create_tags));
  raw_create_ = conn_.raw.Collection(kCreateDB, kCollection);
  // The server creates a database and a collection on their first insert, which is far slower
  // than any later one: create them now, so that neither side of the insert pair pays for it.
  model::Tag first = SampleTag(bson::ObjectID::New(), 0);
  if (berrors::Error err = insert_repo_.Insert(ctx, first, nullptr)) return err;
  // Deletes through both raw handles, so it can run only once raw_insert_ and raw_create_ are set.
  if (berrors::Error err = ClearInserts()) return err;

  for (const std::int64_t n : kListSizes) {
    const std::string name = ListingDB(n);
    const mongo::Database db = conn_.client.Database(name);
    // The reference stays valid while later sizes are added, because std::map does not move its
    // elements. seed reads org, tags and raw from it, so all three are filled in first.
    Listing& listing = listings_[n];
    listing.org = bson::ObjectID::New();
    listing.repo = repositoryimp::NewMongoRepository(db, kCollection);
    auto [tags, create_err] = tagdb::Create(ctx, blog::Nop(), std::make_shared<AllowAllEnforcer>(),
                                            StubPolicyDB(), db, StoreOptions());
    if (create_err) return create_err;
    listing.tags.emplace(std::move(tags));
    listing.raw = conn_.raw.Collection(name, kCollection);
    if (berrors::Error err = seed(n, listing)) return err;
  }
  return {};
}

// Stores the listing's n tags in one bulk insert. The documents are the record codec's own
// encoding, so both sides read what the library writes.
berrors::Error Env::seed(std::int64_t n, Listing& listing) {
  const bson::ObjectID permissionRef =
      listing.tags->auth::ProtectedDBImp<model::Tag>::PermissionRef;
  // Sized once and not grown afterwards: ptrs holds pointers obtained from these elements, and
  // they must stay valid until the insert returns.
  std::vector<bson::Document> docs(static_cast<std::size_t>(n));
  std::vector<const bson_t*> ptrs;
  ptrs.reserve(docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    model::Tag tag = SampleTag(listing.org, static_cast<int>(i));
    tag.PermissionRef = permissionRef;
    // SampleTag leaves the identifier zero; without a new one per tag, the second document would
    // collide with the first on the unique _id.
    tag.SetID(bson::ObjectID::New());
    if (berrors::Error err = tag.MarshalBSON(docs[i])) return err;
    ptrs.push_back(docs[i].get());
    // True once per setup: for "Tag 0" of the 10-tag listing.
    if (n == kListSizes[0] && i == 0) stored_id_ = tag.ID;
  }
  bson_error_t error;
  if (!mongoc_collection_insert_many(listing.raw.get(), ptrs.data(), ptrs.size(), nullptr, nullptr,
                                     &error)) {
    return DriverError("seeding " + std::to_string(n) + " tags", error);
  }
  return {};
}

berrors::Error Env::ClearInserts() const {
  // An empty filter matches every document. Deleting documents, rather than dropping the
  // collections, keeps the collections and their indexes in place for the next insert run.
  bson_t filter = BSON_INITIALIZER;
  bson_error_t error;
  // The second delete is skipped when the first fails, so `error` still describes the call that
  // failed.
  const bool ok =
      mongoc_collection_delete_many(raw_insert_.get(), &filter, nullptr, nullptr, &error) &&
      mongoc_collection_delete_many(raw_create_.get(), &filter, nullptr, nullptr, &error);
  bson_destroy(&filter);
  return ok ? berrors::Error() : DriverError("clearing inserted tags", error);
}

berrors::Error Env::Terminate() {
  // A driver collection handle must be destroyed before the client it came from, so the listings
  // and both insert handles go before conn_ disconnects.
  listings_.clear();
  raw_insert_.reset();
  raw_create_.reset();
  create_tags_.reset();
  insert_repo_ = repositoryimp::MongoRepository();
  return conn_.Terminate(DatabaseNames());
}

// Catching here also ensures the stack is unwound, so an Env local to `run` is destroyed, and its
// server taken down, before the message is printed.
int GuardedMain(int (*run)(int, char**), int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmarks aborted: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "benchmarks aborted by an unknown exception\n");
  }
  return 1;
}

}  // namespace tagstore::bench
