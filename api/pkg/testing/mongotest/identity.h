// What a test server is, as the server itself says, and the behaviours in which the servers the
// suites meet differ from MongoDB.
//
// A test that needs a behaviour some server lacks skips by the difference's name on the servers
// that show it, never by the backend that started the server: a server the user runs
// (MONGO_TEST_BACKEND=external) may be FerretDB as well as one the harness started.
//
//   auto [identity, err] = server.Identity(ctx);  // asked once per server, then kept
//   if (identity.Has(mongotest::Difference::kNoTTLIndex)) ...
//
// (testutil::ServerTest's tests write SKIP_ON_DIFFERENCE(mongotest::Difference::kNoTTLIndex).)
#ifndef API_PKG_TESTING_MONGOTEST_IDENTITY_H_
#define API_PKG_TESTING_MONGOTEST_IDENTITY_H_

#include <string>
#include <string_view>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/mongo/bson/document.h"

namespace tagstore::mongotest {

// The servers the harness tells apart.
enum class Product {
  kMongoDB,   // mongod or mongos: buildInfo has a "gitVersion"
  kFerretDB,  // buildInfo has a "ferretdbVersion"
  kMemory,    // the in-memory Java server: a bare buildInfo, and serverStatus's process "java"
  kUnknown,   // anything else, taken to behave as MongoDB does
};

// Behaviours in which a server differs from MongoDB, as far as the suites meet them.
enum class Difference {
  // An update that breaks a unique index fails the whole command with an internal storage
  // error (code 1), not with a duplicate key write error (code 11000). FerretDB.
  kNoDuplicateKeyOnUpdate,
  // The index option expireAfterSeconds (TTL) is not implemented. FerretDB.
  kNoTTLIndex,
  // Index key values are only 1 and -1: no index types such as "hashed". FerretDB.
  kNoIndexTypes,
  // Concurrent acknowledged updates of one document may be lost. FerretDB (seen on SQLite and
  // on PostgreSQL).
  kLosesConcurrentUpdates,
  // A string value that holds a NUL character is refused or changed. FerretDB on PostgreSQL;
  // found by a probe, since the server does not say which storage it runs on.
  kNoNulInStrings,
};

// What `difference` is, in words for a skip message.
[[nodiscard]] std::string_view Describe(Difference difference);

// A server as it describes itself, and what the probe of its strings found.
struct ServerIdentity {
  Product product = Product::kUnknown;
  // FerretDB's own version ("v1.24.2"); else the MongoDB version the server reports.
  std::string version;
  // Whether a string value with a NUL character in it was stored and read back unchanged.
  bool keeps_nul_in_strings = true;

  // Whether the server shows `difference`.
  [[nodiscard]] bool Has(Difference difference) const;

  // "FerretDB v1.24.2", "MongoDB 7.0.4", "the in-memory server (as MongoDB 4.0.0)", ...
  [[nodiscard]] std::string Name() const;
};

// The identity that a server's replies to buildInfo and, when buildInfo does not tell,
// serverStatus (an empty document when not asked) describe; keeps_nul_in_strings is left true.
[[nodiscard]] ServerIdentity IdentityFromReplies(bson::DocumentView build_info,
                                                 bson::DocumentView server_status);

// Asks the server at `uri` what it is: buildInfo, serverStatus when buildInfo does not tell,
// and the probe of its strings (one document written to a scratch database, read back, and the
// database dropped). Bounded by `ctx` and the URI's own options.
[[nodiscard]] berrors::Result<ServerIdentity> Identify(const bctx::Context& ctx,
                                                       std::string_view uri);

}  // namespace tagstore::mongotest

#endif  // API_PKG_TESTING_MONGOTEST_IDENTITY_H_
