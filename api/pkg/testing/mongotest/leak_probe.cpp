// Helper executable of mongotest_test. Each case starts a server and then leaves by a
// failure; after each case the probe reports, from inside the still running process, how many
// server processes and temporary entries are left under $TMPDIR. (Once the probe has exited
// its servers die with it anyway, so only this report shows whether the handle released
// them.) mongotest_test runs one case at a time and reads the report.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "api/pkg/mongo/client.h"
#include "api/pkg/testing/mongotest/leak_check.h"
#include "api/pkg/testing/mongotest/mongotest.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::mongotest {
namespace {

std::string TmpDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr ? dir : "";
}

// Starts a server and says whether its process can be seen, so that a later "0 processes"
// is known to mean something.
berrors::Result<mongotest::Container> StartServer() {
  const bctx::Context ctx = bctx::Background();
  auto [server, err] = mongotest::Run(ctx, "mongo:6", mongotest::WithImage("mongo:latest"));
  if (err) return {std::move(server), err};
  auto [endpoint, eerr] = server.Endpoint(ctx, "");
  const auto seen = mongotest::leakcheck::ProcessesMentioning(TmpDir()).size();
  std::cout << "probe: server up at " << endpoint << " ("
            << mongotest::BackendName(server.backend()) << "), " << seen << " server processes seen"
            << std::endl;
  return {std::move(server), eerr};
}

// A fixture whose step after the server start fails: the URI it builds is malformed.
struct Env {
  mongotest::Container server;
  mongo::Client client;
};

berrors::Result<Env> SetupWithBadURI() {
  Env env;
  auto [server, err] = StartServer();
  if (err) return {std::move(env), err};
  env.server = std::move(server);
  auto [endpoint, eerr] = env.server.Endpoint(bctx::Background(), "");
  if (eerr) return {std::move(env), eerr};
  auto [client, cerr] = mongo::Client::Connect(bctx::Background(), "mongodb:/" + endpoint);
  if (cerr) return {Env{}, cerr};  // `env`, and the server in it, is released here
  env.client = std::move(client);
  return {std::move(env), {}};
}

class LeakReporter : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& info) override {
    const auto procs = mongotest::leakcheck::ProcessesMentioning(TmpDir());
    const auto entries = mongotest::leakcheck::Entries(TmpDir());
    std::cout << "probe: after " << info.name() << ": " << procs.size() << " server processes, "
              << entries.size() << " temporary entries" << std::endl;
    for (const auto& p : procs) std::cout << "probe:   process " << p << std::endl;
    for (const auto& e : entries) std::cout << "probe:   entry " << e << std::endl;
  }
};

TEST(Probe, AssertionFails) {
  auto [server, err] = StartServer();
  ASSERT_OK(err);
  ASSERT_TRUE(false) << "the test body fails after the server started";
}

TEST(Probe, BodyThrows) {
  auto [server, err] = StartServer();
  ASSERT_OK(err);
  throw std::runtime_error("the test body throws after the server started");
}

TEST(Probe, LaterFixtureStepFails) {
  auto [env, err] = SetupWithBadURI();
  ASSERT_OK(err);
}

TEST(Probe, ProcessKilled) {
  auto [server, err] = StartServer();
  ASSERT_OK(err);
  ::raise(SIGKILL);
}

}  // namespace
}  // namespace tagstore::mongotest

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // GoogleTest owns the listener.
  testing::UnitTest::GetInstance()->listeners().Append(
      new tagstore::mongotest::LeakReporter);  // NOLINT(*-owning-memory)
  return RUN_ALL_TESTS();
}
