// Integration tests of the client layer against one disposable server per executable; every
// test works in a database of its own.
#include "api/pkg/mongo/client.h"

#include <bson/bson.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/errors.h"
#include "api/pkg/mongo/bson/objectid.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/errors.h"
#include "api/pkg/mongo/testing/calls.h"
#include "api/pkg/mongo/testing/faults.h"
#include "api/pkg/mongo/uri.h"
#include "api/pkg/testing/mongotest/identity.h"
#include "api/pkg/testing/testutil/server.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::mongo {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The integer "n" of a document; -1 when it has none.
std::int64_t N(bson::DocumentView doc) {
  bson_iter_t it;
  // A view may hold no document at all, so the pointer is tested before the search. An "n" that is
  // not numeric would read as 0, not as -1.
  if (doc.get() == nullptr || !bson_iter_init_find(&it, doc.get(), "n")) return -1;
  return bson_iter_as_int64(&it);
}

// Lists the top-level keys in stored order, so a test can check both which keys there are and how
// they are ordered. A null or unreadable document gives an empty list.
std::vector<std::string> Keys(bson::DocumentView doc) {
  std::vector<std::string> keys;
  bson_iter_t it;
  if (doc.get() != nullptr && bson_iter_init(&it, doc.get())) {
    while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it));
  }
  return keys;
}

// The "n" of every document the cursor yields, and the cursor's error at the end.
std::pair<std::vector<std::int64_t>, berrors::Error> Drain(Cursor& cursor,
                                                           const bctx::Context& ctx) {
  std::vector<std::int64_t> seen;
  while (cursor.Next(ctx)) seen.push_back(N(cursor.Current()));
  // The error is taken before Close, which releases what the cursor holds.
  berrors::Error err = cursor.Err();
  EXPECT_OK(cursor.Close(ctx));
  return {std::move(seen), err};
}

// Gives each test a collection named after it in the database of the base fixture, so tests do not
// see one another's documents. Tests that need a second client connect it to the same server
// through uri_.
class ClientTest : public testutil::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A fatal failure in the base SetUp returns just from that function; without this check the
    // lines below would run on a server that may not have started.
    if (HasFatalFailure()) return;
    uri_ = "mongodb://" + testutil::Server().endpoint();
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    coll_ = db_.Collection(name_);
  }

  // Options for another client of the executable's server, whose commands are judged by the
  // query-plan check like those of the shared one.
  static ClientOptions Checked(ClientOptions options = {}) {
    return testutil::CheckedClientOptions(testutil::Server().recorder(), std::move(options));
  }

  // Inserts documents {"n": i} for i in [0, count).
  void InsertNumbers(int count) {
    // A failed ASSERT leaves this helper but not the test that called it, which then goes on with
    // fewer documents and fails in its own checks.
    for (int i = 0; i < count; ++i)
      ASSERT_OK(coll_.InsertOne(ctx_, bson::MakeDocument({{"n", i}})));
  }

  // The default filter is an empty document, which matches everything. A failed count is recorded
  // as a test failure, and the value is returned all the same, since the helper cannot stop its
  // caller.
  std::int64_t Count(bson::DocumentView filter = bson::Document()) const {
    auto [n, err] = coll_.CountDocuments(ctx_, filter);
    EXPECT_OK(err);
    return n;
  }

  // The background context has no deadline and is not cancelled, so it suits the calls that
  // prepare or check data while the test ends contexts of its own.
  const bctx::Context ctx_ = bctx::Background();
  std::string uri_;
  std::string name_;
  Collection coll_;
};

// ---- Connecting and disconnecting -------------------------------------------------------------

TEST_F(ClientTest, DisconnectFailsLaterOperations) {
  // Three documents: one is read before the disconnect and two are left to be read after it.
  InsertNumbers(3);
  auto [client, err] = Client::Connect(ctx_, uri_, Checked());
  ASSERT_OK(err);
  // This handle is made before the disconnect and `later` after it. Both must fail, since the
  // closed flag sits in the pool they share and not in the handles.
  const Collection coll = client.Database(db_.Name()).Collection(name_);

  // A cursor opened before the disconnect keeps its connection until it is closed.
  auto [cursor, find_err] = coll.Find(ctx_, bson::Document(), FindOptions());
  ASSERT_OK(find_err);
  ASSERT_TRUE(cursor.Next(ctx_));

  // The cursor still holds a lease, so Disconnect marks the pool closed but does not destroy the
  // driver pool under it.
  ASSERT_OK(client.Disconnect(ctx_));
  EXPECT_FALSE(client.connected());

  int rest = 0;
  while (cursor.Next(ctx_)) ++rest;
  EXPECT_OK(cursor.Err());
  // 3 documents less the 1 read before the disconnect.
  EXPECT_EQ(rest, 2);
  EXPECT_OK(cursor.Close(ctx_));

  const Collection later = client.Database(db_.Name()).Collection(name_);
  for (const mongotesting::Call& op : mongotesting::Calls()) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.run(client, coll, ctx_), ErrClientDisconnected);
    EXPECT_EQ(op.run(client, later, ctx_), ErrClientDisconnected);
  }
  // Drop belongs to the database handle and is checked here apart from the listed calls, which get
  // a client and a collection.
  EXPECT_EQ(client.Database(db_.Name()).Drop(ctx_), ErrClientDisconnected);

  // The cursor's lease is back by now, so this call runs the destruction branch of Disconnect on a
  // pool that is already closed.
  EXPECT_OK(client.Disconnect(ctx_));  // twice is harmless
  EXPECT_FALSE(client.connected());

  // Another client of the same server is unaffected.
  EXPECT_EQ(Count(), 3);
}

