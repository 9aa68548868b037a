/*
 * Supports access checks around reads and writes of stored objects. ObjectRead decodes an object's
 * references, and decideStored turns the enforcer's answer about such references into an error
 * that is empty when access is allowed. The filters tie a query to what was read: checkedFilter to
 * the identifier and references, unchangedFilter to the object's other fields as well.
 * InspectRefChanges works on the patch alone, reporting the new references it would set or
 * refusing it before anything is read.
 */
#include "api/pkg/auth/helper.h"

#include <bson/bson.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "api/pkg/mongo/bson/codec.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/errors.h"

namespace tagstore::auth {
namespace {

// The check's view of a stored object: what a projected permission listing reads.
struct StoredRefs {
  bson::ObjectID ID;
  bson::ObjectID PermissionRef;
  bson::ObjectID OrganizationRef;

  // The static local is built on the first call and shared afterwards; C++ makes that
  // initialization safe across threads.
  static const bson::Schema<StoredRefs>& BsonSchema() {
    static const auto schema = bson::Schema<StoredRefs>()
                                   .Field("_id", &StoredRefs::ID)
                                   .Field("permissionRef", &StoredRefs::PermissionRef)
                                   .Field("organizationRef", &StoredRefs::OrganizationRef);
    return schema;
  }
};

constexpr std::string_view kPermissionRef = "permissionRef";
constexpr std::string_view kOrganizationRef = "organizationRef";
constexpr std::string_view kID = "_id";

// Whether `path` is `key` or lies below it.
bool Touches(std::string_view path, std::string_view key) {
  // The dot test keeps longer names apart: "permissionRef.x" touches "permissionRef", while
  // "permissionRefs" does not. The size comparison comes first so that path[key.size()] stays in
  // range.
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

// Groups an expired or canceled context with an unreachable database, so a caller can tell these
// from other errors. berrors::Is does the matching, rather than a comparison of the errors
// themselves.
bool IsOutage(const berrors::Error& err) {
  return berrors::Is(err, bctx::DeadlineExceeded) || berrors::Is(err, bctx::Canceled) ||
         berrors::Is(err, mongo::ErrUnavailable) || berrors::Is(err, mongo::ErrClientDisconnected);
}

// Matches the object only while it still carries the references that were checked. If either one
// changes between the check and the query, the filter finds nothing, and the earlier decision is
// not applied to an object under another policy or organization.
builderimp::QueryImp checkedFilter(const model::PermissionBound& checked) {
  auto query = repository::IDFilter(checked.ID);
  query.FilterByField(repository::Field(kPermissionRef), checked.PermissionRef)
      .FilterByField(repository::OrgField(), checked.OrganizationRef);
  return query;
}

// The references are decoded first, and only their failure fails the call, leaving refs_ as it
// was. A failure to decode the full record is kept in recordErr_ instead, so the references stay
// available for a permission check even when the record does not decode.
berrors::Error ObjectRead::UnmarshalBSON(bson::DocumentView doc) {
  StoredRefs refs;
  if (berrors::Error err = bson::Unmarshal(doc, refs)) return err;
  refs_ = model::PermissionBound();
  refs_.ID = refs.ID;
  refs_.PermissionRef = refs.PermissionRef;
  refs_.OrganizationRef = refs.OrganizationRef;
  recordErr_ = record_.UnmarshalBSON(doc);
  if (keepDocument_) {
    document_ = bson::Document::CopyOf(doc);
    version_ = storable::Version::Of(doc);
  }
  return {};
}

// An absent ifMatch means no precondition and passes. One that is present but unset is an error,
// so it is not mistaken for an unconditional request.
berrors::Error checkPrecondition(const std::optional<storable::Version>& ifMatch) {
  if (ifMatch && !ifMatch->IsSet()) {
    return berrors::InvalidArgument(
        "the precondition names no version; pass the Version of a read of the object");
  }
  return {};
}

berrors::Error changedSince(std::string_view collection, const bson::ObjectID& objectRef,
                            const storable::Version& ifMatch) {
  // Wrapping ErrPreconditionFailed keeps the kind of failure recognizable beside the detailed
  // message.
  return berrors::Error::Wrap(berrors::ErrPreconditionFailed,
                              "object of type '" + std::string(collection) + "' with ID '" +
                                  objectRef.Hex() + "' changed since version " + ifMatch.Hex() +
                                  " was read");
}

// Builds an optimistic check from the document kept by the read: its fields must still have the
// values read, and those of `keys` it lacked must still be absent. With name "a" stored and keys
// {name, color}, the filter asks for name "a" and for color not to exist, on top of the
// checkedFilter conditions.
builderimp::QueryImp unchangedFilter(const ObjectRead& read, const std::vector<std::string>& keys) {
  bson::Document rest;
  std::vector<std::string_view> present;
  bson_iter_t it;
  if (bson_iter_init(&it, read.Document().get())) {
    while (bson_iter_next(&it)) {
      const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
      // Recorded before the skips below, so a field left out of the comparison is still known to
      // exist and gets no $exists: false condition.
      present.push_back(key);
      if (key == kID || key == kPermissionRef || key == kOrganizationRef) continue;
      // In a filter, a leading '$' reads as an operator and a dot as a path into a subdocument, so
      // such names cannot be compared as plain fields.
      if (key.starts_with('$') || key.find('.') != std::string_view::npos) continue;
      bson::CheckWritten(bson_append_iter(rest.get(), nullptr, 0, &it), "unchanged filter");
    }
  }
  for (const std::string& key : keys) {
    if (std::find(present.begin(), present.end(), key) != present.end()) continue;
    bson::CheckWritten(bson_append_document(rest.get(), key.data(), static_cast<int>(key.size()),
                                            bson::MakeDocument({{"$exists", false}}).get()),
                       "unchanged filter");
  }
  auto query = checkedFilter(read.Refs());
  if (!rest.empty()) query.AndDocument(std::move(rest));
  return query;
}

bool SameContent(bson::DocumentView stored, bson::DocumentView sent) {
  bson::Document a;
  bson::Document b;
  // The timestamps of the attempt that stored the object, and of this one, may differ.
  bson_copy_to_excluding_noinit(stored.get(), a.get(), "createdAt", "updatedAt", nullptr);
  // The exclusion covers top-level fields only, and the null ends the argument list. bson_equal
  // then compares the encoded bytes, so field order and number types count: {x: 1, y: 2} differs
  // from {y: 2, x: 1}.
  bson_copy_to_excluding_noinit(sent.get(), b.get(), "createdAt", "updatedAt", nullptr);
  return bson_equal(a.get(), b.get());
}

namespace internal {

void logCheckFailure(const blog::Logger& log, const berrors::Error& err,
                     const bson::ObjectID& accountRef, const bson::ObjectID& objectRef,
                     const model::Action& action) {
  log.Warn("Error occured while checking access rights",
           {blog::Err(err), blogfields::ObjRef("account_ref", accountRef),
            blogfields::ObjRef("object_ref", objectRef), blog::String("action", action)});
}

berrors::Error decideStored(const bctx::Context& ctx, const blog::Logger& log,
                            const Enforcer& enforcer, const model::Action& action,
                            const bson::ObjectID& accountRef, const bson::ObjectID& objectRef,
                            const model::PermissionBound* record) {
  // Without a record there are no references to decide on, so access is denied without asking the
  // enforcer.
  if (record == nullptr) {
    log.Debug("Access denied", {blogfields::ObjRef("account_ref", accountRef),
                                blogfields::ObjRef("object_ref", objectRef)});
    return berrors::AccessDenied("not set", action, objectRef);
  }
  auto [allowed, err] = enforcer.Enforce(ctx, record->GetPermissionRef(), accountRef,
                                         record->GetOrganizationRef(), objectRef, action);
  if (err) {
    log.Warn("Failed to enforce permission",
             {blog::Err(err), blogfields::ObjRef("account_ref", accountRef),
              blogfields::ObjRef("object_ref", objectRef), blog::String("action", action)});
    // Passed on unchanged, so a caller can tell a decision that could not be made from a denial.
    return err;
  }
  if (allowed) return {};
  log.Info("Permission denied",
           {blogfields::ObjRef("account_ref", accountRef),
            blogfields::ObjRef("object_ref", objectRef), blog::String("action", action)});
  return berrors::AccessDenied(record->Collection(), action, objectRef);
}

}  // namespace internal

// Setting permissionRef to an identifier by $set returns that identifier in the changes; $unset of
// permissionRef is refused. A patch that touches no guarded path returns empty changes.
berrors::Result<RefChanges> InspectRefChanges(const builder::Patch& patch) {
  // A refused argument is missing from the update, so it would escape the checks below; an
  // update the server would not take is refused here, before the permission check's read.
  auto [update, refused] = repository::UpdateDocument(patch);
  if (refused) return {{}, refused};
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
      // $rename names its destination in the value, so checking the path alone would miss {"name":
      // "organizationRef"}, which overwrites a reference.
      if (op == "$rename" && BSON_ITER_HOLDS_UTF8(&path_it)) {
        std::uint32_t len = 0;
        const char* target = bson_iter_utf8(&path_it, &len);
        if (TouchesGuarded(std::string_view(target, len))) {
          return {{}, Refused(op, std::string_view(target, len))};
        }
      }
      if (!TouchesGuarded(path)) continue;
      // Only the two whole reference fields qualify: _id and paths such as "permissionRef.x" are
      // refused even under $set, and so is a value that is not an ObjectID.
      const bool settable = op == "$set" && (path == kPermissionRef || path == kOrganizationRef);
      if (!settable || !BSON_ITER_HOLDS_OID(&path_it)) return {{}, Refused(op, path)};
      (path == kPermissionRef ? changes.permissionRef : changes.organizationRef) =
          bson::FromOid(*bson_iter_oid(&path_it));
    }
  }
  return {changes, {}};
}

}  // namespace tagstore::auth
