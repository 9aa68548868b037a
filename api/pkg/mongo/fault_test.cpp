// A client facing a server that is killed, stopped or was never there: every call ends within
// its deadline (plus a bounded margin) with an error that says so, and the same client works
// again once the server is back. Each test starts a disposable server of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/errors.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/mongo/errors.h"
#include "api/pkg/mongo/testing/calls.h"
#include "api/pkg/testing/mongotest/mongotest.h"
#include "api/pkg/testing/mongotest/net.h"
#include "api/pkg/testing/mongotest/process.h"
#include "api/pkg/testing/testutil/plancheck.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::mongo {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How far past its deadline (or its client's own bound) a call may end.
constexpr milliseconds kMargin(500);
constexpr milliseconds kDeadline(300);

bool Unavailable(const berrors::Error& err) {
  return berrors::Is(err, bctx::DeadlineExceeded) || berrors::Is(err, ErrUnavailable);
}

using Millis = std::chrono::duration<double, std::milli>;

// Runs every call with `deadline` and checks that each fails as unavailable within the deadline
// plus the margin; returns the worst time past the deadline (negative when all ended sooner).
Millis ExpectBoundedFailures(const Client& client, const Collection& coll, milliseconds deadline) {
  Millis worst(-deadline);
  for (const mongotesting::Call& call : mongotesting::Calls()) {
    SCOPED_TRACE(call.name);
    const auto start = Clock::now();
    const berrors::Error err =
        call.run(client, coll, bctx::WithTimeout(bctx::Background(), deadline));
    const Millis took = Clock::now() - start;
    EXPECT_TRUE(Unavailable(err)) << "error: " << err;
    EXPECT_LE(took, deadline + kMargin);
    worst = std::max(worst, took - Millis(deadline));
  }
  return worst;
}

// Waits until the client works again: a ping with a short deadline, tried until `bound`.
berrors::Error AwaitRecovery(const Client& client, milliseconds bound) {
  const auto give_up = Clock::now() + bound;
  berrors::Error err;
  do {
    err = client.Ping(bctx::WithTimeout(bctx::Background(), milliseconds(500)));
    if (!err) return err;
    std::this_thread::sleep_for(milliseconds(50));
  } while (Clock::now() < give_up);
  return err;
}

// Whether `err`, from a fault control of the server, says that the backend cannot stop or kill
// its server (docker, external); the test then skips, from its own body.
bool NotControllable(const berrors::Error& err) {
  return berrors::Is(err, berrors::ErrNotImlemented);
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [server, err] = mongotest::Run(bctx::Background(), "mongo:latest");
    ASSERT_OK(err);
    server_ = std::move(server);
    auto [uri, uerr] = server_.Endpoint(bctx::Background(), "mongodb");
    ASSERT_OK(uerr);
    uri_ = uri;
    recorder_ = testutil::PlanCheck().NewRecorder();
    auto [client, cerr] = Client::Connect(bctx::Background(), uri, Checked());
    ASSERT_OK(cerr);
    client_ = std::move(client);
    coll_ = client_.Database(server_.DatabaseName("fault_test")).Collection("docs");
    ASSERT_OK(coll_.InsertOne(bctx::Background(), bson::MakeDocument({{"n", 0}})));
  }

  void TearDown() override {
    (void)server_.Resume();
    // A server the user runs keeps its data: leave nothing on it.
    (void)client_.Database(coll_.DatabaseName()).Drop(bctx::Background());
    (void)client_.Disconnect(bctx::Background());
    (void)server_.Terminate(bctx::Background());
  }

  // Options for a client of the test's server, judged by the query-plan check.
  [[nodiscard]] ClientOptions Checked(ClientOptions options = {}) const {
    return testutil::CheckedClientOptions(recorder_, std::move(options));
  }

  mongotest::Container server_;
  std::string uri_;
  std::shared_ptr<plancheck::Recorder> recorder_;
  Client client_;
  Collection coll_;
};

TEST_F(FaultTest, KilledServerEndsEveryCallInTimeAndRecoversOnRestart) {
  const berrors::Error kill = server_.Kill();
  if (NotControllable(kill)) GTEST_SKIP() << "this backend cannot kill its server: " << kill;
  ASSERT_OK(kill);
  const Millis worst = ExpectBoundedFailures(client_, coll_, kDeadline);
  std::cout << "killed server: worst time past the deadline " << worst.count() << " ms\n";

  ASSERT_OK(server_.Restart(bctx::Background()));
  ASSERT_OK(AwaitRecovery(client_, std::chrono::seconds(15)));
  EXPECT_OK(coll_.InsertOne(bctx::Background(), bson::MakeDocument({{"n", 1}})));
}

