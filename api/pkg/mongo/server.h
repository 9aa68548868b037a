// ServerInfo: what a server is, as it says of itself, and what a store may rely on it for.
#ifndef API_PKG_MONGO_SERVER_H_
#define API_PKG_MONGO_SERVER_H_

#include <cstdint>
#include <string>

#include "api/pkg/mongo/bson/document.h"

namespace tagstore::mongo {

// The servers that the library tells apart.
enum class ServerProduct {
  kMongoDB,   // mongod or mongos: buildInfo has a "gitVersion"
  kFerretDB,  // buildInfo has a "ferretdbVersion"
  kOther,     // any other server of the wire protocol
};

// A server as it describes itself: its buildInfo, and the hello of a connection's handshake.
// A cheap value; Client::Server asks once per client and keeps it.
struct ServerInfo {
  ServerProduct product = ServerProduct::kOther;
  // The product's own version: "7.0.4" for MongoDB, "v1.24.2" for FerretDB; for another
  // server, the MongoDB version it reports.
  std::string version;
  // The MongoDB version the server reports itself compatible with (buildInfo's "version").
  std::string mongodb_version;
  // The highest wire protocol version it speaks (its hello's "maxWireVersion").
  std::int32_t max_wire_version = 0;

  // Whether the server applies an update's filter and its change as one step, so that a
  // write conditioned on the state a caller read (a filter on that state) matches nothing
  // once another writer has changed it, and no acknowledged change is lost. MongoDB does
  // (a single-document write is atomic). FerretDB does not: it reads the matching document
  // and then writes it by identifier, so two writers filtered on the same state can both
  // succeed and one change is lost. A server the library does not know is not promised it.
  [[nodiscard]] bool AtomicFilteredUpdate() const noexcept {
    return product == ServerProduct::kMongoDB;
  }

  // "MongoDB 7.0.4", "FerretDB v1.24.2", "an unknown server (as MongoDB 4.0.0)".
  [[nodiscard]] std::string Name() const;

  // The server that a reply to buildInfo describes, with the wire version of its hello.
  [[nodiscard]] static ServerInfo FromBuildInfo(bson::DocumentView build_info,
                                                std::int32_t max_wire_version);
};

}  // namespace tagstore::mongo

#endif  // API_PKG_MONGO_SERVER_H_