TEST_F(ClientTest, UnconnectedHandlesAreDisconnected) {
  // A default client has no pool at all, a different path from a pool that was closed; both must
  // end in the same error.
  Client client;
  EXPECT_FALSE(client.connected());
  const Collection coll;
  EXPECT_FALSE(coll.valid());
  for (const mongotesting::Call& op : mongotesting::Calls()) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.run(client, coll, ctx_), ErrClientDisconnected);
  }
  Cursor cursor;
  // A default cursor behaves like one at its end: no document and no error. The same goes for
  // Disconnect below, which has nothing to close and succeeds.
  EXPECT_FALSE(cursor.Next(ctx_));
  EXPECT_OK(cursor.Err());
  EXPECT_OK(cursor.Close(ctx_));
  EXPECT_OK(client.Disconnect(ctx_));
  // Injecting into a client without a pool has to be harmless; the fault has nowhere to go and its
  // error is not expected to appear.
  mongotesting::Faults::InjectCursorFault(
      client, {.after_documents = 0, .error = berrors::Error::New("unused")});
}

TEST_F(ClientTest, ConnectRefusesABadURI) {
  // Each of these must be turned down by the driver's parser, which is why driver details are
  // expected with the error. The refusal of a NUL character in Connect comes earlier and carries
  // none.
  for (const char* uri :
       {"", "not a uri", "mongodb://", "http://127.0.0.1:27017", "mongodb://127.0.0.1:notaport"}) {
    SCOPED_TRACE(uri);
    auto [client, err] = Client::Connect(ctx_, uri);
    EXPECT_TRUE(berrors::Is(err, berrors::ErrInvalidArg)) << err;
    EXPECT_NE(AsClientError(err), nullptr) << "the driver's details are kept";
    EXPECT_FALSE(client.connected());
    // Connect returns a default Client beside its error, so using it by mistake gives a plain
    // error and not a crash.
    EXPECT_EQ(client.Ping(ctx_), ErrClientDisconnected);
  }

  auto [canceled, cancel] = bctx::WithCancel(bctx::Background());
  cancel();
  // The URI is a good one, so the error can come just from the context, which Connect looks at
  // before it parses anything.
  auto [client, err] = Client::Connect(canceled, uri_);
  EXPECT_EQ(err, bctx::Canceled);
  EXPECT_FALSE(client.connected());
}

// ---- Errors of the server --------------------------------------------------------------------

TEST_F(ClientTest, DuplicateKey) {
  // The _id is made here and not left to the server, so inserting the same document twice collides
  // on the _id index.
  const bson::Document doc = bson::MakeDocument({{"_id", bson::ObjectID::New()}, {"n", 1}});
  const berrors::Error first = coll_.InsertOne(ctx_, doc);
  ASSERT_OK(first);
  EXPECT_FALSE(IsDuplicateKey(first));

  const berrors::Error again = coll_.InsertOne(ctx_, doc);
  EXPECT_TRUE(IsDuplicateKey(again)) << again.Text();
  ASSERT_NE(AsClientError(again), nullptr);
  // 11000 is the server's code for a duplicate key; the client layer must pass it on unchanged.
  EXPECT_EQ(AsClientError(again)->code, 11000u);
  EXPECT_FALSE(IsNoDocuments(again));

  // Other failures are not duplicate keys.
  const berrors::Error inc =
      coll_
          .UpdateOne(ctx_, bson::Document(),
                     bson::MakeDocument({{"$inc", bson::MakeDocument({{"_id", 1}})}}))
          .err;
  // The filter matches the document inserted above, and incrementing its _id is refused: an
  // ObjectID is not a number, and an _id cannot be changed. That gives a real server error with
  // another cause.
  EXPECT_TRUE(inc);
  EXPECT_FALSE(IsDuplicateKey(inc)) << inc.Text();
  EXPECT_FALSE(IsDuplicateKey(ErrNoDocuments));
  EXPECT_FALSE(IsDuplicateKey(berrors::Error()));
}

// The server reports the failure inside an otherwise successful reply, as a write error.
TEST_F(ClientTest, UpdateBreakingAUniqueIndexIsADuplicateKey) {
  // Some servers do not report this failure on an update; the test is skipped for those known to
  // differ.
  SKIP_ON_DIFFERENCE(mongotest::Difference::kNoDuplicateKeyOnUpdate);
  IndexOptions unique;
  unique.unique = true;
  ASSERT_OK(coll_.CreateIndex(ctx_, bson::MakeDocument({{"n", 1}}), unique).err);
  ASSERT_OK(coll_.InsertOne(ctx_, bson::MakeDocument({{"n", 1}})));
  ASSERT_OK(coll_.InsertOne(ctx_, bson::MakeDocument({{"n", 2}})));
  // Moves the document with n = 2 onto 1, a value that the unique index already holds.
  const berrors::Error update =
      coll_
          .UpdateOne(ctx_, bson::MakeDocument({{"n", 2}}),
                     bson::MakeDocument({{"$set", bson::MakeDocument({{"n", 1}})}}))
          .err;
  EXPECT_TRUE(IsDuplicateKey(update)) << update.Text();
  auto [modified, many_err] = coll_.UpdateMany(
      ctx_, bson::Document(), bson::MakeDocument({{"$set", bson::MakeDocument({{"n", 7}})}}));
  EXPECT_TRUE(IsDuplicateKey(many_err)) << many_err.Text();
  // Both documents are to become 7, so the second one breaks the index. The count beside an error
  // is expected to be 0, even if the server had already changed the first document.
  EXPECT_EQ(modified, 0);
}

TEST_F(ClientTest, NoDocuments) {
  bson::Document out;
  // The collection is empty, so nothing can match. FindOne and FindOneAndReplace report that as an
  // error, since their callers expect a document.
  EXPECT_EQ(coll_.FindOne(ctx_, bson::MakeDocument({{"n", 1}}), out), ErrNoDocuments);
  EXPECT_EQ(
      coll_.FindOneAndReplace(ctx_, bson::MakeDocument({{"n", 1}}), bson::MakeDocument({{"n", 2}})),
      ErrNoDocuments);
  EXPECT_EQ(Count(), 0);  // no upsert
  EXPECT_TRUE(IsNoDocuments(ErrNoDocuments));
  // Updates and deletes treat no match as a normal outcome: a count of 0 and no error.
  auto [matched, update_err] =
      coll_.UpdateOne(ctx_, bson::MakeDocument({{"n", 1}}),
                      bson::MakeDocument({{"$set", bson::MakeDocument({{"n", 2}})}}));
  EXPECT_OK(update_err);
  EXPECT_EQ(matched, 0);
  auto [deleted, delete_err] = coll_.DeleteOne(ctx_, bson::MakeDocument({{"n", 1}}));
  EXPECT_OK(delete_err);
  EXPECT_EQ(deleted, 0);
}

