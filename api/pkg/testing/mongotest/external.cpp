// The external backend: the server that MONGO_TEST_URI names, which the user runs.
#include "api/pkg/mongo/bson/objectid.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/testing/mongotest/backend.h"
#include "api/pkg/testing/mongotest/internal.h"

namespace tagstore::mongotest::internal {

Attempt StartExternal(const bctx::Context& ctx, const ContainerRequest&, Clock::duration timeout) {
  const std::string uri = Getenv(kURIVar);
  if (uri.empty()) return Absent(std::string(kURIVar) + " is not set");
  auto [endpoint, err] = ExternalEndpoint(uri);
  if (err) return Failed(err.Text());
  // The user's URI is used as it stands; its own options decide the driver's waits.
  const bctx::Context pctx = bctx::WithTimeout(ctx, timeout);
  auto [client, cerr] = mongo::Client::Connect(pctx, uri);
  if (!cerr) {
    cerr = client.Ping(pctx);
    [[maybe_unused]] auto derr = client.Disconnect(bctx::Background());
  }
  if (cerr) {
    if (const berrors::Error e = ctx.Err()) return Stopped(e, "reaching the external server");
    return Failed("the server of " + std::string(kURIVar) + " did not answer ping: " + cerr.Text());
  }
  auto state = std::make_unique<State>();
  state->backend = Backend::kExternal;
  state->endpoint = endpoint;
  // Other test processes use the server at the same time: a suffix of its own, a new
  // identifier, keeps each handle's databases apart from theirs.
  state->database_suffix = "_" + bson::ObjectID::New().Hex();
  Attempt a;
  a.state = std::move(state);
  return a;
}

}  // namespace tagstore::mongotest::internal
