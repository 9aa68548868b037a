// Connect refuses a malformed connection URI with ErrInvalidArg and a text that says what is
// wrong, and neither that error nor the driver's log lines repeat a secret of the URI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/errors.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/blog/observer.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/mongo/driver_log.h"
#include "api/pkg/mongo/errors.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::mongo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPassword[] = "hunter2pw";

class UriTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDriverLogger(blog::Logger(observer_)); }
  void TearDown() override { SetDriverLogger(blog::Nop()); }

  // Connects with `uri`, checking that nothing logged or written to stderr holds the password.
  berrors::Result<Client> ConnectKeepingSecret(const std::string& uri) {
    observer_->Clear();
    ::testing::internal::CaptureStderr();
    auto result = Client::Connect(bctx::Background(), uri);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr(kPassword)));
    for (const blog::Entry& entry : observer_->Entries()) {
      EXPECT_THAT(entry.message, Not(HasSubstr(kPassword)));
    }
    return result;
  }

  std::shared_ptr<blog::Observer> observer_ = std::make_shared<blog::Observer>();
};

TEST_F(UriTest, RefusedUrisAreInvalidArgumentsThatSayWhatIsWrong) {
  struct Case {
    const char* name;
    std::string uri;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"bad port", "mongodb://user:hunter2pw@127.0.0.1:notaport/", "Port could not be parsed"},
      {"port out of range", "mongodb://user:hunter2pw@127.0.0.1:99999/",
       "Port could not be parsed"},
      {"empty host", "mongodb://user:hunter2pw@/", "Empty hostname"},
      {"empty host in a list", "mongodb://user:hunter2pw@127.0.0.1,/", "Empty hostname"},
      {"unknown scheme", "http://user:hunter2pw@127.0.0.1/", "Invalid URI Schema"},
      {"no scheme", "user:hunter2pw@127.0.0.1", "Invalid URI Schema"},
      {"empty", "", "Invalid URI Schema"},
      {"integer option not a number", "mongodb://user:hunter2pw@127.0.0.1/?connectTimeoutMS=abc",
       R"("connecttimeoutms": "abc")"},
      {"boolean option not a boolean", "mongodb://user:hunter2pw@127.0.0.1/?tls=maybe",
       R"("tls": "maybe")"},
      {"option out of range", "mongodb://user:hunter2pw@127.0.0.1/?zlibCompressionLevel=42",
       "zlibcompressionlevel"},
      {"unescaped ':' in the password", "mongodb://user:hunter2pw:x@127.0.0.1/",
       "must not have unescaped chars"},
      {"bad escape in the password", "mongodb://user:hunter2pw%ZZ@127.0.0.1/",
       "Incorrect URI escapes in password"},
      {"mechanism that takes no password",
       "mongodb://user:hunter2pw@127.0.0.1/?authMechanism=MONGODB-X509",
       "does not accept a password"},
      {"conflicting TLS key passwords",
       "mongodb://127.0.0.1/?sslClientCertificateKeyPassword=hunter2pw&"
       "tlsCertificateKeyFilePassword=hunter2pw2",
       "conflicts with"},
      {"password cut at an unescaped '/' into an option",
       "mongodb://user:1234/?hunter2pw@127.0.0.1", R"(URI option "****@127.0.0.1")"},
      {"NUL character", std::string("mongodb://user:hunter2pw@127.0.0.1/\0x", 37), "NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, err] = ConnectKeepingSecret(c.uri);
    EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
    EXPECT_THAT(err.Text(), HasSubstr(c.says));
    EXPECT_THAT(err.Text(), Not(HasSubstr(kPassword)));
    if (const ClientError* details = AsClientError(err)) {
      EXPECT_THAT(details->message, Not(HasSubstr(kPassword)));
    }
    EXPECT_FALSE(client.connected());
  }
}

TEST_F(UriTest, RefusalNamesTheDriversReasonAndWhatItLogged) {
  auto [client, err] = Client::Connect(bctx::Background(), "mongodb://127.0.0.1:notaport/");
  EXPECT_EQ(err.Text(),
            "invalidArgError: invalid connection URI: Invalid host string in URI (Port could not "
            "be parsed)");
}

// A password with an unescaped '/' whose first part reads as a port: the driver takes the
// rest as an option, accepts the URI and warns about the option.
TEST_F(UriTest, AcceptedUriLogsNoPassword) {
  auto [client, err] = ConnectKeepingSecret("mongodb://user:1234/?hunter2pw=1@127.0.0.1");
  ASSERT_OK(err);
  const auto warnings = observer_->FilterMessage(R"(Unsupported URI option "****")");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].level, blog::Level::kWarn);

  auto [with_password, perr] = ConnectKeepingSecret("mongodb://user:hunter2pw@127.0.0.1:1/");
  EXPECT_OK(perr);
  EXPECT_TRUE(with_password.connected());
}

}  // namespace
}  // namespace tagstore::mongo
