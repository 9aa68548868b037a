/*
 * Maps tags to and from BSON by hand and keeps one driver connection for the benchmarks. Decoding
 * walks a document once, picks a reader by key and stops at the first value of the wrong type. The
 * decoded structs own copies of their data, so they may outlive the document. The connection side
 * parses a URI, builds a pool from it and takes one client out; collection handles borrow that
 * client, so destroy them before it is released.
 */
#include "bench/raw.h"

#include <chrono>
#include <cstring>
#include <utility>

#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace tagstore::bench::raw {
namespace {

bool ReadOid(const bson_iter_t* it, bson_oid_t& out) {
  if (!BSON_ITER_HOLDS_OID(it)) return false;
  bson_oid_copy(bson_iter_oid(it), &out);
  return true;
}

bool ReadString(const bson_iter_t* it, std::string& out) {
  if (!BSON_ITER_HOLDS_UTF8(it)) return false;
  std::uint32_t len = 0;
  // The pointer leads into the document's own buffer, so the bytes are copied; the explicit length
  // keeps any NUL bytes inside the string.
  const char* s = bson_iter_utf8(it, &len);
  out.assign(s, len);
  return true;
}

}  // namespace

void AppendTag(const Tag& tag, bson_t* out) {
  BSON_APPEND_OID(out, "_id", &tag.id);
  BSON_APPEND_DATE_TIME(out, "createdAt", tag.created_at);
  BSON_APPEND_DATE_TIME(out, "updatedAt", tag.updated_at);
  BSON_APPEND_BOOL(out, "isArchived", tag.archived);
  BSON_APPEND_OID(out, "permissionRef", &tag.permission_ref);
  BSON_APPEND_OID(out, "organizationRef", &tag.organization_ref);
  // The key length is given by hand and must match the literal: 4 for "name".
  bson_append_utf8(out, "name", 4, tag.name.data(), static_cast<int>(tag.name.size()));
  // Only an unset optional is left out; one holding an empty string is still written.
  if (tag.description) {
    bson_append_utf8(out, "description", 11, tag.description->data(),
                     static_cast<int>(tag.description->size()));
  }
  if (tag.color) {
    bson_append_utf8(out, "color", 5, tag.color->data(), static_cast<int>(tag.color->size()));
  }
  if (!tag.type_refs.empty()) {
    bson_t array;
    // Until the matching end call, append only to the child array, not to its parent.
    BSON_APPEND_ARRAY_BEGIN(out, "typeRefs", &array);
    char buf[16];
    for (std::size_t i = 0; i < tag.type_refs.size(); ++i) {
      const char* key = nullptr;
      // Array keys are decimal positions: i = 2 gives key "2" and len 1. For small numbers the
      // driver points key at a constant string and leaves buf unused, so read key, not buf.
      const std::size_t len =
          bson_uint32_to_string(static_cast<std::uint32_t>(i), &key, buf, sizeof buf);
      bson_append_utf8(&array, key, static_cast<int>(len), tag.type_refs[i].data(),
                       static_cast<int>(tag.type_refs[i].size()));
    }
    bson_append_array_end(out, &array);
  }
}

