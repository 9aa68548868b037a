// DBImp: the generic store of one record type over one collection, with no checks of its own.
#ifndef API_PKG_DB_TEMPLATE_TEMPLATE_H_
#define API_PKG_DB_TEMPLATE_TEMPLATE_H_

#include <concepts>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "api/pkg/blog/logger.h"
#include "api/pkg/butil/blogfields/object.h"
#include "api/pkg/db/internal/mongo/repositoryimp/repository.h"
#include "api/pkg/db/repository/repository.h"
#include "api/pkg/db/storable/storable.h"
#include "api/pkg/db/template/interface.h"
#include "api/pkg/model/permission.h"
#include "api/pkg/mongo/client.h"

namespace tagstore::dbtemplate {

// Forwards each operation to its repository unchanged (no logging, checks or wrapping), and
// runs a replaceable cascade deleter whose default refuses to act. A store without a
// repository (one moved from, or built over none) refuses every operation with
// berrors::ErrStoreNotMade.
template <class T>
requires std::derived_from<T, storable::Storable>
class DBImp final : public DB<T> {
 public:
  using Deleter =
      std::function<berrors::Error(const bctx::Context& ctx, const bson::ObjectID& objectRef)>;

  // The store's logger: a child, named after the collection, of the logger given to Create.
  blog::Logger Logger;
  // The repository over the store's collection.
  std::shared_ptr<repository::Repository> Repository;

  DBImp(blog::Logger logger, std::shared_ptr<repository::Repository> repo)
      : Logger(std::move(logger)), Repository(std::move(repo)) {}

  [[nodiscard]] berrors::Error Create(const bctx::Context& ctx, T& object) const override {
    if (!Repository) return berrors::StoreNotMade("Create");
    return Repository->Insert(ctx, object, nullptr);
  }
  [[nodiscard]] berrors::Error Delete(const bctx::Context& ctx,
                                      const bson::ObjectID& objectRef) const override {
    if (!Repository) return berrors::StoreNotMade("Delete");
    return Repository->Delete(ctx, objectRef);
  }
  [[nodiscard]] berrors::Error DeleteMany(const bctx::Context& ctx,
                                          const builder::Query& query) const override {
    if (!Repository) return berrors::StoreNotMade("DeleteMany");
    return Repository->DeleteMany(ctx, query);
  }
  [[nodiscard]] berrors::Error FindOne(const bctx::Context& ctx, const builder::Query& query,
                                       T& result) const override {
    if (!Repository) return berrors::StoreNotMade("FindOne");
    return Repository->FindOneByFilter(ctx, query, result);
  }
  [[nodiscard]] berrors::Error Get(const bctx::Context& ctx, const bson::ObjectID& objectRef,
                                   T& result) const override {
    if (!Repository) return berrors::StoreNotMade("Get");
    return Repository->Get(ctx, objectRef, result);
  }
  [[nodiscard]] berrors::Error Patch(const bctx::Context& ctx, const bson::ObjectID& objectRef,
                                     const builder::Patch& patch) const override {
    if (!Repository) return berrors::StoreNotMade("Patch");
    return Repository->Patch(ctx, objectRef, patch);
  }
  [[nodiscard]] berrors::Error Update(const bctx::Context& ctx, T& object) const override {
    if (!Repository) return berrors::StoreNotMade("Update");
    return Repository->Update(ctx, object);
  }
  [[nodiscard]] berrors::Result<std::vector<bson::ObjectID>> ListIDs(
      const bctx::Context& ctx, const builder::Query& query) const {
    if (!Repository) return {{}, berrors::StoreNotMade("ListIDs")};
    return Repository->ListIDs(ctx, query);
  }
  [[nodiscard]] berrors::Result<std::vector<model::PermissionBound>> ListPermissionBound(
      const bctx::Context& ctx, const builder::Query& query) const {
    if (!Repository) return {{}, berrors::StoreNotMade("ListPermissionBound")};
    return Repository->ListPermissionBound(ctx, query);
  }

  // Runs the installed cascade deleter once and returns its error.
  [[nodiscard]] berrors::Error DeleteCascade(const bctx::Context& ctx,
                                             const bson::ObjectID& objectRef) const override {
    if (!Repository) return berrors::StoreNotMade("DeleteCascade");
    return cdeleter_ ? cdeleter_(ctx, objectRef) : deleteCascadeStub(ctx, objectRef);
  }

  // Installs the deleter that DeleteCascade runs, in place of the previous one. Meant for
  // set-up, before the store is shared: it is not synchronised with DeleteCascade. An empty
  // deleter is refused and the previous one stays.
  void SetDeleter(Deleter deleter) {
    if (!deleter) {
      Logger.Warn("Empty cascade deletion method ignored");
      return;
    }
    Logger.Debug("Custom cascade deletion method installed");
    cdeleter_ = std::move(deleter);
  }

 private:
  // The default deleter: deletes nothing.
  [[nodiscard]] berrors::Error deleteCascadeStub(const bctx::Context& /*ctx*/,
                                                 const bson::ObjectID& objectRef) const {
    Logger.Warn("Unimplemented cascade delete call", {blogfields::ObjRef("object_ref", objectRef)});
    return berrors::NotImplemented("custom implementation required");
  }

  Deleter cdeleter_;  // empty: deleteCascadeStub
};

// A store without a repository: every operation is ErrStoreNotMade. What a protected store
// that was never made hands out as its unprotected view.
template <class T>
requires std::derived_from<T, storable::Storable>
[[nodiscard]] const DBImp<T>& Unmade() {
  static const DBImp<T> unmade(blog::Logger(), nullptr);
  return unmade;
}

// The generic store for `collection` of `db`, logging through `logger.Named(collection)`. No
// database access; cannot fail.
// A record type with derived keys (a static DerivedKeys(), see storable::DerivedKey) gets a
// repository that keeps them in step with patches.
template <class T>
requires std::derived_from<T, storable::Storable>
[[nodiscard]] DBImp<T> Create(const blog::Logger& logger, std::string_view collection,
                              const mongo::Database& db) {
  std::span<const storable::DerivedKey> derived;
  if constexpr (requires { T::DerivedKeys(); }) derived = T::DerivedKeys();
  return DBImp<T>(logger.Named(collection),
                  repositoryimp::CreateMongoRepository(db, collection, derived));
}

}  // namespace tagstore::dbtemplate

#endif  // API_PKG_DB_TEMPLATE_TEMPLATE_H_
