// Stored fields of every record, declared once in order.
#include "api/pkg/model/archivable.h"
#include "api/pkg/model/auth.h"
#include "api/pkg/model/colorable.h"
#include "api/pkg/model/describable.h"
#include "api/pkg/model/permission.h"
#include "api/pkg/model/tag.h"
#include "api/pkg/mongo/bson/value.h"

namespace tagstore::model {

// The schema is a function-local static: built on the first call, with initialization that the
// language makes thread-safe, and valid until the program ends. The other BsonSchema methods work
// the same way, so callers may keep the reference.
const bson::Schema<ArchivableBase>& ArchivableBase::BsonSchema() {
  static const auto schema =
      bson::Schema<ArchivableBase>().Field("isArchived", &ArchivableBase::Archived);
  return schema;
}

const bson::Schema<Describable>& Describable::BsonSchema() {
  // Without kOmitEmpty a key is written even when its value is empty, so "name" is always there
  // while an unset description leaves no key.
  static const auto schema = bson::Schema<Describable>()
                                 .Field("name", &Describable::Name)
                                 .Field("description", &Describable::Description, bson::kOmitEmpty);
  return schema;
}

const bson::Schema<Colorable>& Colorable::BsonSchema() {
  // Inline puts the member's keys at this level instead of in a sub-document.
  static const auto schema = bson::Schema<Colorable>()
                                 .Inline(&Colorable::Describable)
                                 .Field("color", &Colorable::Color, bson::kOmitEmpty);
  return schema;
}

// ---- PermissionBound -------------------------------------------------------------------

const bson::Schema<PermissionBound>& PermissionBound::BsonSchema() {
  // The order of these calls is the order of the keys in the stored document, so moving a line
  // changes the bytes written.
  static const auto schema = bson::Schema<PermissionBound>()
                                 .InlineBase<storable::Base>()
                                 .InlineBase<ArchivableBase>()
                                 .Field("permissionRef", &PermissionBound::PermissionRef)
                                 .Field("organizationRef", &PermissionBound::OrganizationRef);
  return schema;
}

berrors::Error PermissionBound::MarshalBSON(bson::Document& out) const {
  return BsonSchema().EncodeInto(*this, out.get());
}

berrors::Error PermissionBound::UnmarshalBSON(bson::DocumentView doc) {
  // On a decoding error the method returns before Version is touched, so the record keeps the
  // version it had.
  if (berrors::Error err = BsonSchema().Decode(doc, *this)) return err;
  // The version is computed from the document as read; it is no key of the schema, so Decode
  // cannot fill it.
  Version = storable::Version::Of(doc);
  return {};
}

// ---- Tag -------------------------------------------------------------------------------

std::string Tag::Collection() const { return "tags"; }

const bson::Schema<Tag>& Tag::BsonSchema() {
  // Describable and Colorable both bring "name" and "description". The document carries those of
  // the tag's own Describable base, and Colorable adds only "color". The model:: prefix is needed
  // because Colorable also has a member called Describable, which makes the bare name ambiguous
  // inside Tag.
  static const auto schema = bson::Schema<Tag>()
                                 .InlineBase<PermissionBound>()
                                 .InlineBase<model::Describable>()
                                 .InlineBase<model::Colorable>()
                                 .Field("typeRefs", &Tag::TypeRefs, bson::kOmitEmpty);
  return schema;
}

// Writes the schema's keys, then the folded name as one more key. That key is computed from Name
// on each write and is not in the schema, so reading a tag skips it.
berrors::Error Tag::MarshalBSON(bson::Document& out) const {
  if (berrors::Error err = BsonSchema().EncodeInto(*this, out.get())) return err;
  // A name that is not UTF-8 was refused above, so its folded form is UTF-8 too.
  const std::string folded = FoldName(Name);
  // The length comes from the folded text, which can be shorter than the name: the long s takes
  // two bytes and folds to the single byte "s". Explicit lengths also keep an embedded null
  // character from cutting the value short.
  bson::CheckWritten(
      bson_append_utf8(out.get(), kNameFoldKey.data(), static_cast<int>(kNameFoldKey.size()),
                       folded.data(), static_cast<int>(folded.size())),
      "tag");
  return {};
}

// States as data what MarshalBSON does in code: the source key, the key derived from it and the
// function between them. The two must change together. The array is static, so the returned span
// outlives the call.
std::span<const storable::DerivedKey> Tag::DerivedKeys() {
  static constexpr storable::DerivedKey kKeys[] = {{"name", kNameFoldKey, &FoldName}};
  return kKeys;
}

berrors::Error Tag::UnmarshalBSON(bson::DocumentView doc) {
  if (berrors::Error err = BsonSchema().Decode(doc, *this)) return err;
  Version = storable::Version::Of(doc);
  return {};
}

// ---- Policy family ---------------------------------------------------------------------

const bson::Schema<ActionEffect>& ActionEffect::BsonSchema() {
  static const auto schema = bson::Schema<ActionEffect>()
                                 .Field("action", &ActionEffect::Action)
                                 .Field("effect", &ActionEffect::Effect);
  return schema;
}

const bson::Schema<Policy>& Policy::BsonSchema() {
  // The key "effect" occurs at two levels: here it holds a sub-document, and inside that it holds
  // the effect's name.
  static const auto schema = bson::Schema<Policy>()
                                 .Field("organizationRef", &Policy::OrganizationRef)
                                 .Field("descriptionRef", &Policy::DescriptionRef)
                                 .Field("objectRef", &Policy::ObjectRef, bson::kOmitEmpty)
                                 .Field("effect", &Policy::Effect);
  return schema;
}

const bson::Schema<RolePolicy>& RolePolicy::BsonSchema() {
  static const auto schema = bson::Schema<RolePolicy>().InlineBase<Policy>().Field(
      "roleDescriptionRef", &RolePolicy::RoleDescriptionRef);
  return schema;
}

const bson::Schema<Permission>& Permission::BsonSchema() {
  // The bases nest, so a permission is one flat document: the policy's keys first, then
  // "roleDescriptionRef", then "accountRef".
  static const auto schema = bson::Schema<Permission>().InlineBase<RolePolicy>().Field(
      "accountRef", &Permission::AccountRef);
  return schema;
}

const bson::Schema<Role>& Role::BsonSchema() {
  // None of these may be omitted, so an unset reference is stored as the nil id.
  static const auto schema = bson::Schema<Role>()
                                 .Field("accountRef", &Role::AccountRef)
                                 .Field("descriptionRef", &Role::DescriptionRef)
                                 .Field("organizationRef", &Role::OrganizationRef);
  return schema;
}

std::string PolicyDescription::Collection() const { return "policies"; }

const bson::Schema<PolicyDescription>& PolicyDescription::BsonSchema() {
  static const auto schema =
      bson::Schema<PolicyDescription>()
          .InlineBase<storable::Base>()
          .InlineBase<Describable>()
          .Field("resourceTypes", &PolicyDescription::ResourceTypes, bson::kOmitEmpty)
          .Field("organizationRef", &PolicyDescription::OrganizationRef, bson::kOmitEmpty);
  return schema;
}

berrors::Error PolicyDescription::MarshalBSON(bson::Document& out) const {
  return BsonSchema().EncodeInto(*this, out.get());
}

berrors::Error PolicyDescription::UnmarshalBSON(bson::DocumentView doc) {
  if (berrors::Error err = BsonSchema().Decode(doc, *this)) return err;
  // Set last, as in the other records, so that only a complete read changes it.
  Version = storable::Version::Of(doc);
  return {};
}

}  // namespace tagstore::model
