/*
 * Tells a server's product from which fields its buildInfo reply has, and puts the result into
 * words.
 */
#include "api/pkg/mongo/server.h"

#include <utility>

namespace tagstore::mongo {

std::string ServerInfo::Name() const {
  switch (product) {
    case ServerProduct::kMongoDB:
      return "MongoDB " + version;
    case ServerProduct::kFerretDB:
      return "FerretDB " + version;
    case ServerProduct::kOther:
      break;
  }
  return "an unknown server (as MongoDB " + mongodb_version + ")";
}

ServerInfo ServerInfo::FromBuildInfo(bson::DocumentView build_info, std::int32_t max_wire_version) {
  ServerInfo info;
  // A reply with none of the fields read here ends up named "an unknown server (as MongoDB ?)".
  info.mongodb_version = build_info.StringAt("version").value_or("?");
  info.version = info.mongodb_version;
  info.max_wire_version = max_wire_version;
  // Tested before gitVersion, so a reply with both counts as FerretDB and AtomicFilteredUpdate
  // stays false.
  if (auto ferretdb = build_info.StringAt("ferretdbVersion")) {
    info.product = ServerProduct::kFerretDB;
    info.version = std::move(*ferretdb);
  } else if (build_info.StringAt("gitVersion")) {
    info.product = ServerProduct::kMongoDB;
  }
  return info;
}

}  // namespace tagstore::mongo