// A read whose connection broke (the server restarted under it) is tried once more, on a new
// connection, within the same call.
TEST_F(FaultTest, AReadIsTriedAgainWhenItsConnectionBroke) {
  ASSERT_OK(client_.Ping(bctx::Background()));
  const berrors::Error kill = server_.Kill();
  if (NotControllable(kill)) GTEST_SKIP() << "this backend cannot kill its server: " << kill;
  ASSERT_OK(kill);
  ASSERT_OK(server_.Restart(bctx::Background()));
  // With a deadline the new connection is opened on a thread of its own; without, inline.
  auto [n, err] =
      coll_.CountDocuments(bctx::WithTimeout(bctx::Background(), std::chrono::seconds(10)), {});
  EXPECT_OK(err);
  ASSERT_OK(AwaitRecovery(client_, std::chrono::seconds(15)));
  ASSERT_OK(server_.Kill());
  ASSERT_OK(server_.Restart(bctx::Background()));
  auto [again, again_err] = coll_.CountDocuments(bctx::Background(), bson::Document());
  EXPECT_OK(again_err);
}

TEST_F(FaultTest, StoppedServerEndsEveryCallInTimeAndRecoversOnResume) {
  const berrors::Error pause = server_.Pause();
  if (NotControllable(pause)) GTEST_SKIP() << "this backend cannot stop its server: " << pause;
  ASSERT_OK(pause);
  const Millis worst = ExpectBoundedFailures(client_, coll_, kDeadline);
  std::cout << "stopped server: worst time past the deadline " << worst.count() << " ms\n";

  ASSERT_OK(server_.Resume());
  ASSERT_OK(AwaitRecovery(client_, std::chrono::seconds(15)));
  auto [n, err] = coll_.CountDocuments(bctx::Background(), bson::Document());
  EXPECT_OK(err);
  EXPECT_GE(n, 1);
}

// What the driver did between two reads of a client's counters.
struct DriverWork {
  std::uint64_t opened = 0;
  std::uint64_t closed = 0;
  std::uint64_t lost = 0;
  std::uint64_t waits = 0;
};

DriverWork Since(const ClientStats& before, const ClientStats& after) {
  return {after.connections_opened - before.connections_opened,
          after.connections_closed - before.connections_closed,
          after.servers_lost - before.servers_lost, after.selection_waits - before.selection_waits};
}

