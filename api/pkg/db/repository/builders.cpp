/*
 * Thin wrappers over the builderimp factories: the named fields all go through Field, and each
 * filter starts from an empty Query, adds one element and returns the query by value.
 */
#include "api/pkg/db/repository/builders.h"

namespace tagstore::repository {

builderimp::QueryImp Query() { return builderimp::NewQueryImp(); }

builderimp::patchBuilder Patch() { return builderimp::NewPatchImp(); }

builderimp::FieldImp Field(std::string_view baseName) { return builderimp::NewFieldImp(baseName); }

builderimp::FieldImp IDField() { return Field("_id"); }

builderimp::FieldImp OrgField() { return Field("organizationRef"); }

builderimp::FieldImp IsArchivedField() { return Field("isArchived"); }

builderimp::QueryImp IDFilter(const bson::ObjectID& ref) {
  builderimp::QueryImp query = Query();
  // FilterByField writes the bare value, {"_id": ref}, not the {"_id": {"$eq": ref}} that Filter
  // gives.
  query.FilterByField(IDField(), ref);
  return query;
}

builderimp::QueryImp OrgFilter(const bson::ObjectID& ref) {
  builderimp::QueryImp query = Query();
  query.FilterByField(OrgField(), ref);
  return query;
}

}  // namespace tagstore::repository
