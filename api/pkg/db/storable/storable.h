// Storable: what the repository stores, without knowing the concrete record.
#ifndef API_PKG_DB_STORABLE_STORABLE_H_
#define API_PKG_DB_STORABLE_STORABLE_H_

#include <string>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/db/storable/version.h"
#include "api/pkg/mongo/bson/document.h"
#include "api/pkg/mongo/bson/objectid.h"

namespace tagstore::storable {

class Storable {
 public:
  virtual ~Storable() = default;

  // The name of the collection that holds objects of this kind.
  [[nodiscard]] virtual std::string Collection() const = 0;

  // The identifier field itself, readable and writable through the pointer; never null.
  [[nodiscard]] virtual bson::ObjectID* GetID() = 0;
  [[nodiscard]] virtual const bson::ObjectID* GetID() const = 0;

  // Gives the object an identity: stores `objID` and stamps both timestamps.
  virtual void SetID(const bson::ObjectID& objID) = 0;

  // Marks the object as modified now.
  virtual void Update() = 0;

  // Records which stored state the object now is: a repository calls it once a write of the
  // whole object (an insert, a replacement) has succeeded, with the version of the document
  // the server keeps. A record that keeps no version ignores it.
  virtual void SetVersion(const Version& /*version*/) {}

  // Appends the object's stored fields to `out`. A text that is not well-formed UTF-8 is
  // refused with ErrInvalidArg naming the field; `out` must then be discarded.
  [[nodiscard]] virtual berrors::Error MarshalBSON(bson::Document& out) const = 0;

  // Reads a stored document: only the keys present are set, unknown keys are ignored, a value
  // of the wrong type is an error naming its key.
  [[nodiscard]] virtual berrors::Error UnmarshalBSON(bson::DocumentView doc) = 0;

 protected:
  Storable() = default;
  Storable(const Storable&) = default;
  Storable& operator=(const Storable&) = default;
  Storable(Storable&&) = default;
  Storable& operator=(Storable&&) = default;
};

}  // namespace tagstore::storable

#endif  // API_PKG_DB_STORABLE_STORABLE_H_
