/*
 * Sets or clears the archived state of one tag. Both public overloads end in the private
 * setArchived, which logs the attempt and leaves the write to the ArchivableDB base. They differ
 * only in the pointer they pass: null, or the address of the caller's tag.
 */
#include "api/pkg/butil/blogfields/object.h"
#include "api/pkg/db/internal/mongo/tagdb/db.h"

namespace tagstore::tagdb {

berrors::Error TagsDB::SetArchived(const bctx::Context& ctx, const bson::ObjectID& accountRef,
                                   const bson::ObjectID& organizationRef,
                                   const bson::ObjectID& objectRef, bool isArchived,
                                   bool /*cascade*/,
                                   const std::optional<storable::Version>& ifMatch) const {
  return setArchived(ctx, accountRef, organizationRef, objectRef, isArchived, ifMatch, nullptr);
}

berrors::Error TagsDB::SetArchived(const bctx::Context& ctx, const bson::ObjectID& accountRef,
                                   const bson::ObjectID& organizationRef,
                                   const bson::ObjectID& objectRef, bool isArchived,
                                   bool /*cascade*/, model::Tag& result,
                                   const std::optional<storable::Version>& ifMatch) const {
  return setArchived(ctx, accountRef, organizationRef, objectRef, isArchived, ifMatch, &result);
}

berrors::Error TagsDB::setArchived(const bctx::Context& ctx, const bson::ObjectID& accountRef,
                                   const bson::ObjectID& organizationRef,
                                   const bson::ObjectID& objectRef, bool isArchived,
                                   const std::optional<storable::Version>& ifMatch,
                                   model::Tag* result) const {
  // Must precede the logging, which already dereferences DBImp.
  if (berrors::Error unmade = ProtectedDBImp::notMade("SetArchived")) return unmade;
  DBImp->Logger.Debug(
      "Attempting to set archived status for tag",
      {blogfields::ObjRef("account_ref", accountRef),
       blogfields::ObjRef("organization_ref", organizationRef),
       blogfields::ObjRef("object_ref", objectRef), blog::Bool("isArchived", isArchived)});
  using Archivable = auth::ArchivableDB<model::Tag>;
  // The base takes its result by reference, so a null pointer has to be sorted out before the
  // dereference below. The Archivable qualifier matters: a plain SetArchived would find the
  // overloads of TagsDB, which take other arguments.
  if (result == nullptr)
    return Archivable::SetArchived(ctx, accountRef, objectRef, isArchived, ifMatch);
  // With ifMatch the write is conditional; Create gives the archivable part the error meant for
  // servers that lack atomic filtered updates.
  return Archivable::SetArchived(ctx, accountRef, objectRef, isArchived, *result, ifMatch);
}

}  // namespace tagstore::tagdb
