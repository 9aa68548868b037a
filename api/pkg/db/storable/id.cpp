/*
 * Stamps, encodes and decodes the base record, with both directions driven by one field table
 * built on first use.
 */
#include "api/pkg/db/storable/id.h"

namespace tagstore::storable {

std::string Base::Collection() const { return "base"; }

void Base::SetID(const bson::ObjectID& objID) {
  ID = objID;
  CreatedAt = bson::Time::Now();
  UpdatedAt = bson::Time::Now();
}

void Base::Update() { UpdatedAt = bson::Time::Now(); }

berrors::Error Base::MarshalBSON(bson::Document& out) const {
  return BsonSchema().EncodeInto(*this, out.get());
}

berrors::Error Base::UnmarshalBSON(bson::DocumentView doc) {
  if (berrors::Error err = BsonSchema().Decode(doc, *this)) return err;
  // Version is outside the schema, so it is digested here from the whole document; a failed decode
  // returns earlier and leaves the previous one.
  Version = storable::Version::Of(doc);
  return {};
}

const bson::Schema<Base>& Base::BsonSchema() {
  static const auto schema = bson::Schema<Base>()
                                 .Field("_id", &Base::ID)
                                 .Field("createdAt", &Base::CreatedAt)
                                 .Field("updatedAt", &Base::UpdatedAt);
  return schema;
}

}  // namespace tagstore::storable
