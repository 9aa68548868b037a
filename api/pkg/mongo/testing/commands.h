// Commands that the client layer has no call for, run through a client for tests and the test
// harness only: asking a server what it is (buildInfo, serverStatus). Not part of the client
// layer's API (this header is not installed with it); the implementation is in the mongo
// library.
//
//   auto [info, err] = mongotesting::Commands::Run(ctx, client, "admin",
//                                                  bson::MakeDocument({{"buildInfo", 1}}));
#ifndef API_PKG_MONGO_TESTING_COMMANDS_H_
#define API_PKG_MONGO_TESTING_COMMANDS_H_

#include <string_view>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/mongo/bson/document.h"
#include "api/pkg/mongo/client.h"

namespace tagstore::mongotesting {

class Commands {
 public:
  Commands() = delete;

  // Runs `command` against `database` through `client` and returns the server's reply. The
  // call is bounded like every call of the client (its context and the client's own bounds);
  // no maxTimeMS is sent, since not every command takes it. A command that the server refuses
  // gives its error, with the driver's details (mongo::AsClientError).
  [[nodiscard]] static berrors::Result<bson::Document> Run(const bctx::Context& ctx,
                                                           const mongo::Client& client,
                                                           std::string_view database,
                                                           bson::DocumentView command);
};

}  // namespace tagstore::mongotesting

#endif  // API_PKG_MONGO_TESTING_COMMANDS_H_
