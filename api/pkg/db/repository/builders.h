// Entry points of the builders: new queries, patches and field paths, and the fields and
// filters every store uses.
//
// They return the concrete builders by value, so calls chain on a temporary:
//
//   auto query = repository::Query().Filter(repository::IDField(), id).Limit(3);
#ifndef API_PKG_DB_REPOSITORY_BUILDERS_H_
#define API_PKG_DB_REPOSITORY_BUILDERS_H_

#include <string_view>

#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/field.h"
#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/patch.h"
#include "api/pkg/db/internal/mongo/repositoryimp/builderimp/query.h"
#include "api/pkg/mongo/bson/objectid.h"

namespace tagstore::repository {

// A new, empty query.
[[nodiscard]] builderimp::QueryImp Query();

// A new, empty patch.
[[nodiscard]] builderimp::patchBuilder Patch();

// The field path of the single segment `baseName`.
[[nodiscard]] builderimp::FieldImp Field(std::string_view baseName);

// "_id"
[[nodiscard]] builderimp::FieldImp IDField();

// "organizationRef"
[[nodiscard]] builderimp::FieldImp OrgField();

// "isArchived"
[[nodiscard]] builderimp::FieldImp IsArchivedField();

// A query whose filter is the single element "_id" = ref.
[[nodiscard]] builderimp::QueryImp IDFilter(const bson::ObjectID& ref);

// A query whose filter is the single element "organizationRef" = ref.
[[nodiscard]] builderimp::QueryImp OrgFilter(const bson::ObjectID& ref);

}  // namespace tagstore::repository

#endif  // API_PKG_DB_REPOSITORY_BUILDERS_H_
