// Base: the storable base record that every stored record embeds.
#ifndef API_PKG_DB_STORABLE_ID_H_
#define API_PKG_DB_STORABLE_ID_H_

#include <string>

#include "api/pkg/db/storable/storable.h"
#include "api/pkg/db/storable/version.h"
#include "api/pkg/mongo/bson/codec.h"
#include "api/pkg/mongo/bson/time.h"

namespace tagstore::storable {

// The identifier and two timestamps, stored as "_id", "createdAt" and "updatedAt". A fresh
// record has the nil identifier and two zero instants.
class Base : public virtual Storable {
 public:
  bson::ObjectID ID;
  bson::Time CreatedAt;  // when the object received its identifier
  bson::Time UpdatedAt;  // when it was last modified through SetID, Update or a patch
  // Which stored state this record is (not stored; unset until a read or a write). Every read
  // of a whole document sets it (UnmarshalBSON), and so does every write that stores or
  // returns the whole record (SetVersion): after a write it names the state the write made.
  // See storable::Version.
  storable::Version Version;

  // "base"; records stored in a collection of their own override it.
  [[nodiscard]] std::string Collection() const override;
  [[nodiscard]] bson::ObjectID* GetID() override { return &ID; }
  [[nodiscard]] const bson::ObjectID* GetID() const override { return &ID; }
  // Stores the identifier, then reads the clock for CreatedAt and again for UpdatedAt.
  void SetID(const bson::ObjectID& objID) override;
  // Reads the clock into UpdatedAt; ID and CreatedAt stay.
  void Update() override;
  // Stores `version` in Version.
  void SetVersion(const storable::Version& version) override { Version = version; }

  [[nodiscard]] berrors::Error MarshalBSON(bson::Document& out) const override;
  [[nodiscard]] berrors::Error UnmarshalBSON(bson::DocumentView doc) override;

  [[nodiscard]] static const bson::Schema<Base>& BsonSchema();
};

}  // namespace tagstore::storable

#endif  // API_PKG_DB_STORABLE_ID_H_
