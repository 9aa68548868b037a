#include "api/pkg/db/internal/mongo/tagdb/db.h"

#include "api/pkg/db/repository/index/index.h"

namespace tagdb {

berrors::Result<TagsDB> Create(const bctx::Context& ctx, const blog::Logger& logger,
                               std::shared_ptr<const auth::Enforcer> enforcer,
                               const policy::DB& policyDB, const mongo::Database& db) {
  auto [protectedPart, err] =
      auth::CreateDBImp<model::Tag>(ctx, logger, policyDB, std::move(enforcer), "tags", db);
  if (err) return {{}, err};

  repository::Definition index;
  index.Keys.push_back({"organizationRef", 1, ""});
  if (berrors::Error index_err = protectedPart.DBImp->Repository->CreateIndex(index)) {
    protectedPart.DBImp->Logger.Error("Failed to create organization index",
                                      {blog::Err(index_err)});
    return {{}, index_err};
  }

  auto archivablePart = auth::NewArchivableDB<model::Tag>(
      protectedPart.DBImp, logger.Named("archivable"), protectedPart.Enforcer,
      [] { return model::Tag(); },
      [](model::Tag& tag) -> model::Archivable& {
        return static_cast<model::ArchivableBase&>(tag);
      });
  return {TagsDB(std::move(protectedPart), std::move(archivablePart)), {}};
}

}  // namespace tagdb
