#include "api/pkg/butil/db/auth/protected.h"
#include "api/pkg/db/internal/mongo/tagdb/db.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/model/fold.h"
#include "api/pkg/mongo/bson/value.h"

namespace tagstore::tagdb {
namespace {

using butil::db::auth::PageOrder;

// The search's conditions as a filter: the organization, then each condition given. The
// prefix becomes a range of the folded name, and an exact name pins the folded name too, so
// that both are bounds of the name index rather than conditions read from every tag.
builderimp::QueryImp SearchFilter(const bson::ObjectID& organizationRef, const TagSearch& search) {
  auto filter = repository::OrgFilter(organizationRef);
  const auto folded = repository::Field(model::kNameFoldKey);
  if (search.Name) {
    filter.FilterByField(repository::Field("name"), *search.Name)
        .FilterByField(folded, model::FoldName(*search.Name));
  }
  if (search.NamePrefix && !search.NamePrefix->empty()) {
    const std::string low = model::FoldName(*search.NamePrefix);
    const std::string high = model::PrefixUpperBound(low);
    auto range = repository::Query();
    range.Comparison(folded, builder::kGte, low);
    if (!high.empty()) {
      auto below = repository::Query();
      below.Comparison(folded, builder::kLt, high);
      filter.And({range, below});
    } else {
      filter.And({range});
    }
  }
  if (search.Color) filter.FilterByField(repository::Field("color"), *search.Color);
  return filter;
}

std::optional<PageOrder> OrderOf(const TagSearch& search) {
  const std::string folded(model::kNameFoldKey);
  switch (search.Order) {
    case TagOrder::kByID:
      return PageOrder{};
    case TagOrder::kByNameAscending:
      return PageOrder{folded, false, search.Name.has_value()};
    case TagOrder::kByNameDescending:
      return PageOrder{folded, true, search.Name.has_value()};
    case TagOrder::kByUpdateNewest:
      return PageOrder{"updatedAt", true, false};
  }
  return std::nullopt;
}

}  // namespace

berrors::Result<butil::db::auth::Page<model::Tag>> TagsDB::Search(
    const bctx::Context& ctx, const bson::ObjectID& accountRef,
    const bson::ObjectID& organizationRef, const TagSearch& search, std::int64_t pageSize,
    std::string_view cursor, const butil::db::auth::PageOptions& options) const {
  if (berrors::Error unmade = ProtectedDBImp::notMade("Search")) return {{}, unmade};
  const std::optional<PageOrder> order = OrderOf(search);
  if (!order) {
    return {{},
            berrors::InvalidArgument("unknown search order " +
                                     std::to_string(static_cast<int>(search.Order)))};
  }
  // A text that is not UTF-8 leaves the filter with its error, which the listing refuses.
  const auto filter = SearchFilter(organizationRef, search);
  return butil::db::auth::GetProtectedPageInOrder<model::Tag>(
      ctx, DBImp->Logger, accountRef, organizationRef, auth::ActionRead, filter, *order, pageSize,
      search.IsArchived, cursor, *Enforcer, *DBImp->Repository, options);
}

}  // namespace tagstore::tagdb
