// Connect refuses a malformed connection URI, and client options it cannot work with, with
// ErrInvalidArg and a text that says what is wrong; neither that error nor the driver's log
// lines repeat a secret of the URI.
#include "api/pkg/mongo/uri.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// Every option whose name holds "password" is a secret, however many there are and wherever
// each stands among the options. The driver quotes both values when a TLS key password is
// given under its deprecated name too; no password is a part of another, so each one must be
// redacted on its own.
TEST_F(UriTest, EveryPasswordOptionIsRedactedWhereverItStands) {
  const std::vector<std::string> passwords = {"alpha1pw", "bravo2pw", "charlie3pw"};
  const std::string tls = "tlsCertificateKeyFilePassword=alpha1pw";
  const std::string ssl = "sslClientCertificateKeyPassword=bravo2pw";
  const std::vector<std::string> uris = {
      "mongodb://127.0.0.1/?" + tls + "&" + ssl,
      "mongodb://127.0.0.1/?" + ssl + "&" + tls,
      "mongodb://127.0.0.1/?appname=a&" + tls + "&connectTimeoutMS=5&" + ssl + "&w=1",
      "mongodb://127.0.0.1/?TLSCERTIFICATEKEYFILEPASSWORD=al%70ha1pw&SSL" + ssl.substr(3),
      "mongodb://user:charlie3pw@127.0.0.1/?" + tls + "&" + ssl,
  };
  for (const std::string& uri : uris) {
    SCOPED_TRACE(uri);
    observer_->Clear();
    ::testing::internal::CaptureStderr();
    auto [client, err] = Client::Connect(bctx::Background(), uri);
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
    EXPECT_THAT(err.Text(), HasSubstr("conflicts with"));
    const ClientError* details = AsClientError(err);
    ASSERT_NE(details, nullptr);
    for (const std::string& password : passwords) {
      EXPECT_THAT(err.Text(), Not(HasSubstr(password)));
      EXPECT_THAT(details->message, Not(HasSubstr(password)));
      EXPECT_THAT(stderr_text, Not(HasSubstr(password)));
      for (const blog::Entry& entry : observer_->Entries()) {
        EXPECT_THAT(entry.message, Not(HasSubstr(password)));
      }
    }
  }
}

