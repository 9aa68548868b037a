// The disposable server of a test executable, shared by all of its tests.
//
// Including this header registers `ServerEnvironment`: GoogleTest starts the server before the
// first test (on the main thread, which outlives it) and stops it after the last. Tests reach
// it through `Server()`, or derive their fixture from `ServerTest` for a database of their own:
//
//   class StoreTest : public testutil::ServerTest {
//    protected:
//     void SetUp() override {
//       ServerTest::SetUp();
//       if (HasFatalFailure()) return;
//       ... use db_ ...
//     }
//   };
#ifndef API_PKG_TESTING_TESTUTIL_SERVER_H_
#define API_PKG_TESTING_TESTUTIL_SERVER_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/testing/mongotest/identity.h"
#include "api/pkg/testing/mongotest/mongotest.h"
#include "api/pkg/testing/plancheck/plancheck.h"
#include "api/pkg/testing/testutil/plancheck.h"

namespace tagstore::testutil {

// One disposable server per executable ("mongo:6" customized to "mongo:latest", on the backend
// that MONGO_TEST_BACKEND chooses) and a client connected to it, whose commands the
// executable's query-plan check judges (see plancheck.h). A server that does not start fails
// no test by itself: `error()` says why, and every test that needs it fails with that.
class ServerEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  // The connected client, or null when the server did not start.
  [[nodiscard]] const mongo::Client* client() const;

  // Why the server did not start (or is not running); empty while it serves.
  [[nodiscard]] const berrors::Error& error() const { return error_; }

  [[nodiscard]] mongotest::Backend backend() const { return server_.backend(); }

  // What the server is, as it said when the environment started it (see
  // mongotest/identity.h); tests skip by its differences, through SKIP_ON_DIFFERENCE.
  [[nodiscard]] const mongotest::ServerIdentity& identity() const { return identity_; }

  // "host:port"; "mongodb://" + endpoint() connects another client to the same server, with
  // CheckedClientOptions(recorder()) so that its commands are judged too.
  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }

  // The query-plan recorder of the server's clients; null when the check is off.
  [[nodiscard]] const std::shared_ptr<plancheck::Recorder>& recorder() const { return recorder_; }

 private:
  berrors::Error Start();

  mongotest::Container server_;
  std::shared_ptr<plancheck::Recorder> recorder_;
  mongo::Client client_;
  std::string endpoint_;
  mongotest::ServerIdentity identity_;
  berrors::Error error_ = berrors::Error::New("the test server has not been started");
};

// The executable's registered environment; GoogleTest owns it.
ServerEnvironment& Server();

namespace internal {
// Registers the environment as the executable starts, before GoogleTest runs anything.
[[maybe_unused]] inline ServerEnvironment& kRegisteredServer = Server();
}  // namespace internal

// A fixture that gives each test a database of its own on the executable's server, named
// after the test suite ("<suite>_<24 hex digits>"): empty at the start and dropped after the
// test. A test fails in SetUp when the server did not start.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The client of the executable's server; valid once SetUp has passed.
  [[nodiscard]] static const mongo::Client& client() { return *Server().client(); }

  mongo::Database db_;
};

// Why a test that cannot hold under `difference` (see mongotest::Difference) is skipped on the
// executable's server: the server's name and the difference; empty when the server does not
// show it (or did not start, which fails the test on its own).
[[nodiscard]] std::string SkipReason(mongotest::Difference difference);

}  // namespace tagstore::testutil

// Skips the rest of the test, from its body or its fixture's SetUp, when the executable's
// server shows `difference`, with a message that names both:
//
//   SKIP_ON_DIFFERENCE(mongotest::Difference::kNoTTLIndex);
#define SKIP_ON_DIFFERENCE(difference)                                               \
  if (const std::string skip_reason_ = ::tagstore::testutil::SkipReason(difference); \
      skip_reason_.empty()) {                                                        \
  } else                                                                             \
    GTEST_SKIP() << skip_reason_

#endif  // API_PKG_TESTING_TESTUTIL_SERVER_H_
