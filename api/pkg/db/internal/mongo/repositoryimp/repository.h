// MongoRepository: the Repository over one collection of a MongoDB database.
#ifndef API_PKG_DB_INTERNAL_MONGO_REPOSITORYIMP_REPOSITORY_H_
#define API_PKG_DB_INTERNAL_MONGO_REPOSITORYIMP_REPOSITORY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/db/repository/repository.h"
#include "api/pkg/db/storable/derived.h"
#include "api/pkg/mongo/client.h"

namespace tagstore::repositoryimp {

// Its only state is the collection handle, set at construction; the handle shares the
// client's connection pool, so one repository may serve several threads at once. Bad input is
// refused with ErrInvalidArg before any round trip (see repository::Repository): a query,
// patch or pipeline whose Err() is set, a record with malformed text, a record or update
// document over mongo::kMaxDocumentSize, and an index definition BSON cannot hold.
class MongoRepository final : public repository::Repository {
 public:
  // A repository without a collection: CreateIndex fails with ErrNoData, everything else
  // with mongo::ErrClientDisconnected.
  MongoRepository() = default;
  explicit MongoRepository(mongo::Collection collection) : collection_(std::move(collection)) {}
  // A repository that keeps `derived` keys in step with every patch (see
  // storable::DerivedKey); records write them themselves when stored whole.
  MongoRepository(mongo::Collection collection, std::span<const storable::DerivedKey> derived)
      : collection_(std::move(collection)), derived_(derived.begin(), derived.end()) {}

  // The collection's name.
  [[nodiscard]] const std::string& Name() const noexcept { return collection_.Name(); }

  [[nodiscard]] berrors::Error Aggregate(const bctx::Context& ctx,
                                         const builder::Pipeline& pipeline,
                                         const repository::CursorDecoder& decoder) const override;
  [[nodiscard]] berrors::Result<std::int64_t> Count(const bctx::Context& ctx,
                                                    const builder::Query& query) const override;
  [[nodiscard]] berrors::Error CreateIndex(const bctx::Context& ctx,
                                           const repository::Definition& def) const override;
  [[nodiscard]] berrors::Error Delete(const bctx::Context& ctx,
                                      const bson::ObjectID& id) const override;
  [[nodiscard]] berrors::Error DeleteMany(const bctx::Context& ctx,
                                          const builder::Query& query) const override;
  [[nodiscard]] berrors::Result<std::vector<bson::ObjectID>> DistinctIDs(
      const bctx::Context& ctx, std::string_view key, const builder::Query& query) const override;
  [[nodiscard]] berrors::Error FindManyByFilter(
      const bctx::Context& ctx, const builder::Query& query,
      const repository::CursorDecoder& decoder) const override;
  [[nodiscard]] berrors::Error FindOneByFilter(const bctx::Context& ctx,
                                               const builder::Query& query,
                                               storable::Storable& result) const override;
  [[nodiscard]] berrors::Error Get(const bctx::Context& ctx, const bson::ObjectID& id,
                                   storable::Storable& result) const override;
  [[nodiscard]] berrors::Error Insert(const bctx::Context& ctx, storable::Storable& obj,
                                      const builder::Query* getFilter) const override;
  [[nodiscard]] berrors::Result<std::vector<bson::ObjectID>> ListIDs(
      const bctx::Context& ctx, const builder::Query& query) const override;
  [[nodiscard]] berrors::Result<std::vector<model::PermissionBound>> ListPermissionBound(
      const bctx::Context& ctx, const builder::Query& query) const override;
  [[nodiscard]] berrors::Result<std::vector<model::PermissionBound>> ListPermissionBoundByID(
      const bctx::Context& ctx, const builder::Query& query,
      const repository::IDRange& range) const override;
  [[nodiscard]] berrors::Result<std::vector<repository::KeyedRecord>> ListPermissionBoundSorted(
      const bctx::Context& ctx, const builder::Query& query, std::string_view key) const override;
  [[nodiscard]] berrors::Error Patch(const bctx::Context& ctx, const bson::ObjectID& id,
                                     const builder::Patch& patch) const override;
  [[nodiscard]] berrors::Result<std::int64_t> PatchMany(const bctx::Context& ctx,
                                                        const builder::Query& query,
                                                        const builder::Patch& patch) const override;
  [[nodiscard]] berrors::Result<bool> PatchOne(const bctx::Context& ctx,
                                               const builder::Query& query,
                                               const builder::Patch& patch) const override;
  [[nodiscard]] berrors::Result<bool> PatchOneAndGet(const bctx::Context& ctx,
                                                     const builder::Query& query,
                                                     const builder::Patch& patch,
                                                     storable::Storable& result) const override;
  [[nodiscard]] berrors::Result<bool> ReplaceOne(const bctx::Context& ctx,
                                                 const builder::Query& query,
                                                 storable::Storable& obj) const override;
  [[nodiscard]] berrors::Result<bool> DeleteOne(const bctx::Context& ctx,
                                                const builder::Query& query) const override;
  [[nodiscard]] berrors::Error Update(const bctx::Context& ctx,
                                      storable::Storable& obj) const override;