// ---- Reads and writes ------------------------------------------------------------------------

TEST_F(ClientTest, FindOneAndReplaceReplacesTheWholeDocument) {
  const bson::ObjectID id = bson::ObjectID::New();
  ASSERT_OK(coll_.InsertOne(ctx_, bson::MakeDocument({{"_id", id}, {"n", 1}, {"old", true}})));
  ASSERT_OK(coll_.FindOneAndReplace(ctx_, bson::MakeDocument({{"_id", id}}),
                                    bson::MakeDocument({{"_id", id}, {"n", 2}})));
  bson::Document out;
  ASSERT_OK(coll_.FindOne(ctx_, bson::MakeDocument({{"_id", id}}), out));
  // The key "old" is gone, which shows that the document was replaced and not merged with the new
  // one.
  EXPECT_THAT(Keys(out), ElementsAre("_id", "n"));
  EXPECT_EQ(N(out), 2);
}

TEST_F(ClientTest, WriteCounts) {
  InsertNumbers(4);  // n = 0, 1, 2, 3
  // Three match n < 3; n = 0 already holds the new value, so two are modified.
  auto [modified, err] =
      coll_.UpdateMany(ctx_, bson::MakeDocument({{"n", bson::MakeDocument({{"$lt", 3}})}}),
                       bson::MakeDocument({{"$set", bson::MakeDocument({{"n", 0}})}}));
  ASSERT_OK(err);
  EXPECT_EQ(modified, 2);
  EXPECT_EQ(Count(bson::MakeDocument({{"n", 0}})), 3);

  auto [matched, update_err] =
      coll_.UpdateOne(ctx_, bson::MakeDocument({{"n", 0}}),
                      bson::MakeDocument({{"$set", bson::MakeDocument({{"n", 0}})}}));
  ASSERT_OK(update_err);
  EXPECT_EQ(matched, 1);  // matched, though nothing changed
  // Three documents hold n = 0, but DeleteOne may take just one of them, leaving 3 of the 4.
  auto [deleted, delete_err] = coll_.DeleteOne(ctx_, bson::MakeDocument({{"n", 0}}));
  ASSERT_OK(delete_err);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(Count(), 3);
  // Takes the two remaining documents with n = 0 and leaves the one with n = 3.
  auto [deleted_many, delete_many_err] = coll_.DeleteMany(ctx_, bson::MakeDocument({{"n", 0}}));
  ASSERT_OK(delete_many_err);
  EXPECT_EQ(deleted_many, 2);
  EXPECT_EQ(Count(), 1);
  // A default view, which holds no document, is accepted as a filter and matches everything.
  ASSERT_OK(coll_.DeleteMany(ctx_, bson::DocumentView()).err);
  EXPECT_EQ(Count(), 0);
}

// A bulk write is one round trip however many statements it holds; the server tries every
// statement, and the counts say what was done.
TEST_F(ClientTest, BulkWrites) {
  constexpr int kDocs = 1000;  // the in-memory server takes up to 1,000 a command
  std::vector<bson::ObjectID> ids(kDocs);
  std::vector<bson::Document> docs;
  for (int i = 0; i < kDocs; ++i) {
    // The ids are kept so that the update statements below can each address one known document.
    ids[i] = bson::ObjectID::New();
    docs.push_back(bson::MakeDocument({{"_id", ids[i]}, {"n", i}}));
  }
  // The counters grow over the life of the shared client, so each check compares two readings. The
  // handshake of a new connection would be counted as well, so exactly one trip also means that no
  // connection was opened.
  std::uint64_t trips = client().Stats().round_trips;
  auto [inserted, insert_err] = coll_.InsertMany(ctx_, docs);
  EXPECT_EQ(client().Stats().round_trips - trips, 1u);
  ASSERT_OK(insert_err);
  EXPECT_EQ(inserted, kDocs);
  EXPECT_EQ(Count(), kDocs);

  const auto set = [](int n) {
    return bson::MakeDocument({{"$set", bson::MakeDocument({{"n", n}})}});
  };
  std::vector<UpdateStatement> statements;
  // Takes the even numbers 0 to 998, which is 500 statements, and sets n to -10, -12 and so on
  // down to -1008. Each new value differs from the old one, so all 500 count as modified.
  for (int i = 0; i < kDocs; i += 2) {
    statements.push_back({bson::MakeDocument({{"_id", ids[i]}}), set(-i - 10)});
  }
  // One that matches nothing, one that changes nothing.
  statements.push_back({bson::MakeDocument({{"_id", bson::ObjectID::New()}}), set(0)});
  statements.push_back({bson::MakeDocument({{"_id", ids[1]}}), set(1)});
  // And one that matches two documents (997 and 999: the even ones are negative now).
  statements.push_back(
      {bson::MakeDocument({{"n", bson::MakeDocument({{"$gte", kDocs - 3}})}}), set(-5)});
  trips = client().Stats().round_trips;
  auto [updated, update_err] = coll_.BulkUpdate(ctx_, statements);
  ASSERT_OK(update_err);
  EXPECT_EQ(client().Stats().round_trips - trips, 1u);
  // 500 single updates, 0 for the unknown id, 1 for the update without effect and 2 for the range
  // make 503 matched.
  EXPECT_EQ(updated.matched, kDocs / 2 + 3);
  // The update of ids[1] writes the value 1 that is already there, so it counts as matched but not
  // as modified: 502.
  EXPECT_EQ(updated.modified, kDocs / 2 + 2);
  EXPECT_EQ(updated.inserted, 0);
  // The -5 written by the range statement lies above -10, so this counts just the 500 even
  // documents.
  EXPECT_EQ(Count(bson::MakeDocument({{"n", bson::MakeDocument({{"$lte", -10}})}})), kDocs / 2);
  EXPECT_EQ(Count(bson::MakeDocument({{"n", -5}})), 2);

  // A failed statement does not stop the others.
  const bson::Document again[] = {bson::MakeDocument({{"n", -1}}), docs[0],
                                  bson::MakeDocument({{"n", -2}})};
  // The repeated document stands between two new ones. The one after it would be missing if the
  // server stopped at the first failure.
  auto [some, dup_err] = coll_.InsertMany(ctx_, again);
  EXPECT_TRUE(IsDuplicateKey(dup_err)) << dup_err.Text();
  // The range from -2 to -1 leaves out the earlier -5 and everything from -10 down, so it counts
  // just the two new documents.
  EXPECT_EQ(Count(bson::MakeDocument({{"n", bson::MakeDocument({{"$lte", -1}, {"$gte", -2}})}})),
            2);

  // Nothing to send, and an update that the driver refuses: no round trip.
  trips = client().Stats().round_trips;
  EXPECT_OK(coll_.InsertMany(ctx_, {}).err);
  EXPECT_OK(coll_.BulkUpdate(ctx_, {}).err);
  // {"n": 3} holds no update operator, which would make it a replacement; that has to be refused
  // before anything is sent.
  const UpdateStatement replacement[] = {{bson::Document(), bson::MakeDocument({{"n", 3}})}};
  EXPECT_ERROR_IS(coll_.BulkUpdate(ctx_, replacement).err, berrors::ErrInvalidArg);
  EXPECT_EQ(client().Stats().round_trips, trips);
}

