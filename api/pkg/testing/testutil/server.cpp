/*
 * Starts one server for the whole test executable, connects a client whose commands are recorded
 * for the query-plan check, and gives each test a database with a fresh name. A failed start is
 * stored as an error instead of failing at once; the fixture then turns it into a failure of each
 * test that uses it. The plan-check environment is registered before this one and GoogleTest tears
 * environments down in reverse, so the server stops before the findings are reviewed.
 */
#include "api/pkg/testing/testutil/server.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>

#include "api/pkg/bctx/context.h"
#include "api/pkg/mongo/bson/objectid.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::testutil {

namespace {

// "<suite>_<24 hex digits>": a new name that tells where a database left on a server comes
// from. Database names allow letters, digits and '_' everywhere, and fewer than 64 bytes.
std::string NewDatabaseName() {
  // There is no current test outside a running one, hence the fallback name.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info == nullptr ? "test" : info->test_suite_name();
  // Cutting the suite name to 32 bytes keeps the result within the limit: 32 + 1 + 24 = 57.
  name.resize(std::min<std::size_t>(name.size(), 32));
  for (char& c : name) {
    // The cast matters because isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name + "_" + bson::ObjectID::New().Hex();
}

}  // namespace

void ServerEnvironment::SetUp() { error_ = Start(); }

berrors::Error ServerEnvironment::Start() {
  const bctx::Context ctx = bctx::Background();
  auto [server, run_err] = mongotest::Run(ctx, "mongo:6", mongotest::WithImage("mongo:latest"));
  if (run_err) return run_err;
  auto [endpoint, endpoint_err] = server.Endpoint(ctx, "");
  if (endpoint_err) return endpoint_err;
  recorder_ = PlanCheck().NewRecorder();
  auto [client, connect_err] =
      mongo::Client::Connect(ctx, "mongodb://" + endpoint, CheckedClientOptions(recorder_));
  if (connect_err) return connect_err;
  if (berrors::Error err = client.Ping(ctx)) return err;
  auto [identity, identity_err] = server.Identity(ctx);
  if (identity_err) return identity_err;
  std::printf("server: %s%s%s, %s backend\n", identity.Name().c_str(),
              identity.keeps_nul_in_strings ? "" : " (refuses NUL in strings)",
              identity.orders_strings_by_code_point ? "" : " (strings in UTF-16 order)",
              std::string(mongotest::BackendName(server.backend())).c_str());
  std::fflush(stdout);
  // The members are filled only after the ping and the identity query have succeeded, so a start
  // that fails earlier leaves client_ unconnected.
  identity_ = std::move(identity);
  server_ = std::move(server);
  client_ = std::move(client);
  endpoint_ = std::move(endpoint);
  return {};
}

void ServerEnvironment::TearDown() {
  // The client is disconnected and replaced before the server it talks to is terminated.
  const bctx::Context ctx = bctx::Background();
  (void)client_.Disconnect(ctx);
  client_ = mongo::Client();
  (void)server_.Terminate(ctx);
  server_ = mongotest::Container();
  endpoint_.clear();
  // With an error set again, client() returns null and later users get a reason instead of a stale
  // connection.
  error_ = berrors::Error::New("the test server has been stopped");
}

const mongo::Client* ServerEnvironment::client() const {
  return error_ || !client_.connected() ? nullptr : &client_;
}

ServerEnvironment& Server() {
  // GoogleTest owns the environment.
  static ServerEnvironment* const environment = static_cast<ServerEnvironment*>(
      ::testing::AddGlobalTestEnvironment(new ServerEnvironment));  // NOLINT(*-owning-memory)
  return *environment;
}

std::string SkipReason(mongotest::Difference difference) {
  if (Server().error() || !Server().identity().Has(difference)) return {};
  return "skipped on " + Server().identity().Name() + ": " +
         std::string(mongotest::Describe(difference));
}

void ServerTest::SetUp() {
  // A failed assertion returns from SetUp here, before client() could dereference a null pointer.
  ASSERT_OK(Server().error()) << "the test server did not start";
  db_ = client().Database(NewDatabaseName());
  // The name is new, but a server the user runs keeps data between runs: start from nothing.
  if (Server().backend() == mongotest::Backend::kExternal) {
    ASSERT_OK(db_.Drop(bctx::Background()));
  }
}

void ServerTest::TearDown() {
  // GoogleTest calls TearDown even after a fatal failure in SetUp; an empty name means no database
  // was chosen, so there is nothing to drop.
  if (!db_.Name().empty()) (void)db_.Drop(bctx::Background());
  db_ = mongo::Database();
}

}  // namespace tagstore::testutil