  // Steps of DeriveKeys until the end of the scope.
  [[nodiscard]] berrors::Result<std::int64_t> BackfillDerivedKeys(
      const bctx::Context& ctx, const builder::Query& scope) const override;
  // A find of the identifiers, sources and derived keys in "_id" order, then one BulkUpdate
  // whose statements each pin one identifier and the sources and keys as read.
  [[nodiscard]] berrors::Result<repository::DeriveStepResult> DeriveKeys(
      const bctx::Context& ctx, const builder::Query& scope,
      const repository::DeriveStep& step) const override;
  [[nodiscard]] berrors::Result<std::int64_t> CountMissingDerivedKeys(
      const bctx::Context& ctx, const builder::Query& scope, std::int64_t limit) const override;

  // The most documents a read asks for per reply batch. ListPermissionBoundByID always asks
  // for this many: a projected record is under 100 bytes, so a batch stays well below the
  // server's 16 MiB reply while 50,000 records take five. FindManyByFilter with a limit asks
  // for one more than the limit, up to this many, so that a page is one round trip (the
  // server's default first batch is 101 documents); the server still ends a batch at 16 MiB.
  static constexpr std::int32_t kMaxBatchSize = 10000;

  // The most bytes of sources and keys that one DeriveKeys step holds: a step reads no more
  // documents once its statements reach this size, whatever its limit.
  static constexpr std::size_t kMaxDeriveStepBytes = std::size_t{8} * 1024 * 1024;

 private:
  // Reads the first document that matches `filter` into `result`. When none does:
  // ErrNoData with "<collection> with ID = <hex> not found" for an identifier read (`id`
  // given), else "<collection> not found by filter"; the text is built only then.
  [[nodiscard]] berrors::Error findOneByFilterImp(const bctx::Context& ctx,
                                                  const bson::Document& filter,
                                                  const bson::ObjectID* id,
                                                  storable::Storable& result) const;

  // Walks the cursor that `cursor` opened, calling `decoder` per document; the cursor is
  // closed on every way out.
  [[nodiscard]] berrors::Error executeQuery(const bctx::Context& ctx,
                                            berrors::Result<mongo::Cursor> cursor,
                                            const repository::CursorDecoder& decoder) const;

  // Finds with `filter` and `opts` (which hold the projection) and decodes each document into
  // a fresh `Record`.
  template <class Record, class Out>
  [[nodiscard]] berrors::Result<std::vector<Out>> listProjected(
      const bctx::Context& ctx, const bson::Document& filter, const mongo::FindOptions& opts) const;

  mongo::Collection collection_;
  std::vector<storable::DerivedKey> derived_;
};

// A repository over the collection `collection` of `db`, with default settings.
[[nodiscard]] MongoRepository NewMongoRepository(const mongo::Database& db,
                                                 std::string_view collection);

// The same, as a shareable Repository, keeping `derived` keys in step with patches.
[[nodiscard]] std::shared_ptr<repository::Repository> CreateMongoRepository(
    const mongo::Database& db, std::string_view collection,
    std::span<const storable::DerivedKey> derived = {});

}  // namespace tagstore::repositoryimp

#endif  // API_PKG_DB_INTERNAL_MONGO_REPOSITORYIMP_REPOSITORY_H_
