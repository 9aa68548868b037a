#include "api/pkg/mongo/server.h"

#include <bson/bson.h>

#include <optional>
#include <utility>

namespace tagstore::mongo {
namespace {

// The string at `key` of `doc`, if there is one.
std::optional<std::string> StringAt(bson::DocumentView doc, const char* key) {
  bson_iter_t it;
  if (doc.get() == nullptr || !bson_iter_init_find(&it, doc.get(), key) ||
      !BSON_ITER_HOLDS_UTF8(&it)) {
    return std::nullopt;
  }
  std::uint32_t length = 0;
  const char* s = bson_iter_utf8(&it, &length);
  return std::string(s, length);
}

}  // namespace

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
  info.mongodb_version = StringAt(build_info, "version").value_or("?");
  info.version = info.mongodb_version;
  info.max_wire_version = max_wire_version;
  if (auto ferretdb = StringAt(build_info, "ferretdbVersion")) {
    info.product = ServerProduct::kFerretDB;
    info.version = std::move(*ferretdb);
  } else if (StringAt(build_info, "gitVersion")) {
    info.product = ServerProduct::kMongoDB;
  }
  return info;
}

}  // namespace tagstore::mongo