// The problems that the driver logs while it parses make the error whatever the logger writes:
// a silent one loses nothing of the reason.
TEST_F(UriTest, SilentLoggerKeepsTheDriversReason) {
  SetDriverLogger(blog::Nop());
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

// Every bound of ClientOptions must be positive, server selection included: a zero or negative
// one is refused before any connection is made.
TEST(ClientOptionsTest, ConnectRefusesEveryTimeoutThatIsNotPositive) {
  using std::chrono::milliseconds;
  using Bound = std::optional<milliseconds> ClientOptions::*;
  const struct {
    const char* name;
    Bound bound;
  } bounds[] = {
      {"server_selection_timeout", &ClientOptions::server_selection_timeout},
      {"connect_timeout", &ClientOptions::connect_timeout},
      {"socket_timeout", &ClientOptions::socket_timeout},
  };
  const std::string uri = "mongodb://127.0.0.1:1/";
  for (const auto& b : bounds) {
    for (const milliseconds value : {milliseconds(0), milliseconds(-1), milliseconds::min()}) {
      SCOPED_TRACE(std::string(b.name) + " = " + std::to_string(value.count()) + " ms");
      ClientOptions options;
      options.*b.bound = value;
      auto [client, err] = Client::Connect(bctx::Background(), uri, options);
      EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
      EXPECT_FALSE(client.connected());
    }
    ClientOptions options;
    options.*b.bound = milliseconds(1);
    auto [client, err] = Client::Connect(bctx::Background(), uri, options);
    EXPECT_OK(err) << b.name << " = 1 ms";
  }
}

// One option set in a URI of any shape: with or without a path, a database, options (one of
// them the same, in any case) and credentials. The driver takes each result, with the option
// set and everything else of the URI as it was.
TEST(WithOptionTest, SetsOneOptionInAnyUri) {
  const struct {
    const char* uri;
    const char* want;
  } cases[] = {
      {"mongodb://h:1", "mongodb://h:1/?maxPoolSize=4"},
      {"mongodb://h:1/", "mongodb://h:1/?maxPoolSize=4"},
      {"mongodb://h:1/?", "mongodb://h:1/?maxPoolSize=4"},
      {"mongodb://h:1/app", "mongodb://h:1/app?maxPoolSize=4"},
      {"mongodb://h:1/app?w=1", "mongodb://h:1/app?w=1&maxPoolSize=4"},
      {"mongodb://user:pw@h:1/?authMechanism=SCRAM-SHA-256&directConnection=true",
       "mongodb://user:pw@h:1/?authMechanism=SCRAM-SHA-256&directConnection=true&maxPoolSize=4"},
      {"mongodb://us%2Fer:p%40%2F%3Fw@a:1,b:2/app?replicaSet=rs&",
       "mongodb://us%2Fer:p%40%2F%3Fw@a:1,b:2/app?replicaSet=rs&maxPoolSize=4"},
      {"mongodb://user:pw@h:1", "mongodb://user:pw@h:1/?maxPoolSize=4"},
      {"mongodb://h:1/?maxpoolsize=100&w=1&MAXPOOLSIZE=7",
       "mongodb://h:1/?w=1&maxPoolSize=4"},  // replaced, whatever the case
      {"mongodb://h:1/?maxPoolSizeX=1", "mongodb://h:1/?maxPoolSizeX=1&maxPoolSize=4"},
      {"mongodb+srv://user:pw@cluster.example.com/?tls=true",
       "mongodb+srv://user:pw@cluster.example.com/?tls=true&maxPoolSize=4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const std::string uri = internal::WithOption(c.uri, "maxPoolSize", "4");
    EXPECT_EQ(uri, c.want);
    if (std::string_view(c.uri).starts_with("mongodb+srv")) continue;  // the driver resolves it
    bson_error_t error;
    mongoc_uri_t* before = mongoc_uri_new_with_error(c.uri, &error);
    ASSERT_NE(before, nullptr) << error.message;
    mongoc_uri_t* after = mongoc_uri_new_with_error(uri.c_str(), &error);
    ASSERT_NE(after, nullptr) << error.message;
    EXPECT_EQ(mongoc_uri_get_option_as_int32(after, MONGOC_URI_MAXPOOLSIZE, 0), 4);
    const auto text = [](const char* s) { return std::string(s == nullptr ? "(none)" : s); };
    EXPECT_EQ(text(mongoc_uri_get_username(after)), text(mongoc_uri_get_username(before)));
    EXPECT_EQ(text(mongoc_uri_get_password(after)), text(mongoc_uri_get_password(before)));
    EXPECT_EQ(text(mongoc_uri_get_database(after)), text(mongoc_uri_get_database(before)));
    EXPECT_EQ(text(mongoc_uri_get_auth_mechanism(after)),
              text(mongoc_uri_get_auth_mechanism(before)));
    EXPECT_EQ(text(mongoc_uri_get_replica_set(after)), text(mongoc_uri_get_replica_set(before)));
    mongoc_uri_destroy(after);
    mongoc_uri_destroy(before);
  }
  // A value is percent-encoded where it must be, and the driver reads it back as given.
  const std::string named = internal::WithOption("mongodb://h:1", "appname", "a b&c=d/e?f%:,");
  EXPECT_EQ(named, "mongodb://h:1/?appname=a%20b%26c%3Dd%2Fe%3Ff%25:,");
  bson_error_t error;
  mongoc_uri_t* parsed = mongoc_uri_new_with_error(named.c_str(), &error);
  ASSERT_NE(parsed, nullptr) << error.message;
  EXPECT_STREQ(mongoc_uri_get_appname(parsed), "a b&c=d/e?f%:,");
  mongoc_uri_destroy(parsed);
}

}  // namespace
}  // namespace tagstore::mongo
