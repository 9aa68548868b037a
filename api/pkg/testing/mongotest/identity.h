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
#include "api/pkg/mongo/server.h"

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
  // Strings are compared by UTF-16 code units, not by code points (MongoDB compares UTF-8
  // bytes, which is code point order): a character beyond U+FFFF, a surrogate pair in UTF-16,
  // sorts before U+E000-U+FFFF, so sorts that mix them come out in another order and a range
  // that straddles them selects nothing (a name prefix that ends in U+FFFF finds no tag). The
  // in-memory server; found by a probe.
  kStringsInUTF16Order,
};

// What `difference` is, in words for a skip message.
[[nodiscard]] std::string_view Describe(Difference difference);

// A server as it describes itself, and what the probe of its strings found.
struct ServerIdentity {
  // What the client library makes of the server (mongo::Client::Server): its product, its
  // versions and what it promises a service.
  mongo::ServerInfo server;
  // The same product, and the in-memory server told apart from any other.
  Product product = Product::kUnknown;
  // FerretDB's own version ("v1.24.2"); else the MongoDB version the server reports.
  std::string version;
  // Whether a string value with a NUL character in it was stored and read back unchanged.
  bool keeps_nul_in_strings = true;
  // Whether a string beyond U+FFFF was found greater than U+FFFF: code point order.
  bool orders_strings_by_code_point = true;

  // Whether the server shows `difference`.
  [[nodiscard]] bool Has(Difference difference) const;

  // "FerretDB v1.24.2", "MongoDB 7.0.4", "the in-memory server (as MongoDB 4.0.0)", ...
  [[nodiscard]] std::string Name() const;
};

// The identity of a server that the client library describes as `server` and, when that does
// not tell the product, whose serverStatus (an empty document when not asked) says more; the
// results of the probes (keeps_nul_in_strings, orders_strings_by_code_point) are left true.
[[nodiscard]] ServerIdentity IdentityOf(const mongo::ServerInfo& server,
                                        bson::DocumentView server_status);

// IdentityOf the server whose reply to buildInfo is `build_info`.
[[nodiscard]] ServerIdentity IdentityFromReplies(bson::DocumentView build_info,
                                                 bson::DocumentView server_status);

// Asks the server at `uri` what it is: what the client library asks (mongo::Client::Server),
// serverStatus when that does not tell, and the probes of its strings (each writes one document to
// a scratch database, reads it back, and drops the database). Bounded by `ctx` and the URI's own
// options.
[[nodiscard]] berrors::Result<ServerIdentity> Identify(const bctx::Context& ctx,
                                                       std::string_view uri);

}  // namespace tagstore::mongotest

#endif  // API_PKG_TESTING_MONGOTEST_IDENTITY_H_
