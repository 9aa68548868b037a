#include "api/pkg/db/internal/mongo/tagdb/db.h"

namespace tagstore::tagdb {

berrors::Result<TagsDB> Create(const bctx::Context& ctx, const blog::Logger& logger,
                               const std::shared_ptr<const auth::Enforcer>& enforcer,
                               const policy::DB& policyDB, const mongo::Database& db) {
  // The protected part has asked for the index on "organizationRef" already (a failure there,
  // logged by it, is returned here unchanged); asking again would cost a round trip and could
  // not fail on its own.
  auto [protectedPart, err] =
      auth::CreateDBImp<model::Tag>(ctx, logger, policyDB, enforcer, "tags", db);
  if (err) return {{}, err};

  auto archivablePart = auth::NewArchivableDB<model::Tag>(
      protectedPart.DBImp, logger.Named("archivable"), protectedPart.Enforcer,
      [] { return model::Tag(); },
      [](model::Tag& tag) -> model::Archivable& {
        return static_cast<model::ArchivableBase&>(tag);
      });
  return {TagsDB(std::move(protectedPart), std::move(archivablePart)), {}};
}

}  // namespace tagstore::tagdb
