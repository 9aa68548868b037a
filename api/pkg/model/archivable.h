// Archivable: the soft "archived" state of a stored object.
#ifndef API_PKG_MODEL_ARCHIVABLE_H_
#define API_PKG_MODEL_ARCHIVABLE_H_

#include "api/pkg/mongo/bson/codec.h"

namespace tagstore::model {

class Archivable {
 public:
  virtual ~Archivable() = default;
  [[nodiscard]] virtual bool IsArchived() const = 0;
  virtual void SetArchived(bool archived) = 0;

 protected:
  Archivable() = default;
  Archivable(const Archivable&) = default;
  Archivable& operator=(const Archivable&) = default;
  Archivable(Archivable&&) = default;
  Archivable& operator=(Archivable&&) = default;
};

// The archived flag, stored as "isArchived".
class ArchivableBase : public virtual Archivable {
 public:
  bool Archived = false;

  [[nodiscard]] bool IsArchived() const override { return Archived; }
  void SetArchived(bool archived) override { Archived = archived; }

  [[nodiscard]] static const bson::Schema<ArchivableBase>& BsonSchema();
};

}  // namespace tagstore::model

#endif  // API_PKG_MODEL_ARCHIVABLE_H_
