// DB: the contract of the policy store, which keeps policy descriptions.
#ifndef API_PKG_DB_POLICY_POLICY_H_
#define API_PKG_DB_POLICY_POLICY_H_

#include <span>
#include <string_view>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/db/template/interface.h"
#include "api/pkg/model/auth.h"
#include "api/pkg/mongo/bson/objectid.h"

namespace tagstore::policy {

// The generic store operations for PolicyDescription, plus the policy store's own. The
// library calls only GetBuiltInPolicy, once per protected store while the store is created.
class DB : public dbtemplate::DB<model::PolicyDescription> {
 public:
  [[nodiscard]] virtual berrors::Result<std::vector<model::PolicyDescription>> All(
      const bctx::Context& ctx, const bson::ObjectID& organizationRef) const = 0;

  // Fills `policy` with the built-in policy of `resourceType` (a collection name). Its
  // identifier becomes the permission reference that a protected store stamps on new objects.
  [[nodiscard]] virtual berrors::Error GetBuiltInPolicy(const bctx::Context& ctx,
                                                        std::string_view resourceType,
                                                        model::PolicyDescription& policy) const = 0;

  [[nodiscard]] virtual berrors::Result<std::vector<model::PolicyDescription>> Policies(
      const bctx::Context& ctx, std::span<const bson::ObjectID> refs) const = 0;
};

}  // namespace tagstore::policy

#endif  // API_PKG_DB_POLICY_POLICY_H_
