// DB: the contract of a store of one record type T.
#ifndef API_PKG_DB_TEMPLATE_INTERFACE_H_
#define API_PKG_DB_TEMPLATE_INTERFACE_H_

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/errors.h"
#include "api/pkg/db/repository/builder/patch.h"
#include "api/pkg/db/repository/builder/query.h"
#include "api/pkg/mongo/bson/objectid.h"

namespace tagstore::dbtemplate {

// Operations take the caller's own record: a store may give it an identifier and timestamps
// (Create) or fill it from the database (FindOne, Get).
template <class T>
class DB {
 public:
  virtual ~DB() = default;

  [[nodiscard]] virtual berrors::Error Create(const bctx::Context& ctx, T& object) const = 0;
  [[nodiscard]] virtual berrors::Error Delete(const bctx::Context& ctx,
                                              const bson::ObjectID& objectRef) const = 0;
  // Deletes the object and whatever depends on it.
  [[nodiscard]] virtual berrors::Error DeleteCascade(const bctx::Context& ctx,
                                                     const bson::ObjectID& objectRef) const = 0;
  [[nodiscard]] virtual berrors::Error DeleteMany(const bctx::Context& ctx,
                                                  const builder::Query& query) const = 0;
  [[nodiscard]] virtual berrors::Error FindOne(const bctx::Context& ctx,
                                               const builder::Query& query, T& result) const = 0;
  [[nodiscard]] virtual berrors::Error Get(const bctx::Context& ctx,
                                           const bson::ObjectID& objectRef, T& result) const = 0;
  [[nodiscard]] virtual berrors::Error Patch(const bctx::Context& ctx,
                                             const bson::ObjectID& objectRef,
                                             const builder::Patch& patch) const = 0;
  [[nodiscard]] virtual berrors::Error Update(const bctx::Context& ctx, T& object) const = 0;

 protected:
  DB() = default;
  DB(const DB&) = default;
  DB& operator=(const DB&) = default;
};

}  // namespace tagstore::dbtemplate

#endif  // API_PKG_DB_TEMPLATE_INTERFACE_H_