TEST_F(ClientTest, FindOptions) {
  InsertNumbers(5);
  FindOptions opts;
  // Descending order is 4, 3, 2, 1, 0. Skipping one drops the 4, and the limit of two leaves 3 and
  // 2.
  opts.sort = bson::MakeDocument({{"n", -1}});
  opts.skip = 1;
  opts.limit = 2;
  auto [cursor, err] = coll_.Find(ctx_, bson::DocumentView(), opts);
  ASSERT_OK(err);
  auto [seen, walk_err] = Drain(cursor, ctx_);
  EXPECT_OK(walk_err);
  EXPECT_THAT(seen, ElementsAre(3, 2));

  FindOptions projected;
  // The server returns _id unless it is switched off, so the projection has to name it with 0 to
  // get "n" alone.
  projected.projection = bson::MakeDocument({{"n", 1}, {"_id", 0}});
  projected.sort = bson::MakeDocument({{"n", 1}});
  auto [keys_cursor, keys_err] =
      coll_.Find(ctx_, bson::MakeDocument({{"n", bson::MakeDocument({{"$gte", 3}})}}), projected);
  ASSERT_OK(keys_err);
  std::vector<std::vector<std::string>> keys;
  while (keys_cursor.Next(ctx_)) keys.push_back(Keys(keys_cursor.Current()));
  EXPECT_OK(keys_cursor.Err());
  // The filter matches n = 3 and n = 4, so two documents come back, each with the single key.
  EXPECT_THAT(keys, ElementsAre(ElementsAre("n"), ElementsAre("n")));
}

TEST_F(ClientTest, AggregateAndIndexes) {
  InsertNumbers(4);
  // The match keeps 1, 2 and 3. The count is written under the name "n", so that Drain can read it
  // like any other document: one result, holding 3.
  const bson::Document pipeline = bson::MakeArray(
      {bson::MakeDocument(
           {{"$match", bson::MakeDocument({{"n", bson::MakeDocument({{"$gt", 0}})}})}}),
       bson::MakeDocument({{"$count", "n"}})});
  auto [cursor, err] = coll_.Aggregate(ctx_, pipeline);
  ASSERT_OK(err);
  auto [seen, walk_err] = Drain(cursor, ctx_);
  EXPECT_OK(walk_err);
  EXPECT_THAT(seen, ElementsAre(3));

  // Without a name in the options, the index is named after its key and direction, joined by an
  // underscore.
  auto [name, index_err] = coll_.CreateIndex(ctx_, bson::MakeDocument({{"n", -1}}), {});
  ASSERT_OK(index_err);
  EXPECT_EQ(name, "n_-1");
  IndexOptions mine;
  mine.name = "mine";
  auto [named, named_err] = coll_.CreateIndex(ctx_, bson::MakeDocument({{"n", 1}}), mine);
  ASSERT_OK(named_err);
  EXPECT_EQ(named, "mine");
  auto [indexes, list_err] = coll_.ListIndexes(ctx_);
  ASSERT_OK(list_err);
  std::vector<std::string> names;
  for (const bson::Document& index : indexes) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, index.get(), "name"))
      names.emplace_back(bson_iter_utf8(&it, nullptr));
  }
  EXPECT_THAT(names, Contains("n_-1"));
  EXPECT_THAT(names, Contains("mine"));

  // Key values must be directions or type names.
  auto [bad, bad_err] = coll_.CreateIndex(ctx_, bson::MakeDocument({{"n", 1.5}}), {});
  // The error has to be of the invalid argument kind, so that a caller can tell a bad index
  // definition from a failing server.
  EXPECT_ERROR_IS(bad_err, berrors::ErrInvalidArg);

  // A collection that does not exist has no indexes.
  auto [none, none_err] = db_.Collection("never_created").ListIndexes(ctx_);
  EXPECT_OK(none_err);
  EXPECT_THAT(none, IsEmpty());
}

