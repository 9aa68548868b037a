#include "api/pkg/auth/helper.h"

#include <bson/bson.h>

#include <cstring>
#include <string>
#include <string_view>

namespace auth {
namespace {

constexpr std::string_view kPermissionRef = "permissionRef";
constexpr std::string_view kOrganizationRef = "organizationRef";
constexpr std::string_view kID = "_id";

// Whether `path` is `key` or lies below it.
bool Touches(std::string_view path, std::string_view key) {
  return path == key ||
         (path.size() > key.size() && path.substr(0, key.size()) == key && path[key.size()] == '.');
}

bool TouchesGuarded(std::string_view path) {
  return Touches(path, kPermissionRef) || Touches(path, kOrganizationRef) || Touches(path, kID);
}

berrors::Error Refused(std::string_view op, std::string_view path) {
  return berrors::InvalidArgument("a patch cannot apply " + std::string(op) + " to \"" +
                                  std::string(path) +
                                  "\"; references change only by $set of an identifier");
}

}  // namespace

berrors::Result<RefChanges> InspectRefChanges(const builder::Patch& patch) {
  // A refused argument is missing from the update, so it would escape the checks below.
  if (berrors::Error refused = patch.Err()) return {{}, refused};
  const bson::Document update = patch.Build();
  RefChanges changes;
  bson_iter_t op_it;
  if (!bson_iter_init(&op_it, update.get())) {
    return {{}, berrors::InvalidArgument("malformed patch")};
  }
  while (bson_iter_next(&op_it)) {
    const std::string_view op(bson_iter_key(&op_it), bson_iter_key_len(&op_it));
    // Anything but "operator: {path: value}" would be sent as a replacement of the whole
    // document, which could carry other references past this check: refuse it.
    if (op.empty() || op.front() != '$') {
      return {{},
              berrors::InvalidArgument("a patch holds only update operators, not \"" +
                                       std::string(op) + "\"")};
    }
    bson_iter_t path_it;
    if (!BSON_ITER_HOLDS_DOCUMENT(&op_it) || !bson_iter_recurse(&op_it, &path_it)) {
      return {{},
              berrors::InvalidArgument("the update operator " + std::string(op) +
                                       " of a patch needs a document of paths")};
    }
    while (bson_iter_next(&path_it)) {
      const std::string_view path(bson_iter_key(&path_it), bson_iter_key_len(&path_it));
      if (op == "$rename" && BSON_ITER_HOLDS_UTF8(&path_it)) {
        std::uint32_t len = 0;
        const char* target = bson_iter_utf8(&path_it, &len);
        if (TouchesGuarded(std::string_view(target, len))) {
          return {{}, Refused(op, std::string_view(target, len))};
        }
      }
      if (!TouchesGuarded(path)) continue;
      const bool settable = op == "$set" && (path == kPermissionRef || path == kOrganizationRef);
      if (!settable || !BSON_ITER_HOLDS_OID(&path_it)) return {{}, Refused(op, path)};
      bson::ObjectID::Bytes bytes;
      std::memcpy(bytes.data(), bson_iter_oid(&path_it)->bytes, bson::ObjectID::kSize);
      (path == kPermissionRef ? changes.permissionRef : changes.organizationRef) =
          bson::ObjectID(bytes);
    }
  }
  return {changes, {}};
}

}  // namespace auth
