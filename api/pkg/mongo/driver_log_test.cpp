// The driver's own log lines reach the driver logger at their mapped level, and nothing of them
// reaches stderr once a logger is set. The driver logger is process-wide, so these tests have
// an executable of their own.
#include "api/pkg/mongo/driver_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/blog/observer.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::mongo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class DriverLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDriverLogger(blog::Logger(observer_));
    // Connect sets the driver up; it waits for no server.
    auto [client, err] = Client::Connect(bctx::Background(), "mongodb://127.0.0.1:1");
    ASSERT_OK(err);
    observer_->Clear();
  }

  void TearDown() override { SetDriverLogger(blog::Nop()); }

  std::shared_ptr<blog::Observer> observer_ = std::make_shared<blog::Observer>();
};

// URIs whose parsing makes the driver log a line.
TEST_F(DriverLogTest, UriProblemsArriveAtTheirLevelAndNotOnStderr) {
  struct Case {
    const char* uri;
    const char* line;
    blog::Level level;
  };
  const std::vector<Case> cases = {
      {"mongodb://127.0.0.1:notaport/", "Port could not be parsed", blog::Level::kError},
      {"mongodb://127.0.0.1/?notanoption=1", "Unsupported URI option \"notanoption\"",
       blog::Level::kWarn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    observer_->Clear();
    ::testing::internal::CaptureStderr();
    (void)Client::Connect(bctx::Background(), c.uri);
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(stderr_text, Not(HasSubstr(c.line)));
    const std::vector<blog::Entry> entries = observer_->FilterMessage(c.line);
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].level, c.level);
    EXPECT_EQ(entries[0].logger, "mongo.driver");
    const blog::Field* domain = blog::FindField(entries[0], "driver_domain");
    ASSERT_NE(domain, nullptr);
    EXPECT_EQ(domain->string_value(), "mongoc");
  }
}

TEST_F(DriverLogTest, EveryDriverLevelMaps) {
  struct Case {
    mongoc_log_level_t driver;
    std::optional<blog::Level> want;  // none: dropped
  };
  const std::vector<Case> cases = {
      {MONGOC_LOG_LEVEL_ERROR, blog::Level::kError},
      {MONGOC_LOG_LEVEL_CRITICAL, blog::Level::kError},
      {MONGOC_LOG_LEVEL_WARNING, blog::Level::kWarn},
      {MONGOC_LOG_LEVEL_MESSAGE, blog::Level::kInfo},
      {MONGOC_LOG_LEVEL_INFO, blog::Level::kInfo},
      {MONGOC_LOG_LEVEL_DEBUG, blog::Level::kDebug},
      {MONGOC_LOG_LEVEL_TRACE, std::nullopt},
  };
  for (const Case& c : cases) {
    const char* name = mongoc_log_level_str(c.driver);
    SCOPED_TRACE(name);
    observer_->Clear();
    mongoc_log(c.driver, "test-domain", "a %s line", name);
    const std::vector<blog::Entry> entries = observer_->Entries();
    if (!c.want) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].level, *c.want);
    EXPECT_EQ(entries[0].message, std::string("a ") + name + " line");
    const blog::Field* domain = blog::FindField(entries[0], "driver_domain");
    ASSERT_NE(domain, nullptr);
    EXPECT_EQ(domain->string_value(), "test-domain");
  }
}

// Servers without sessions refuse the "endSessions" that a closing pool sends; nothing is lost.
TEST_F(DriverLogTest, RefusedEndSessionsIsDropped) {
  mongoc_log(MONGOC_LOG_LEVEL_WARNING, "client",
             "Couldn't send \"endSessions\": no such command: 'endSessions'");
  EXPECT_TRUE(observer_->Entries().empty());
}

// In a process that sets no driver logger, warnings and errors are JSON lines on stderr and
// lower levels are dropped. Checked in a process of its own, whose driver logger is still the
// default.
bool DefaultLoggerWritesJSONToStderr() {
  ::testing::internal::CaptureStderr();
  (void)Client::Connect(bctx::Background(), "mongodb://127.0.0.1:notaport/");
  mongoc_log(MONGOC_LOG_LEVEL_INFO, "test-domain", "an info line");
  const std::string text = ::testing::internal::GetCapturedStderr();
  const bool ok = text.find(R"("level":"error")") != std::string::npos &&
                  text.find(R"("logger":"mongo.driver")") != std::string::npos &&
                  text.find(R"("msg":"Port could not be parsed")") != std::string::npos &&
                  text.find(R"("driver_domain":"mongoc")") != std::string::npos &&
                  text.find("an info line") == std::string::npos;
  if (!ok) std::cerr << "stderr was: " << text;
  return ok;
}

TEST(DriverLogDeathTest, DefaultWritesWarningsAndErrorsAsJSONToStderr) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(DefaultLoggerWritesJSONToStderr() ? 0 : 1), ::testing::ExitedWithCode(0),
              "");
}

}  // namespace
}  // namespace tagstore::mongo