TEST_F(ClientTest, DatabaseListsAndDrops) {
  // Uses a database of its own, as dropping the fixture's database would remove the collections of
  // the other tests.
  const Database db = client().Database("mongo_test_drop");
  // The insert creates the database and the collection; without a document there would be nothing
  // to list.
  ASSERT_OK(db.Collection("kept").InsertOne(ctx_, bson::MakeDocument({{"n", 1}})));
  auto [names, err] = db.ListCollectionNames(ctx_);
  ASSERT_OK(err);
  EXPECT_THAT(names, Contains("kept"));

  ASSERT_OK(db.Drop(ctx_));
  // Listing a database that no longer exists is no error: the server reports no collections for
  // it.
  auto [after, after_err] = db.ListCollectionNames(ctx_);
  ASSERT_OK(after_err);
  EXPECT_THAT(after, Not(Contains("kept")));
}

// ---- Cursors ---------------------------------------------------------------------------------

TEST_F(ClientTest, InjectedCursorFault) {
  InsertNumbers(3);
  const berrors::Error broken = berrors::Error::New("connection reset mid-walk");
  FindOptions sorted;
  // The order is fixed so that the document seen before the fault is known to be n = 0.
  sorted.sort = bson::MakeDocument({{"n", 1}});

  // With after_documents = 1 the cursor gives one document and then fails. Find itself still
  // succeeds, so the error has to be looked for in Err, as for a connection lost during a walk.
  mongotesting::Faults::InjectCursorFault(client(), {.after_documents = 1, .error = broken});
  auto [cursor, err] = coll_.Find(ctx_, bson::Document(), sorted);
  ASSERT_OK(err);
  auto [seen, walk_err] = Drain(cursor, ctx_);
  EXPECT_THAT(seen, ElementsAre(0));
  EXPECT_EQ(walk_err, broken);
  EXPECT_FALSE(cursor.Next(ctx_));  // stays ended, also after Close
  EXPECT_OK(cursor.Close(ctx_));

  // A single-document read goes through a cursor too.
  mongotesting::Faults::InjectCursorFault(client(), {.after_documents = 0, .error = broken});
  bson::Document out;
  EXPECT_EQ(coll_.FindOne(ctx_, bson::Document(), out), broken);

  // The fault is used once.
  auto [clean, clean_err] = coll_.Find(ctx_, bson::Document(), sorted);
  // Same query as the first one, now giving 0, 1, 2: neither fault is left over in the client.
  ASSERT_OK(clean_err);
  auto [all, all_err] = Drain(clean, ctx_);
  EXPECT_OK(all_err);
  EXPECT_THAT(all, ElementsAre(0, 1, 2));
}

