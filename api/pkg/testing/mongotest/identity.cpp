/*
 * Works out which server answers at a URI and in which known ways it differs from MongoDB.
 * Identify connects, takes the client library's description, asks for serverStatus only when that
 * leaves the product open, and then runs two probes that write to scratch databases. IdentityOf
 * turns the replies into a ServerIdentity without any network access, and the probe results are
 * filled in after it. Has then answers from the product for some differences and from the probe
 * results for the others.
 */
#include "api/pkg/testing/mongotest/identity.h"

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/pkg/mongo/bson/objectid.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/mongo/errors.h"
#include "api/pkg/mongo/testing/commands.h"

namespace tagstore::mongotest {
namespace {

// Whether the failure of a call says nothing about the server's answer: it was not reached,
// or the call's context ended first.
bool NotAnswered(const berrors::Error& err) {
  // The probes use this to tell an error that is itself an answer, such as a refused write, from
  // one that leaves the question open.
  return berrors::Is(err, mongo::ErrUnavailable) ||
         berrors::Is(err, mongo::ErrClientDisconnected) ||
         berrors::Is(err, bctx::DeadlineExceeded) || berrors::Is(err, bctx::Canceled);
}

// Writes a string with a NUL in it to a scratch database and reads it back; the database is
// dropped afterwards. A server that refuses the write, or changes the string, does not keep it.
berrors::Result<bool> KeepsNulInStrings(const bctx::Context& ctx, const mongo::Client& client) {
  // The explicit length of 3 is needed: built from the literal alone, the string would end at the
  // NUL and hold just "a".
  const std::string nul("a\0b", 3);
  // A new identifier in the name keeps probes that run at the same time on one server out of each
  // other's database.
  const mongo::Database db = client.Database("mongotest_probe_" + bson::ObjectID::New().Hex());
  const mongo::Collection coll = db.Collection("strings");
  const bson::Document filter = bson::MakeDocument({{"_id", 1}});
  bool kept = false;
  berrors::Error err = coll.InsertOne(ctx, bson::MakeDocument({{"_id", 1}, {"s", nul}}));
  if (!err) {
    bson::Document read;
    err = coll.FindOne(ctx, filter, read);
    // Comparing the whole string also catches a server that accepts the write but cuts the value
    // at the NUL or replaces it.
    kept = !err && read.StringAt("s") == nul;
  }
  [[maybe_unused]] const berrors::Error drop_err = db.Drop(ctx);
  // A refusal falls through and is reported as false with no error, because it settles the
  // question; only a missing answer is passed on.
  if (err && NotAnswered(err)) return {false, err};
  return {kept, {}};
}

// Writes a string beyond U+FFFF to a scratch database and asks for it as greater than
// U+FFFF; the database is dropped afterwards. In code point order it is greater; compared by
// UTF-16 code units it is a surrogate pair, below U+FFFF, and the query finds nothing.
berrors::Result<bool> OrdersStringsByCodePoint(const bctx::Context& ctx,
                                               const mongo::Client& client) {
  const mongo::Database db = client.Database("mongotest_probe_" + bson::ObjectID::New().Hex());
  const mongo::Collection coll = db.Collection("order");
  bool by_code_point = false;
  // U+10000 is the lowest code point beyond U+FFFF. In UTF-16 it is D800 DC00, and D800 is below
  // FFFF; in UTF-8 it starts with F0, above the EF that starts U+FFFF. The two orders therefore
  // disagree on this pair.
  berrors::Error err = coll.InsertOne(ctx, bson::MakeDocument({{"_id", 1}, {"s", "\U00010000"}}));
  if (!err) {
    bson::Document read;
    // The _id is matched as well, so the outcome depends on the comparison of this one string.
    err = coll.FindOne(
        ctx, bson::MakeDocument({{"_id", 1}, {"s", bson::MakeDocument({{"$gt", "\uFFFF"}})}}),
        read);
    by_code_point = !err;
    // Finding nothing is the answer of a server that compares by UTF-16 units, so it stops being
    // an error and by_code_point stays false.
    if (berrors::Is(err, mongo::ErrNoDocuments)) err = {};
  }
  [[maybe_unused]] const berrors::Error drop_err = db.Drop(ctx);
  if (err && NotAnswered(err)) return {false, err};
  return {by_code_point, {}};
}

}  // namespace

// The switch has no default, which lets compilers warn when a new enumerator lacks its text; the
// last return covers values outside the enumeration.
std::string_view Describe(Difference difference) {
  switch (difference) {
    case Difference::kNoDuplicateKeyOnUpdate:
      return "an update that breaks a unique index fails with an internal storage error, not "
             "with a duplicate key error (11000)";
    case Difference::kNoTTLIndex:
      return "the index option expireAfterSeconds (TTL) is not implemented";
    case Difference::kNoIndexTypes:
      return "index key values are only 1 and -1, no index types such as \"hashed\"";
    case Difference::kLosesConcurrentUpdates:
      return "acknowledged concurrent updates of one document may be lost (a plain client "
             "shows the same)";
    case Difference::kNoNulInStrings:
      return "a string value that holds a NUL character is refused or changed";
    case Difference::kStringsInUTF16Order:
      return "strings are compared by UTF-16 code units, not by code points: a character beyond "
             "U+FFFF sorts before U+E000-U+FFFF";
  }
  return "an unknown difference";
}

// The first four differences follow from the product alone. The last two rest on the probe fields,
// which start as true, so an identity that was never probed shows neither of them.
bool ServerIdentity::Has(Difference difference) const {
  switch (difference) {
    case Difference::kNoDuplicateKeyOnUpdate:
    case Difference::kNoTTLIndex:
    case Difference::kNoIndexTypes:
    case Difference::kLosesConcurrentUpdates:
      return product == Product::kFerretDB;
    case Difference::kNoNulInStrings:
      return !keeps_nul_in_strings;
    case Difference::kStringsInUTF16Order:
      return !orders_strings_by_code_point;
  }
  return false;
}

// For the in-memory and unknown servers the version is the MongoDB version they report, hence the
// "as MongoDB" wording.
std::string ServerIdentity::Name() const {
  switch (product) {
    case Product::kMongoDB:
      return "MongoDB " + version;
    case Product::kFerretDB:
      return "FerretDB " + version;
    case Product::kMemory:
      return "the in-memory server (as MongoDB " + version + ")";
    case Product::kUnknown:
      break;
  }
  return "an unknown server (as MongoDB " + version + ")";
}

ServerIdentity IdentityOf(const mongo::ServerInfo& server, bson::DocumentView server_status) {
  ServerIdentity identity;
  identity.server = server;
  identity.version = server.version;
  switch (server.product) {
    case mongo::ServerProduct::kMongoDB:
      identity.product = Product::kMongoDB;
      break;
    case mongo::ServerProduct::kFerretDB:
      identity.product = Product::kFerretDB;
      break;
    case mongo::ServerProduct::kOther:
      // Another process name, or an empty status document, leaves the product at its initial
      // kUnknown.
      if (server_status.StringAt("process") == "java") identity.product = Product::kMemory;
      break;
  }
  return identity;
}

ServerIdentity IdentityFromReplies(bson::DocumentView build_info,
                                   bson::DocumentView server_status) {
  return IdentityOf(mongo::ServerInfo::FromBuildInfo(build_info, 0), server_status);
}

// A failed connection or server query leaves the probes out. Once the server is described, both
// probes run even if the first fails, so a result with an error may still carry a filled identity;
// callers must look at err first.
berrors::Result<ServerIdentity> Identify(const bctx::Context& ctx, std::string_view uri) {
  auto connected = mongo::Client::Connect(ctx, uri);
  if (connected.err) return {{}, connected.err};
  mongo::Client& client = connected.value;
  const auto ask = [&](const char* command) {
    return mongotesting::Commands::Run(ctx, client, "admin", bson::MakeDocument({{command, 1}}));
  };
  berrors::Result<ServerIdentity> result;
  auto [server, server_err] = client.Server(ctx);
  if (server_err) {
    result.err = berrors::Error::Wrap(server_err, "mongotest: buildInfo");
  } else {
    bson::Document server_status;
    if (server.product == mongo::ServerProduct::kOther) {
      // Only the process name tells the in-memory server; a server that refuses the command
      // is not it.
      auto [status, status_err] = ask("serverStatus");
      if (!status_err) server_status = std::move(status);
    }
    result.value = IdentityOf(server, server_status);
    auto [kept, probe_err] = KeepsNulInStrings(ctx, client);
    result.value.keeps_nul_in_strings = kept;
    if (probe_err) result.err = berrors::Error::Wrap(probe_err, "mongotest: probing strings");
    auto [by_code_point, order_err] = OrdersStringsByCodePoint(ctx, client);
    result.value.orders_strings_by_code_point = by_code_point;
    // The first probe's error takes precedence; this one is reported only when there was none
    // before.
    if (order_err && !result.err) {
      result.err = berrors::Error::Wrap(order_err, "mongotest: probing the order of strings");
    }
  }
  // The background context lets the client disconnect even when ctx has already ended. Its error
  // is dropped because the result is settled by then.
  [[maybe_unused]] const berrors::Error disconnect_err = client.Disconnect(bctx::Background());
  return result;
}

}  // namespace tagstore::mongotest
