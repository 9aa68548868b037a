/*
 * Reads the tags of one organization, passing the caller's limit and offset on unchanged to the
 * shared object reader.
 */
#include "api/pkg/butil/db/array.h"
#include "api/pkg/db/internal/mongo/tagdb/db.h"
#include "api/pkg/db/repository/builders.h"

namespace tagstore::tagdb {

berrors::Result<std::vector<model::Tag>> TagsDB::All(const bctx::Context& ctx,
                                                     const bson::ObjectID& organizationRef,
                                                     std::optional<std::int64_t> limit,
                                                     std::optional<std::int64_t> offset) const {
  // Has to come first, because the read below dereferences DBImp.
  if (berrors::Error unmade = ProtectedDBImp::notMade("All")) return {{}, unmade};
  auto filter = repository::OrgFilter(organizationRef);
  auto [tags, err] = butil::db::GetObjects<model::Tag>(ctx, DBImp->Logger, filter, limit, offset,
                                                       std::nullopt, *DBImp->Repository);
  // Finding nothing is a success here: ErrNoData becomes an empty list with no error.
  if (berrors::Is(err, berrors::ErrNoData)) return {{}, {}};
  return {std::move(tags), err};
}

}  // namespace tagstore::tagdb