// An injected fault fails the next operation of its kind, once, and nothing is sent.
TEST_F(ClientTest, InjectedOperationFaults) {
  InsertNumbers(1);
  const bson::Document all;
  const bson::Document set = bson::MakeDocument({{"$set", bson::MakeDocument({{"n", 5}})}});
  // One row per write method: the kind of operation the fault is set for, and the call that should
  // run into it. Several methods share a kind, such as UpdateOne, UpdateMany and BulkUpdate, and
  // each must look for the fault by itself.
  const struct {
    const char* name;
    mongo::Operation operation;
    std::function<berrors::Error()> run;
  } cases[] = {
      {"InsertOne", mongo::Operation::kInsert,
       [&] {
         return coll_.InsertOne(ctx_, bson::MakeDocument({{"n", 7}}));
       }},
      {"FindOneAndReplace", mongo::Operation::kReplace,
       [&] {
         return coll_.FindOneAndReplace(ctx_, all, bson::MakeDocument({{"n", 5}}));
       }},
      {"UpdateOne", mongo::Operation::kUpdate, [&] { return coll_.UpdateOne(ctx_, all, set).err; }},
      {"UpdateMany", mongo::Operation::kUpdate,
       [&] { return coll_.UpdateMany(ctx_, all, set).err; }},
      {"InsertMany", mongo::Operation::kInsert,
       [&] {
         const bson::Document docs[] = {bson::MakeDocument({{"n", 7}})};
         return coll_.InsertMany(ctx_, docs).err;
       }},
      {"BulkUpdate", mongo::Operation::kUpdate,
       [&] {
         const UpdateStatement statements[] = {{all, set}};
         return coll_.BulkUpdate(ctx_, statements).err;
       }},
      {"DeleteOne", mongo::Operation::kDelete, [&] { return coll_.DeleteOne(ctx_, all).err; }},
      {"DeleteMany", mongo::Operation::kDelete, [&] { return coll_.DeleteMany(ctx_, all).err; }},
      {"CreateIndex", mongo::Operation::kCreateIndex,
       [&] {
         return coll_.CreateIndex(ctx_, bson::MakeDocument({{"n", 1}}), {}).err;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text differs from case to case, so the comparison would notice a fault left over from an
    // earlier row.
    const berrors::Error fault = berrors::Error::New(std::string(c.name) + " refused");
    mongotesting::Faults::InjectFault(client(), {.operation = c.operation, .error = fault});
    EXPECT_EQ(c.run(), fault);
    // One document with n = 0 and one in total: an update or a replacement would change the first
    // count, an insert the second, a delete both.
    EXPECT_EQ(Count(bson::MakeDocument({{"n", 0}})), 1) << "nothing was written";
    EXPECT_EQ(Count(), 1);
  }
  auto [indexes, list_err] = coll_.ListIndexes(ctx_);
  EXPECT_OK(list_err);
  // The one index is the one on _id that comes with the collection.
  EXPECT_EQ(indexes.size(), 1u) << "no index was created";
  // With no fault left, the first case is a real insert and succeeds.
  EXPECT_OK(cases[0].run()) << "a fault is used once";
}

TEST_F(ClientTest, ServerErrorEndsTheCursor) {
  InsertNumbers(1);
  auto [cursor, err] =
      coll_.Find(ctx_, bson::MakeDocument({{"n", bson::MakeDocument({{"$bogus", 1}})}}), {});
  // An unknown operator may be refused when the cursor is opened or at the first Next. Both are
  // accepted, and the error is taken from wherever it appears.
  berrors::Error failure = err;
  if (!failure) {
    EXPECT_FALSE(cursor.Next(ctx_));
    failure = cursor.Err();
    EXPECT_OK(cursor.Close(ctx_));
  }
  ASSERT_TRUE(failure);
  ASSERT_NE(AsClientError(failure), nullptr) << failure.Text();
  EXPECT_NE(AsClientError(failure)->code, 0u);
  // The text is exactly the driver's message: the client layer adds nothing in front of an error
  // from the server.
  EXPECT_EQ(failure.Text(), AsClientError(failure)->message);
}

// ---- Call context ----------------------------------------------------------------------------

TEST_F(ClientTest, EndedContextFailsBeforeTheCall) {
  InsertNumbers(2);
  auto [canceled, cancel] = bctx::WithCancel(bctx::Background());
  cancel();
  // Two contexts that have ended before the call, one with its deadline 1 ms in the past and one
  // cancelled, each with the error it must lead to.
  const std::pair<bctx::Context, const berrors::Error*> ended[] = {
      {bctx::WithTimeout(bctx::Background(), -std::chrono::milliseconds(1)),
       &bctx::DeadlineExceeded},
      {canceled, &bctx::Canceled},
  };
  for (const auto& [ctx, want] : ended) {
    for (const mongotesting::Call& op : mongotesting::Calls()) {
      SCOPED_TRACE(std::string(want->Text()) + " " + op.name);
      // Plain equality, not berrors::Is: a call that never started returns the context's own
      // error.
      EXPECT_EQ(op.run(client(), coll_, ctx), *want);
    }
    EXPECT_EQ(db_.Drop(ctx), *want);
  }
  EXPECT_EQ(Count(), 2);
  // The fixture wrote 0 and 1, so a larger number would come from a call that reached the server
  // in spite of its context.
  EXPECT_EQ(Count(bson::MakeDocument({{"n", bson::MakeDocument({{"$gt", 1}})}})), 0);
  auto [indexes, err] = coll_.ListIndexes(ctx_);
  EXPECT_OK(err);
  EXPECT_EQ(indexes.size(), 1u);  // "_id_" only
}

TEST_F(ClientTest, CursorStopsWhenItsContextEnds) {
  InsertNumbers(3);
  auto [ctx, cancel] = bctx::WithCancel(bctx::Background());
  auto [cursor, err] = coll_.Find(ctx, bson::Document(), {});
  ASSERT_OK(err);
  // One document is read and two are left, so the false from Next after the cancel cannot mean the
  // end of the data. Err has to say that it was the context.
  ASSERT_TRUE(cursor.Next(ctx));
  cancel();
  EXPECT_FALSE(cursor.Next(ctx));
  EXPECT_EQ(cursor.Err(), bctx::Canceled);
  EXPECT_OK(cursor.Close(ctx));
}

// The remaining time goes to the server as maxTimeMS, which the server takes as a 32-bit count;
// a deadline farther away than that must still work.
TEST_F(ClientTest, LiveDeadlineLetsEveryCallSucceed) {
  // 30 days are 2,592,000,000 ms, more than the 2,147,483,647 that fit in a signed 32-bit count;
  // 10 seconds is the ordinary case.
  for (const auto timeout : {bctx::Clock::duration(std::chrono::seconds(10)),
                             bctx::Clock::duration(std::chrono::hours(24 * 30))}) {
    const bctx::Context ctx = bctx::WithTimeout(bctx::Background(), timeout);
    for (const mongotesting::Call& op : mongotesting::Calls()) {
      SCOPED_TRACE(op.name);
      // Inserted anew for each call, as the one before may have removed or changed what was there,
      // and a read that finds nothing would return an error. It uses the context without a
      // deadline, so just the call under test depends on the timeout.
      ASSERT_OK(coll_.InsertOne(ctx_, bson::MakeDocument({{"n", 1}})));
      EXPECT_OK(op.run(client(), coll_, ctx));
    }
  }
}

// With every pooled connection in use, a call waits for one only while its context is live and
// its client connected, and then sends nothing.
TEST_F(ClientTest, WaitForAPooledConnectionEndsWithTheContext) {
  InsertNumbers(2);
  // One connection at most, so the open cursor below is enough to make every other call of this
  // client wait.
  auto [client, err] =
      Client::Connect(ctx_, internal::WithOption(uri_, "maxPoolSize", "1"), Checked());
  ASSERT_OK(err);
  const Collection coll = client.Database(db_.Name()).Collection(name_);
  auto [cursor, find_err] = coll.Find(ctx_, bson::Document(), FindOptions());  // holds the one
  ASSERT_OK(find_err);

  for (const mongotesting::Call& op : mongotesting::Calls()) {
    SCOPED_TRACE(op.name);
    const auto timeout = std::chrono::milliseconds(30);
    const berrors::Error late = op.run(client, coll, bctx::WithTimeout(ctx_, timeout));
    // The error is wrapped with a note of what was being waited for, hence berrors::Is here and a
    // check of the text below.
    EXPECT_TRUE(berrors::Is(late, bctx::DeadlineExceeded)) << late;
    EXPECT_THAT(late.Text(), HasSubstr("while waiting for a free pooled connection"));

    auto [ctx, cancel] = bctx::WithCancel(ctx_);
    // The call blocks this thread, so the cancel has to come from another one. The lambda takes
    // its own copy of `cancel`.
    std::thread canceller([cancel = cancel, timeout] {
      std::this_thread::sleep_for(timeout);
      cancel();
    });
    const berrors::Error cancelled = op.run(client, coll, ctx);
    EXPECT_TRUE(berrors::Is(cancelled, bctx::Canceled)) << cancelled;
    // Joined before the next round: destroying a thread that can still be joined would end the
    // program.
    canceller.join();
  }
  // The waiting insert has a context that does not end, so just the disconnect can release it. It
  // must wake up with the error of a closed client although the cursor still holds the connection.
  std::thread disconnecter([&client = client] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_OK(client.Disconnect(bctx::Background()));
  });
  EXPECT_EQ(coll.InsertOne(ctx_, bson::MakeDocument({{"n", 9}})), ErrClientDisconnected);
  disconnecter.join();
  EXPECT_OK(cursor.Close(ctx_));

  // Checked through the fixture's client, which is still connected. The $gt filter below would
  // also find the n = 9 of the insert that was waiting.
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(Count(bson::MakeDocument({{"n", bson::MakeDocument({{"$gt", 1}})}})), 0);
  auto [indexes, list_err] = coll_.ListIndexes(ctx_);
  EXPECT_OK(list_err);
  EXPECT_EQ(indexes.size(), 1u);
}

// ---- What the server is ------------------------------------------------------------------------

TEST(ServerInfoTest, FromBuildInfo) {
  struct Case {
    const char* name;
    bson::Document build_info;
    ServerProduct product;
    std::string version;
    bool atomic;
    std::string text;
  };
  // FerretDB also reports a MongoDB version, so ferretdbVersion has to decide both the product and
  // the version shown. A reply with a version but without gitVersion counts as another server, and
  // an empty one gives "?". Just the MongoDB row is expected to promise atomic filtered updates.
  const std::vector<Case> cases = {
      {"MongoDB", bson::MakeDocument({{"version", "7.0.4"}, {"gitVersion", "38f3e37"}}),
       ServerProduct::kMongoDB, "7.0.4", true, "MongoDB 7.0.4"},
      {"FerretDB", bson::MakeDocument({{"version", "7.0.42"}, {"ferretdbVersion", "v1.24.2"}}),
       ServerProduct::kFerretDB, "v1.24.2", false, "FerretDB v1.24.2"},
      {"another server", bson::MakeDocument({{"version", "4.0.0"}}), ServerProduct::kOther, "4.0.0",
       false, "an unknown server (as MongoDB 4.0.0)"},
      {"nothing said", bson::Document(), ServerProduct::kOther, "?", false,
       "an unknown server (as MongoDB ?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerInfo info = ServerInfo::FromBuildInfo(c.build_info, 21);
    EXPECT_EQ(info.product, c.product);
    EXPECT_EQ(info.version, c.version);
    // The wire version is not part of buildInfo; it is handed in separately and must come out
    // unchanged.
    EXPECT_EQ(info.max_wire_version, 21);
    EXPECT_EQ(info.AtomicFilteredUpdate(), c.atomic);
    EXPECT_EQ(info.Name(), c.text);
  }
}

// The client asks its server once, and agrees with what the test harness found it to be.
TEST_F(ClientTest, ServerSaysWhatItIs) {
  auto [client, err] = Client::Connect(ctx_, uri_, Checked());
  ASSERT_OK(err);
  // Asked through a database handle whose name does not matter. The answer is kept in the pool, so
  // the later question through the client itself finds it there.
  auto [info, info_err] = client.Database("any").Server(ctx_);
  ASSERT_OK(info_err);
  const mongotest::ServerIdentity& identity = testutil::Server().identity();
  // The two products are enumerations of different types, so the test compares whether both sides
  // say yes or no to the same product.
  EXPECT_EQ(info.product == ServerProduct::kFerretDB,
            identity.product == mongotest::Product::kFerretDB);
  EXPECT_EQ(info.product == ServerProduct::kMongoDB,
            identity.product == mongotest::Product::kMongoDB);
  // The value starts at 0 and is set from the hello reply, so a positive one shows that the reply
  // was read.
  EXPECT_GT(info.max_wire_version, 0);
  EXPECT_EQ(info.AtomicFilteredUpdate(), identity.product == mongotest::Product::kMongoDB);

  const ClientStats before = client.Stats();
  auto [again, again_err] = client.Server(ctx_);
  ASSERT_OK(again_err);
  EXPECT_EQ(again.Name(), info.Name());
  // No new round trip: the second answer comes from the pool and not from the server.
  EXPECT_EQ(client.Stats().round_trips, before.round_trips) << "asked once per client";
  EXPECT_TRUE(berrors::Is(Client().Server(ctx_).err, ErrClientDisconnected));
}

// The counters follow the operations: one round trip per command once a connection is open
// (the handshake of a new one included), one per getMore, the bytes of every message. They
// add up across threads and stay readable after a disconnect.
//
// The handshake is measured, not assumed: a hello, and when the URI carries credentials the
// authentication's conversation after it (how many steps depends on the mechanism and the
// server). It is measured on a client of its own, whose first ping opens its one connection,
// and every new connection of the client under test must cost the same.
TEST_F(ClientTest, StatsCountTheTraffic) {
  EXPECT_EQ(Client().Stats().round_trips, 0u);
  InsertNumbers(5);
  std::uint64_t handshake = 0;
  {
    auto [first, err] = Client::Connect(ctx_, uri_, Checked());
    ASSERT_OK(err);
    ASSERT_OK(first.Ping(ctx_));
    // One trip is the ping itself; what remains is the price of opening the connection.
    handshake = first.Stats().round_trips - 1;
    ASSERT_OK(first.Disconnect(ctx_));
  }
  const std::size_t hosts = uri_.find("://") + 3;
  const std::string_view authority =
      std::string_view(uri_).substr(hosts, uri_.find('/', hosts) - hosts);
  // An "@" in this part separates credentials from the hosts, so it tells whether the handshake
  // includes an authentication.
  if (authority.find('@') == std::string_view::npos) {
    EXPECT_EQ(handshake, 1u) << "without credentials, the handshake is one hello";
  } else {
    EXPECT_GE(handshake, 2u) << "with credentials, a hello and the authentication";
  }
  std::cout << "[ info ] handshake: " << handshake << " round trips\n";

  auto [client, err] =
      Client::Connect(ctx_, internal::WithOption(uri_, "maxPoolSize", "4"), Checked());
  ASSERT_OK(err);
  // Connect has sent nothing yet; the first connection is opened by the first call.
  EXPECT_EQ(client.Stats().round_trips, 0u);

  ASSERT_OK(client.Ping(ctx_));
  const ClientStats opened = client.Stats();
  EXPECT_EQ(opened.round_trips, handshake + 1);  // the handshake and the ping
  ASSERT_OK(client.Ping(ctx_));
  const ClientStats pinged = client.Stats();
  // The connection is reused, so the second ping costs its own round trip and no handshake.
  EXPECT_EQ(pinged.round_trips - opened.round_trips, 1u);
  EXPECT_GT(pinged.bytes_sent, opened.bytes_sent);
  EXPECT_GT(pinged.bytes_received, opened.bytes_received);

  // Five documents in batches of two: the find and two getMores.
  const Collection coll = client.Database(db_.Name()).Collection(name_);
  FindOptions opts;
  opts.batch_size = 2;
  auto [cursor, find_err] = coll.Find(ctx_, bson::Document(), opts);
  ASSERT_OK(find_err);
  std::size_t document_bytes = 0;
  while (cursor.Next(ctx_)) document_bytes += cursor.Current().Bytes().size();
  ASSERT_OK(cursor.Err());
  ASSERT_OK(cursor.Close(ctx_));
  const ClientStats listed = client.Stats();
  // Batches of 2, 2 and 1 documents: one find and two getMores.
  EXPECT_EQ(listed.round_trips - pinged.round_trips, 3u);
  // The replies carry the documents and a frame around them, so the bytes received must exceed the
  // sum of the documents.
  EXPECT_GT(listed.bytes_received - pinged.bytes_received, document_bytes);

  constexpr int kThreads = 4;
  constexpr int kPings = 25;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The client is captured by reference, which holds because the threads are joined below,
    // before it goes out of scope.
    threads.emplace_back([&client = client, this] {
      for (int i = 0; i < kPings; ++i) EXPECT_OK(client.Ping(ctx_));
    });
  }
  for (std::thread& t : threads) t.join();
  const ClientStats busy = client.Stats();
  constexpr std::uint64_t kCalls = std::uint64_t{kThreads} * kPings;
  EXPECT_GE(busy.round_trips - listed.round_trips, kCalls);
  // 100 pings cost at least 100 trips. Each of the four threads may also cause a new connection,
  // so with a handshake of one trip the total lies between 100 and 104.
  EXPECT_LE(busy.round_trips - listed.round_trips, kCalls + kThreads * handshake);

  // Closing the pool may tell the server to end its sessions: that is counted too.
  ASSERT_OK(client.Disconnect(ctx_));
  // The counters can still be read after the disconnect, as the client keeps its pool object.
  EXPECT_GE(client.Stats().round_trips, busy.round_trips);
}

// Distinct gives each value once, only among the matches.
TEST_F(ClientTest, Distinct) {
  for (int i = 0; i < 6; ++i) {
    // k runs 0, 1, 2, 0, 1, 2. The filter n < 5 drops the last document, which leaves 0 and 1
    // twice and 2 once.
    ASSERT_OK(coll_.InsertOne(ctx_, bson::MakeDocument({{"n", i}, {"k", i % 3}})));
  }
  auto [values, err] =
      coll_.Distinct(ctx_, "k", bson::MakeDocument({{"n", bson::MakeDocument({{"$lt", 5}})}}));
  ASSERT_OK(err);
  std::vector<std::int64_t> seen;
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, values.view().get()));
  while (bson_iter_next(&it)) seen.push_back(bson_iter_as_int64(&it));
  // The order of distinct values is left to the server, so it is not checked.
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre(0, 1, 2));

  auto [none, none_err] = coll_.Distinct(ctx_, "k", bson::MakeDocument({{"n", 99}}));
  ASSERT_OK(none_err);
  // No match gives an empty array and no error.
  EXPECT_TRUE(none.view().empty());
}