// Unknown keys are skipped, and a key absent from the document leaves its member as it was, so
// pass a fresh Tag. After a false return the tag may be partly filled.
bool DecodeTag(const bson_t* doc, Tag& tag) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return false;
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    bool ok = true;
    if (std::strcmp(key, "_id") == 0) {
      ok = ReadOid(&it, tag.id);
    } else if (std::strcmp(key, "createdAt") == 0) {
      ok = BSON_ITER_HOLDS_DATE_TIME(&it);
      if (ok) tag.created_at = bson_iter_date_time(&it);
    } else if (std::strcmp(key, "updatedAt") == 0) {
      ok = BSON_ITER_HOLDS_DATE_TIME(&it);
      if (ok) tag.updated_at = bson_iter_date_time(&it);
    } else if (std::strcmp(key, "isArchived") == 0) {
      ok = BSON_ITER_HOLDS_BOOL(&it);
      if (ok) tag.archived = bson_iter_bool(&it);
    } else if (std::strcmp(key, "permissionRef") == 0) {
      ok = ReadOid(&it, tag.permission_ref);
    } else if (std::strcmp(key, "organizationRef") == 0) {
      ok = ReadOid(&it, tag.organization_ref);
    } else if (std::strcmp(key, "name") == 0) {
      ok = ReadString(&it, tag.name);
    } else if (std::strcmp(key, "description") == 0) {
      ok = ReadString(&it, tag.description.emplace());
    } else if (std::strcmp(key, "color") == 0) {
      ok = ReadString(&it, tag.color.emplace());
    } else if (std::strcmp(key, "typeRefs") == 0) {
      bson_iter_t child;
      // The child iterator is set up only for an array; the loop tests ok first, so it does not
      // touch an unset one.
      ok = BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &child);
      tag.type_refs.clear();
      while (ok && bson_iter_next(&child)) ok = ReadString(&child, tag.type_refs.emplace_back());
    }
    if (!ok) return false;
  }
  return true;
}

bool DecodeRef(const bson_t* doc, Ref& ref) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return false;
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    bool ok = true;
    if (std::strcmp(key, "_id") == 0) {
      ok = ReadOid(&it, ref.id);
    } else if (std::strcmp(key, "permissionRef") == 0) {
      ok = ReadOid(&it, ref.permission_ref);
    } else if (std::strcmp(key, "organizationRef") == 0) {
      ok = ReadOid(&it, ref.organization_ref);
    }
    if (!ok) return false;
  }
  return true;
}

bson_oid_t ToOid(const bson::ObjectID& id) {
  bson_oid_t oid;
  std::memcpy(oid.bytes, id.bytes().data(), bson::ObjectID::kSize);
  return oid;
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Nulling the source keeps its destructor from releasing the same handles again.
Client::Client(Client&& other) noexcept
    : uri_(std::exchange(other.uri_, nullptr)),
      pool_(std::exchange(other.pool_, nullptr)),
      client_(std::exchange(other.client_, nullptr)) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    Reset();
    uri_ = std::exchange(other.uri_, nullptr);
    pool_ = std::exchange(other.pool_, nullptr);
    client_ = std::exchange(other.client_, nullptr);
  }
  return *this;
}

std::optional<Client> Client::Connect(const std::string& uri, std::string& error) {
  mongoc_init();  // once per process; the library's own client may have done it already
  bson_error_t err;
  Client out;
  out.uri_ = mongoc_uri_new_with_error(uri.c_str(), &err);
  if (out.uri_ == nullptr) {
    error = err.message;
    return std::nullopt;
  }
  out.pool_ = mongoc_client_pool_new_with_error(out.uri_, &err);
  if (out.pool_ == nullptr) {
    error = err.message;
    return std::nullopt;
  }
  // The error format must be set before the first client leaves the pool.
  mongoc_client_pool_set_error_api(out.pool_, MONGOC_ERROR_API_VERSION_2);
  out.client_ = mongoc_client_pool_pop(out.pool_);
  return out;
}

// The views need not end in NUL, so temporary strings supply the C strings for the call.
CollectionPtr Client::Collection(std::string_view db, std::string_view name) const {
  return CollectionPtr(
      mongoc_client_get_collection(client_, std::string(db).c_str(), std::string(name).c_str()));
}

void Client::Reset() noexcept {
  // The client goes back before its pool is destroyed. Nulling the handles afterwards makes a
  // second call do nothing.
  if (client_ != nullptr) mongoc_client_pool_push(pool_, client_);
  if (pool_ != nullptr) mongoc_client_pool_destroy(pool_);
  if (uri_ != nullptr) mongoc_uri_destroy(uri_);
  client_ = nullptr;
  pool_ = nullptr;
  uri_ = nullptr;
}

}  // namespace tagstore::bench::raw
