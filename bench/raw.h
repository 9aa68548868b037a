// The comparison baseline of the benchmarks: plain C driver calls and hand-written BSON code
// that do the same work as the library, with no layer in between. Only the benchmarks use it.
#ifndef BENCH_RAW_H_
#define BENCH_RAW_H_

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/mongo/bson/objectid.h"

// bson_t is declared over-aligned; the attribute is irrelevant to the pointers held here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace tagstore::bench::raw {

// A tag as a hand-written program would hold it: the same fields, plain types.
struct Tag {
  bson_oid_t id{};
  std::int64_t created_at = 0;  // milliseconds since the Unix epoch
  std::int64_t updated_at = 0;
  bool archived = false;
  bson_oid_t permission_ref{};
  bson_oid_t organization_ref{};
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> color;
  std::vector<std::string> type_refs;
};

// The identifier and the two references, as the permission listing reads them.
struct Ref {
  bson_oid_t id{};
  bson_oid_t permission_ref{};
  bson_oid_t organization_ref{};
};

// Appends the tag's fields in the stored order, leaving out unset optionals and an empty
// list, as the record codec does.
void AppendTag(const Tag& tag, bson_t* out);

// Reads the fields of `doc` into `tag`, checking each value's type; false on a wrong type.
[[nodiscard]] bool DecodeTag(const bson_t* doc, Tag& tag);
[[nodiscard]] bool DecodeRef(const bson_t* doc, Ref& ref);

// The driver's form of an identifier.
[[nodiscard]] bson_oid_t ToOid(const bson::ObjectID& id);

// The current instant in milliseconds since the Unix epoch.
[[nodiscard]] std::int64_t NowMillis();

struct BsonDeleter {
  void operator()(bson_t* doc) const noexcept { bson_destroy(doc); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* coll) const noexcept { mongoc_collection_destroy(coll); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* cursor) const noexcept { mongoc_cursor_destroy(cursor); }
};
using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// One pooled connection held for the whole run: the way a plain C program that owns its
// connection would talk to the server. Move-only; releases the connection and the pool.
class Client {
 public:
  Client() = default;
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { Reset(); }

  // Connects to `uri` ("mongodb://..."); an empty optional and `error` filled on failure.
  [[nodiscard]] static std::optional<Client> Connect(const std::string& uri, std::string& error);

  // A collection handle on the held connection; no server call.
  [[nodiscard]] CollectionPtr Collection(std::string_view db, std::string_view name) const;

  void Reset() noexcept;

 private:
  mongoc_uri_t* uri_ = nullptr;
  mongoc_client_pool_t* pool_ = nullptr;
  mongoc_client_t* client_ = nullptr;
};

}  // namespace tagstore::bench::raw

#pragma GCC diagnostic pop

#endif  // BENCH_RAW_H_