// The observer sees each command of an operation as sent: its database, name and whole
// document, getMores included; a client without one works as before.
TEST_F(ClientTest, CommandObserverSeesEveryCommand) {
  struct Recorder final : CommandObserver {
    // The driver may call the observer from whichever thread runs an operation, so the list needs
    // a lock.
    std::mutex mu;
    std::vector<std::pair<std::string, bson::Document>> seen;
    void OnCommandStarted(const CommandStarted& command) override {
      std::lock_guard lock(mu);
      // The command is valid just during the callback, so both the name and the document are
      // copied.
      seen.emplace_back(std::string(command.database), bson::Document::CopyOf(command.command));
    }
  };
  // Written through the fixture's client, so these inserts do not show up in the recorder.
  InsertNumbers(3);
  auto recorder = std::make_shared<Recorder>();
  ClientOptions options;
  options.command_observer = recorder;
  auto [client, err] = Client::Connect(ctx_, uri_, options);
  ASSERT_OK(err);
  const Collection coll = client.Database(db_.Name()).Collection(name_);
  FindOptions opts;
  // Three documents in batches of two take a find and one getMore, the two commands expected
  // below.
  opts.batch_size = 2;
  opts.sort = bson::MakeDocument({{"n", -1}});
  auto [cursor, find_err] =
      coll.Find(ctx_, bson::MakeDocument({{"n", bson::MakeDocument({{"$gte", 0}})}}), opts);
  ASSERT_OK(find_err);
  auto [seen, drain_err] = Drain(cursor, ctx_);
  ASSERT_OK(drain_err);
  EXPECT_THAT(seen, ElementsAre(2, 1, 0));

  std::vector<std::string> names;
  std::lock_guard lock(recorder->mu);
  for (const auto& [database, command] : recorder->seen) {
    EXPECT_EQ(database, db_.Name());
    // The first key of a command document is the name of the command.
    names.push_back(Keys(command.view()).front());
  }
  EXPECT_THAT(names, ElementsAre("find", "getMore"));
  ASSERT_FALSE(recorder->seen.empty());
  const std::string find = recorder->seen.front().second.view().RelaxedJSON();
  // Compared as text, so the spaces must match the form that RelaxedJSON writes.
  EXPECT_THAT(find, ::testing::HasSubstr(R"("filter" : { "n" : { "$gte" : 0 } })"));
  EXPECT_THAT(find, ::testing::HasSubstr(R"("sort" : { "n" : -1 })"));
}

}  // namespace
}  // namespace tagstore::mongo
