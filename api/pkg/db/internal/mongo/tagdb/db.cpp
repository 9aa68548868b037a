#include "api/pkg/db/internal/mongo/tagdb/db.h"

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/pkg/butil/blogfields/object.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/mongo/bson/codec.h"

namespace tagstore::tagdb {
namespace {

// The most organizations that the report of duplicate names logs one by one.
constexpr std::int64_t kReportedOrganizations = 100;

// What a walk of the tags in (organization, folded name) order found of names that more than
// one tag of an organization holds.
struct DuplicateNames {
  std::int64_t names = 0;          // (organization, folded name) pairs held more than once
  std::int64_t tags = 0;           // the tags that hold them
  std::int64_t organizations = 0;  // the organizations they are in
  std::int64_t unfolded = 0;       // of those tags, the ones stored without a folded name
};

// The organization and folded name of a stored tag; no folded name (a tag stored before the
// key existed) counts as null, as the unique index counts it.
struct NameKey {
  bson::ObjectID organizationRef;
  std::optional<std::string> nameFold;

  friend bool operator==(const NameKey&, const NameKey&) = default;
};

NameKey KeyOf(bson::DocumentView doc) {
  NameKey key;
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc.get(), "organizationRef") && BSON_ITER_HOLDS_OID(&it)) {
    key.organizationRef = bson::FromOid(*bson_iter_oid(&it));
  }
  const std::string fold(model::kNameFoldKey);
  if (bson_iter_init_find(&it, doc.get(), fold.c_str()) && BSON_ITER_HOLDS_UTF8(&it)) {
    std::uint32_t len = 0;
    const char* text = bson_iter_utf8(&it, &len);
    key.nameFold.emplace(text, len);
  }
  return key;
}

// Walks every tag in (organization, folded name) order, served by the name index of
// SearchIndexes, and counts the names held more than once; logs one entry per organization
// concerned (up to kReportedOrganizations) with its identifier and its counts only: the names
// are the organization's data, and an operator finds them from the organization.
berrors::Result<DuplicateNames> FindDuplicateNames(const bctx::Context& ctx,
                                                   const repository::Repository& repo,
                                                   const blog::Logger& log) {
  auto walk = repository::Query();
  walk.Comparison(repository::OrgField(), builder::kGte, bson::NilObjectID)
      .Sort(repository::OrgField(), true)
      .Sort(repository::Field(std::string(model::kNameFoldKey)), true)
      .Sort(repository::IDField(), true);
  DuplicateNames found;
  std::optional<NameKey> last;
  std::int64_t run = 0;  // tags of the current name so far
  bool runUnfolded = false;
  std::int64_t orgNames = 0;
  std::int64_t orgTags = 0;
  const auto endName = [&] {
    if (run > 1) {
      ++found.names;
      found.tags += run;
      if (runUnfolded) found.unfolded += run;
      ++orgNames;
      orgTags += run;
    }
    run = 0;
  };
  const auto endOrganization = [&] {
    if (orgNames == 0 || !last) return;
    ++found.organizations;
    if (found.organizations <= kReportedOrganizations) {
      log.Error("Names held by more than one tag of an organization",
                {blogfields::ObjRef("organization_ref", last->organizationRef),
                 blog::Int("names", orgNames), blog::Int("tags", orgTags)});
    }
    orgNames = 0;
    orgTags = 0;
  };
  berrors::Error err = repo.FindManyByFilter(ctx, walk, [&](const mongo::Cursor& cursor) {
    NameKey key = KeyOf(cursor.Current());
    if (!last || !(key == *last)) {
      endName();
      if (last && key.organizationRef != last->organizationRef) endOrganization();
      runUnfolded = !key.nameFold.has_value();
      last = std::move(key);
    }
    ++run;
    return berrors::Error();
  });
  if (berrors::Is(err, berrors::ErrNoData)) err = {};
  if (err) return {found, err};
  endName();
  endOrganization();
  return {found, {}};
}

// The failure of a unique index over the duplicates `found`: what to do, with the counts.
berrors::Error DuplicateNamesError(const DuplicateNames& found) {
  std::string text = "unique names: " + std::to_string(found.names) +
                     " name(s) are each held by more than one tag of an organization (" +
                     std::to_string(found.tags) + " tags in " +
                     std::to_string(found.organizations) +
                     " organization(s), listed in the log); rename or remove them first";
  if (found.unfolded > 0) {
    text += "; " + std::to_string(found.unfolded) +
            " of these tags were stored without a folded name by an earlier version, and " +
            "count as one name until it is set";
  }
  return berrors::DataConflict(text);
}

}  // namespace

repository::Definition UniqueNameIndex() {
  repository::Definition def;
  def.Keys = {{"organizationRef", 1, ""}, {std::string(model::kNameFoldKey), 1, ""}};
  def.Unique = true;
  return def;
}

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
                               const policy::DB& policyDB, const mongo::Database& db,
                               const Options& options) {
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

  // The error of a write onto a taken name; none without the rule.
  berrors::Error nameTaken;
  if (options.UniqueNames) {
    if (berrors::Error index_err = repo.CreateIndex(ctx, UniqueNameIndex())) {
      // A server refuses a unique index over duplicates with a code of its own; the walk
      // tells whether that was the reason.
      if (auth::IsOutage(index_err)) return {{}, index_err};
      auto [found, walk_err] = FindDuplicateNames(ctx, repo, log);
      if (!walk_err && found.names > 0) index_err = DuplicateNamesError(found);
      log.Error("Failed to create the unique name index", {blog::Err(index_err)});
      return {{}, index_err};
    }
    nameTaken = berrors::Error::Wrap(berrors::ErrNameTaken,
                                     "another tag of the organization has this name");
  }
  // Conditional writes rest on the server's update applying its filter and its change as one
  // step; on a server that does not promise it they are refused, unless the service accepts
  // the risk.
  berrors::Error conditionalRefused;
  if (!options.AllowNonAtomicConditionalWrites) {
    auto [server, server_err] = db.Server(ctx);
    if (server_err) {
      log.Error("Failed to ask the server what it is", {blog::Err(server_err)});
      return {{}, server_err};
    }
    if (!server.AtomicFilteredUpdate()) {
      conditionalRefused = berrors::NotImplemented(
          "conditional writes on " + server.Name() +
          ", which does not apply an update's filter and its change as one step (two writers "
          "of one version could both succeed, and one change would be lost); "
          "tagdb::Options::AllowNonAtomicConditionalWrites accepts that risk");
      log.Warn("Conditional writes are refused on this server",
               {blog::String("server", server.Name())});
    }
  }
  auth::ProtectedDBImp<model::Tag> tagsPart(protectedPart, std::move(nameTaken),
                                            conditionalRefused);

  auto archivablePart = auth::NewArchivableDB<model::Tag>(
      tagsPart.DBImp, logger.Named("archivable"), tagsPart.Enforcer, [] { return model::Tag(); },
      [](model::Tag& tag) -> model::Archivable& {
        return static_cast<model::ArchivableBase&>(tag);
      },
      conditionalRefused);
  return {TagsDB(std::move(tagsPart), std::move(archivablePart)), {}};
}

}  // namespace tagstore::tagdb