// Waits until `done` holds, checking every few milliseconds, for at most `bound`.
bool Eventually(const std::function<bool()>& done, milliseconds bound) {
  const auto give_up = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// The threads of this process.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// A call that its deadline ends costs only itself: the driver neither loses the server (which
// would make every other call wait for its monitor's next check) nor closes another pooled
// connection, whether the deadline passes while the call waits for its reply (the connection
// is then closed, a reply being half read) or while its new connection is being opened (the
// connection is then finished in the background and kept). Counted, not timed: the driver's
// own counters say what it did.
TEST_F(FaultTest, ATimedOutCallCostsOnlyItself) {
  for (int n = 1; n <= 3; ++n) {
    ASSERT_OK(coll_.InsertOne(bctx::Background(), bson::MakeDocument({{"n", n}})));
  }
  // A read, and a write, whose path through the driver differs (it may retry a write itself).
  const struct {
    const char* name;
    std::function<berrors::Error(const Collection&, const bctx::Context&)> call;
  } calls[] = {
      {"read",
       [](const Collection& coll, const bctx::Context& ctx) {
         bson::Document out;
         return coll.FindOne(ctx, bson::Document(), out);
       }},
      {"insert",
       [](const Collection& coll, const bctx::Context& ctx) {
         return coll.InsertOne(ctx, bson::MakeDocument({{"n", 4}}));
       }},
  };
  for (const auto& timed_out : calls) {
    SCOPED_TRACE(timed_out.name);
    // A client of its own, whose pool holds exactly the connections counted below.
    auto [client, cerr] = Client::Connect(bctx::Background(), uri_, Checked());
    ASSERT_OK(cerr);
    const Collection coll = client.Database(coll_.DatabaseName()).Collection(coll_.Name());
    // A neighbour holds a connection of its own for a cursor that it reads later; the calls
    // below use another, open already.
    FindOptions one_at_a_time;
    one_at_a_time.batch_size = 1;
    auto [neighbour, find_err] = coll.Find(bctx::Background(), bson::Document(), one_at_a_time);
    ASSERT_OK(find_err);
    ASSERT_TRUE(neighbour.Next(bctx::Background()));
    ASSERT_OK(client.Ping(bctx::Background()));
    const ClientStats before = client.Stats();
    const std::size_t threads = ThreadCount();

    const berrors::Error pause = server_.Pause();
    if (NotControllable(pause)) GTEST_SKIP() << "this backend cannot stop its server: " << pause;
    ASSERT_OK(pause);
    const auto short_deadline = [] { return bctx::WithTimeout(bctx::Background(), kDeadline); };
    const berrors::Error first = timed_out.call(coll, short_deadline());
    EXPECT_TRUE(berrors::Is(first, bctx::DeadlineExceeded)) << first;
    EXPECT_THAT(first.Text(), ::testing::HasSubstr("the call's deadline passed while waiting for"))
        << first;
    EXPECT_NE(AsClientError(first), nullptr) << "the driver's details are kept";
    // The timed-out call closed its connection, which is being opened again in the
    // background, so this call gets a client without one: it must open one, and cannot.
    const berrors::Error connect = client.Ping(short_deadline());
    EXPECT_TRUE(berrors::Is(connect, bctx::DeadlineExceeded)) << connect;
    EXPECT_THAT(connect.Text(), ::testing::HasSubstr("while opening a connection")) << connect;
    ASSERT_OK(server_.Resume());

    // Both connections are opened all the same once the server answers, by threads that then
    // give them back to the pool for the next calls, which open none.
    ASSERT_TRUE(Eventually([&] { return ThreadCount() <= threads; }, std::chrono::seconds(10)));
    ASSERT_OK(client.Ping(bctx::WithTimeout(bctx::Background(), std::chrono::seconds(10))));
    EXPECT_TRUE(neighbour.Next(bctx::Background())) << neighbour.Err();
    EXPECT_OK(neighbour.Close(bctx::Background()));

    const DriverWork work = Since(before, client.Stats());
    EXPECT_EQ(work.lost, 0u) << "the server was taken for lost";
    EXPECT_EQ(work.waits, 0u) << "a call waited for a server to select";
    EXPECT_EQ(work.closed, 1u) << "only the timed-out call's connection is closed";
    EXPECT_EQ(work.opened, 2u) << "one replaces it, one is the second call's";
    EXPECT_OK(client.Disconnect(bctx::Background()));
  }
}

// A thousand calls in a row that their deadlines end, against a server that does not answer,
// leave a bounded number of connections and no thread behind, and the client works as soon
// as the server does.
TEST_F(FaultTest, AThousandTimedOutCallsKeepThePoolBounded) {
  ASSERT_OK(client_.Ping(bctx::Background()));
  const std::size_t threads = ThreadCount();
  const ClientStats before = client_.Stats();
  const berrors::Error pause = server_.Pause();
  if (NotControllable(pause)) GTEST_SKIP() << "this backend cannot stop its server: " << pause;
  ASSERT_OK(pause);
  for (int i = 0; i < 1000; ++i) {
    const berrors::Error err = client_.Ping(bctx::WithTimeout(bctx::Background(), milliseconds(1)));
    ASSERT_TRUE(berrors::Is(err, bctx::DeadlineExceeded)) << i << ": " << err;
  }
  ASSERT_OK(server_.Resume());
  // Every connection opened for the calls is done opening once no background thread is left.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads; }, std::chrono::seconds(10)));
  ASSERT_OK(client_.Ping(bctx::WithTimeout(bctx::Background(), std::chrono::seconds(10))));

  const DriverWork work = Since(before, client_.Stats());
  EXPECT_EQ(work.lost, 0u);
  EXPECT_LE(work.opened - work.closed, 3u)
      << "opened " << work.opened << ", closed " << work.closed;
  EXPECT_LE(work.opened, 3u) << "at most two connections open at once while none answers";
}

// Opening a connection is bounded by the connect timeout, the handshake included, not by the
// (much longer) socket timeout: a call without a deadline that must open a connection to a
// server that accepts it and then says nothing ends within the client's own bounds.
TEST_F(FaultTest, ConnectTimeoutBoundsTheHandshake) {
  ClientOptions options;
  options.connect_timeout = milliseconds(300);
  options.server_selection_timeout = milliseconds(300);
  auto [client, cerr] = Client::Connect(bctx::Background(), uri_, Checked(options));
  ASSERT_OK(cerr);
  const Collection coll = client.Database(coll_.DatabaseName()).Collection("docs");
  ASSERT_OK(client.Ping(bctx::Background()));
  const berrors::Error pause = server_.Pause();
  if (NotControllable(pause)) GTEST_SKIP() << "this backend cannot stop its server: " << pause;
  ASSERT_OK(pause);
  // The client's one connection ends with a read its deadline cut short.
  bson::Document out;
  const berrors::Error late =
      coll.FindOne(bctx::WithTimeout(bctx::Background(), milliseconds(100)), {}, out);
  ASSERT_TRUE(berrors::Is(late, bctx::DeadlineExceeded)) << late;

  const auto start = Clock::now();
  const berrors::Error err = coll.FindOne(bctx::Background(), bson::Document(), out);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  EXPECT_TRUE(berrors::Is(err, ErrUnavailable)) << err;
  EXPECT_LE(took, *options.connect_timeout + *options.server_selection_timeout + kMargin);
  (void)client.Disconnect(bctx::Background());
}

// Without a deadline the client's own bounds end a call: the socket timeout for a server that
// stopped answering.
TEST_F(FaultTest, SocketTimeoutBoundsACallWithoutDeadline) {
  ClientOptions options;
  options.socket_timeout = milliseconds(300);
  auto [client, cerr] = Client::Connect(bctx::Background(), uri_, Checked(options));
  ASSERT_OK(cerr);
  const Collection coll = client.Database(coll_.DatabaseName()).Collection("docs");
  ASSERT_OK(client.Ping(bctx::Background()));
  const berrors::Error pause = server_.Pause();
  if (NotControllable(pause)) GTEST_SKIP() << "this backend cannot stop its server: " << pause;
  ASSERT_OK(pause);

  const auto start = Clock::now();
  bson::Document out;
  const berrors::Error err = coll.FindOne(bctx::Background(), bson::Document(), out);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  EXPECT_TRUE(berrors::Is(err, ErrUnavailable)) << err;
  EXPECT_LE(took, *options.socket_timeout + kMargin);
  (void)client.Disconnect(bctx::Background());
}

// A port where nothing listens: with a deadline the call ends at the deadline; without one at
// the client's server selection bound, set here through the URI and through the options.
TEST(UnreachableTest, CallsEndAtTheDeadlineOrTheClientsSelectionBound) {
  auto [port, perr] = mongotest::internal::FreeLoopbackPort();
  ASSERT_OK(perr);
  const std::string uri = "mongodb://127.0.0.1:" + std::to_string(port);
  {
    auto [client, err] = Client::Connect(bctx::Background(), uri);
    ASSERT_OK(err);
    const Collection coll = client.Database("fault_test").Collection("docs");
    const Millis worst = ExpectBoundedFailures(client, coll, kDeadline);
    std::cout << "unreachable server: worst time past the deadline " << worst.count() << " ms\n";
    const berrors::Error late = client.Ping(bctx::WithTimeout(bctx::Background(), kDeadline));
    EXPECT_TRUE(berrors::Is(late, bctx::DeadlineExceeded)) << late;
    EXPECT_NE(AsClientError(late), nullptr) << "the driver's details are kept";
  }
  ClientOptions options;
  options.server_selection_timeout = milliseconds(400);
  const std::vector<std::pair<std::string, ClientOptions>> setups = {
      {uri + "/?serverSelectionTimeoutMS=400", ClientOptions()}, {uri, options}};
  for (const auto& [setup_uri, setup_options] : setups) {
    SCOPED_TRACE(setup_uri);
    auto [client, err] = Client::Connect(bctx::Background(), setup_uri, setup_options);
    ASSERT_OK(err);
    const auto start = Clock::now();
    const berrors::Error ping = client.Ping(bctx::Background());
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    EXPECT_TRUE(berrors::Is(ping, ErrUnavailable)) << ping;
    EXPECT_GE(took, milliseconds(400));
    EXPECT_LE(took, milliseconds(400) + kMargin);
  }
}

TEST(UnreachableTest, NonPositiveBoundsAreRefused) {
  ClientOptions options;
  options.socket_timeout = milliseconds(0);
  auto [client, err] = Client::Connect(bctx::Background(), "mongodb://127.0.0.1:1", options);
  EXPECT_TRUE(berrors::Is(err, berrors::ErrInvalidArg)) << err;
}

}  // namespace
}  // namespace tagstore::mongo
