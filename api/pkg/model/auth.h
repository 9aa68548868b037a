// The policy family: what the enforcer and the policy store exchange. Only PolicyDescription
// is storable, and this library stores none of them itself.
#ifndef API_PKG_MODEL_AUTH_H_
#define API_PKG_MODEL_AUTH_H_

#include <optional>
#include <string>
#include <vector>

#include "api/pkg/db/storable/id.h"
#include "api/pkg/model/describable.h"
#include "api/pkg/mongo/bson/codec.h"
#include "api/pkg/mongo/bson/objectid.h"

namespace tagstore::model {

// The name of an action ("read", "create", "update", "delete").
using Action = std::string;
// The name of a policy's effect; no values are fixed here.
using Effect = std::string;

struct ActionEffect {
  model::Action Action;  // "action"
  model::Effect Effect;  // "effect"

  [[nodiscard]] static const bson::Schema<ActionEffect>& BsonSchema();
};

struct Policy {
  bson::ObjectID OrganizationRef;           // "organizationRef"
  bson::ObjectID DescriptionRef;            // "descriptionRef"
  std::optional<bson::ObjectID> ObjectRef;  // "objectRef", left out while unset
  ActionEffect Effect;                      // "effect", a sub-document

  [[nodiscard]] static const bson::Schema<Policy>& BsonSchema();
};

struct RolePolicy : Policy {
  bson::ObjectID RoleDescriptionRef;  // "roleDescriptionRef"

  [[nodiscard]] static const bson::Schema<RolePolicy>& BsonSchema();
};

struct Permission : RolePolicy {
  bson::ObjectID AccountRef;  // "accountRef"

  [[nodiscard]] static const bson::Schema<Permission>& BsonSchema();
};

struct Role {
  bson::ObjectID AccountRef;       // "accountRef"
  bson::ObjectID DescriptionRef;   // "descriptionRef"
  bson::ObjectID OrganizationRef;  // "organizationRef"

  [[nodiscard]] static const bson::Schema<Role>& BsonSchema();
};

// A storable description of a policy, kept in the collection "policies".
class PolicyDescription : public storable::Base, public Describable {
 public:
  std::optional<std::vector<std::string>> ResourceTypes;  // "resourceTypes", omitted while unset
  std::optional<bson::ObjectID> OrganizationRef;          // "organizationRef", omitted while unset

  // "policies".
  [[nodiscard]] std::string Collection() const override;

  [[nodiscard]] berrors::Error MarshalBSON(bson::Document& out) const override;
  [[nodiscard]] berrors::Error UnmarshalBSON(bson::DocumentView doc) override;

  [[nodiscard]] static const bson::Schema<PolicyDescription>& BsonSchema();
};

}  // namespace tagstore::model

#endif  // API_PKG_MODEL_AUTH_H_
