#include "api/pkg/db/internal/mongo/tagdb/db.h"

#include "api/pkg/db/repository/builders.h"

namespace tagstore::tagdb {

std::vector<repository::Definition> SearchIndexes() {
  const auto index = [](std::vector<std::string> fields) {
    repository::Definition def;
    for (std::string& field : fields) def.Keys.push_back({std::move(field), 1, ""});
    return def;
  };
  const std::string fold(model::kNameFoldKey);
  return {index({"organizationRef", fold, "_id"}),
          index({"organizationRef", "permissionRef", fold, "_id"}),
          index({"organizationRef", "updatedAt", "_id"}),
          index({"organizationRef", "permissionRef", "updatedAt", "_id"})};
}

berrors::Result<TagsDB> Create(const bctx::Context& ctx, const blog::Logger& logger,
                               const std::shared_ptr<const auth::Enforcer>& enforcer,
                               const policy::DB& policyDB, const mongo::Database& db) {
  // The protected part has asked for the index on "organizationRef" already (a failure there,
  // logged by it, is returned here unchanged); asking again would cost a round trip and could
  // not fail on its own.
  auto [protectedPart, err] =
      auth::CreateDBImp<model::Tag>(ctx, logger, policyDB, enforcer, "tags", db);
  if (err) return {{}, err};

  const repository::Repository& repo = *protectedPart.DBImp->Repository;
  const blog::Logger& log = protectedPart.DBImp->Logger;
  for (const repository::Definition& index : SearchIndexes()) {
    if (berrors::Error index_err = repo.CreateIndex(ctx, index)) {
      log.Error("Failed to create search index", {blog::Err(index_err)});
      return {{}, index_err};
    }
  }
  // Tags stored before "nameFold" existed lack it, and searches by name miss them until an
  // operator migrates them (Migrate, tagstore-migrate): set-up only asks whether one is left,
  // one read of at most one identifier, so that it costs the same whatever the collection
  // holds. The scope holds every organization as a range (an identifier is never below the
  // nil one), so that the read is bounded by an index rather than the collection.
  auto scope = repository::Query();
  scope.Comparison(repository::OrgField(), builder::kGte, bson::NilObjectID);
  if (auto [left, check_err] = repo.CountMissingDerivedKeys(ctx, scope, 1); check_err) {
    log.Error("Failed to check for tags without the folded name", {blog::Err(check_err)});
    return {{}, check_err};
  } else if (left > 0) {
    log.Warn(
        "Tags stored by an earlier version lack the folded name: searches by name miss "
        "them until they are migrated",
        {blog::String("migration", "tagstore-migrate")});
  }

  auto archivablePart = auth::NewArchivableDB<model::Tag>(
      protectedPart.DBImp, logger.Named("archivable"), protectedPart.Enforcer,
      [] { return model::Tag(); },
      [](model::Tag& tag) -> model::Archivable& {
        return static_cast<model::ArchivableBase&>(tag);
      });
  return {TagsDB(std::move(protectedPart), std::move(archivablePart)), {}};
}

}  // namespace tagstore::tagdb
