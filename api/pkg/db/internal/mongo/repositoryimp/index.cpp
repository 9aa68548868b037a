#include <bson/bson.h>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/db/internal/mongo/repositoryimp/repository.h"
#include "api/pkg/mongo/bson/utf8.h"
#include "api/pkg/mongo/bson/value.h"

namespace tagstore::repositoryimp {

berrors::Error MongoRepository::CreateIndex(const bctx::Context& ctx,
                                            const repository::Definition& def) const {
  if (!collection_.valid()) return berrors::NoData("data collection is not set");
  if (def.Keys.empty()) return berrors::InvalidArgument("Index definition has no keys");

  // One element per key, in index order: the index type when set, else the direction as a
  // 32-bit integer (anything but -1 counts as ascending).
  bson::Document keys;
  for (const repository::Key& key : def.Keys) {
    if (berrors::Error refused = bson::ValidKey(key.Field)) return refused;
    const bson::Value value =
        !key.Type.empty() ? bson::Value(key.Type) : bson::Value(key.Sort == -1 ? -1 : 1);
    if (berrors::Error refused = bson::ValidValue(value, key.Field)) return refused;
    bson::CheckWritten(value.AppendTo(keys.get(), key.Field), "index keys");
  }
  // The name travels as a C string: a NUL would cut it short.
  if (def.Name.find('\0') != std::string::npos || !bson::ValidUTF8(def.Name)) {
    return berrors::InvalidArgument("index name " + bson::Quoted(def.Name) +
                                    " must be UTF-8 without NUL");
  }
  mongo::IndexOptions opts;
  opts.unique = def.Unique;
  opts.expire_after_seconds = def.TTL;
  if (!def.Name.empty()) opts.name = def.Name;
  return collection_.CreateIndex(ctx, keys, opts).err;
}

}  // namespace tagstore::repositoryimp
