// PermissionBound: the base of every object that access control protects.
#ifndef API_PKG_MODEL_PERMISSION_H_
#define API_PKG_MODEL_PERMISSION_H_

#include <string>

#include "api/pkg/db/storable/id.h"
#include "api/pkg/model/archivable.h"
#include "api/pkg/mongo/bson/codec.h"
#include "api/pkg/mongo/bson/objectid.h"

namespace tagstore::model {

// A storable, archivable object that carries the policy that governs it and the organization
// that owns it.
class PermissionBoundStorable : public virtual storable::Storable, public virtual Archivable {
 public:
  [[nodiscard]] virtual bson::ObjectID GetOrganizationRef() const = 0;
  [[nodiscard]] virtual bson::ObjectID GetPermissionRef() const = 0;
  virtual void SetOrganizationRef(const bson::ObjectID& organizationRef) = 0;
  virtual void SetPermissionRef(const bson::ObjectID& permissionRef) = 0;

 protected:
  PermissionBoundStorable() = default;
  PermissionBoundStorable(const PermissionBoundStorable&) = default;
  PermissionBoundStorable& operator=(const PermissionBoundStorable&) = default;
  PermissionBoundStorable(PermissionBoundStorable&&) = default;
  PermissionBoundStorable& operator=(PermissionBoundStorable&&) = default;
};

// Stored keys, in order: "_id", "createdAt", "updatedAt", "isArchived", "permissionRef",
// "organizationRef".
class PermissionBound : public storable::Base,
                        public ArchivableBase,
                        public virtual PermissionBoundStorable {
 public:
  bson::ObjectID PermissionRef;    // the policy under which the object is guarded
  bson::ObjectID OrganizationRef;  // the organization that owns the object

  [[nodiscard]] bson::ObjectID GetOrganizationRef() const override { return OrganizationRef; }
  [[nodiscard]] bson::ObjectID GetPermissionRef() const override { return PermissionRef; }
  void SetOrganizationRef(const bson::ObjectID& organizationRef) override {
    OrganizationRef = organizationRef;
  }
  void SetPermissionRef(const bson::ObjectID& permissionRef) override {
    PermissionRef = permissionRef;
  }

  [[nodiscard]] berrors::Error MarshalBSON(bson::Document& out) const override;
  [[nodiscard]] berrors::Error UnmarshalBSON(bson::DocumentView doc) override;

  [[nodiscard]] static const bson::Schema<PermissionBound>& BsonSchema();
};

}  // namespace tagstore::model

#endif  // API_PKG_MODEL_PERMISSION_H_
