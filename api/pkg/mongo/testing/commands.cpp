#include "api/pkg/mongo/testing/commands.h"

#include <string>

#include "api/pkg/mongo/call.h"
#include "api/pkg/mongo/pool.h"

namespace tagstore::mongotesting {

berrors::Result<bson::Document> Commands::Run(const bctx::Context& ctx, const mongo::Client& client,
                                              std::string_view database,
                                              bson::DocumentView command) {
  mongo::internal::Lease lease;
  if (berrors::Error err = mongo::internal::Lease::Acquire(ctx, client.pool_, lease)) {
    return {{}, err};
  }
  if (berrors::Error err = mongo::internal::ApplyContext(ctx, nullptr)) return {{}, err};
  const std::string db(database);
  mongo::internal::Bson reply;
  berrors::Error err = mongo::internal::RunCall(ctx, lease, [&](bson_error_t* error) {
    return mongoc_client_command_with_opts(lease.client(), db.c_str(),
                                           mongo::internal::OrEmpty(command), nullptr, nullptr,
                                           reply.reset(), error);
  });
  if (err) return {{}, err};
  return {bson::Document::CopyOf(bson::DocumentView(reply.get())), {}};
}

}  // namespace tagstore::mongotesting
