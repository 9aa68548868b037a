/*
 * Tests a harness that gives a test its own MongoDB-compatible server, from pure helpers
 * (settings, argument lists, output parsing) up to servers that are started, queried and
 * terminated. Environment variables, changed for one scope at a time, pick the backend and point
 * it at a real binary or at a shell script standing in for a server or for `docker`. Tests of
 * failed starts then look for leftovers: entries in the temporary directory, and processes whose
 * command line mentions the scratch path. The environment belongs to the whole process, so these
 * tests must not run concurrently within one process.
 */
#include "api/pkg/testing/mongotest/mongotest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/mongo/uri.h"
#include "api/pkg/testing/mongotest/files.h"
#include "api/pkg/testing/mongotest/internal.h"
#include "api/pkg/testing/mongotest/leak_check.h"
#include "api/pkg/testing/mongotest/net.h"
#include "api/pkg/testing/mongotest/process.h"
#include "api/pkg/testing/testutil/plancheck.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::mongotest {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// Sets (or with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before Set runs, because setenv and unsetenv may
  // invalidate the pointer that getenv returned.
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Set(value);
  }
  // A copy would restore the variable a second time, perhaps after another guard had already
  // changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Locals are destroyed in reverse order, so nested guards of one variable unwind to the value
  // that was there before the first.
  ~ScopedEnv() { Set(old_); }

 private:
  // An empty string and nullopt differ: the first leaves the variable set but empty, the second
  // removes it.
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  // Holds nullopt when the variable was unset at construction, so that the destructor removes it
  // again instead of leaving it empty.
  std::optional<std::string> old_;
};

// A scratch directory for one test, removed afterwards.
internal::TempDir Scratch() {
  // A failure is recorded without ending the test here, since a function that returns a value
  // cannot use the ASSERT macros.
  auto [dir, err] = internal::TempDir::Make("mongotest-test-");
  EXPECT_OK(err);
  // `dir` is a structured binding, which a return statement does not move from by itself; the
  // explicit std::move hands the directory over instead of asking for a copy.
  return std::move(dir);
}

// The stream is a temporary, so the file is flushed and closed at the end of its statement. That
// has to come before the script runs: Linux refuses to execute a file that is still open for
// writing.
void WriteScript(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// The ferretdb binary the harness would use, or empty.
std::string FerretDBBinary() {
  // getenv gives null for an unset variable, and a null pointer must not be turned into a string,
  // so both lookups fall back to "" below.
  const char* env = std::getenv(internal::kFerretDBBinVar);
  const char* path = std::getenv("PATH");
  auto [bin, err] = internal::FindFerretDB(env != nullptr ? env : "", MONGOTEST_FERRETDB_DEFAULT,
                                           path != nullptr ? path : "");
  return err ? "" : bin;
}

// ---- Settings ----

TEST(Settings, BackendsForEachValue) {
  using B = Backend;
  // The comparison is of whole vectors, so order counts: "auto" must give docker, mongod,
  // ferretdb, memory in that sequence. The external backend is absent from it and is reached only
  // by its own name.
  const struct {
    const char* setting;
    std::vector<Backend> want;
  } cases[] = {
      {"", {B::kDocker, B::kMongod, B::kFerretDB, B::kMemory}},
      {"auto", {B::kDocker, B::kMongod, B::kFerretDB, B::kMemory}},
      {"docker", {B::kDocker}},
      {"mongod", {B::kMongod}},
      {"ferretdb", {B::kFerretDB}},
      {"memory", {B::kMemory}},
      {"external", {B::kExternal}},
  };
  for (const auto& c : cases) {
    auto [got, err] = internal::BackendsFor(c.setting);
    EXPECT_OK(err) << c.setting;
    EXPECT_EQ(got, c.want) << c.setting;
  }
  // Values are neither trimmed nor case-folded: "ferretdb " and "Auto" are errors. The message
  // must put the value in quotes, which makes a trailing space visible.
  for (const char* bad : {"mongo", "Auto", "ferretdb ", "podman"}) {
    auto [got, err] = internal::BackendsFor(bad);
    EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
    EXPECT_THAT(err.Text(),
                AllOf(HasSubstr("MONGO_TEST_BACKEND"), HasSubstr("\"" + std::string(bad) + "\""),
                      HasSubstr("auto, docker, mongod, ferretdb, memory, external")));
  }
}

// A mistyped backend must be an error rather than fall back to "auto", or a run could quietly use
// another server than the one asked for.
TEST(Settings, UnknownBackendEndsRunBeforeAnythingStarts) {
  const ScopedEnv backend("MONGO_TEST_BACKEND", "mongo");
  auto [server, err] = mongotest::Run(bctx::Background(), "mongo:6");
  EXPECT_ERROR_IS(err, berrors::ErrInvalidArg);
  EXPECT_THAT(err.Text(), HasSubstr("\"mongo\""));
}

// The setting is a decimal number of seconds, so "2.5" becomes 2500 ms and "90" becomes 90000 ms;
// an empty setting selects the default.
TEST(Settings, StartTimeout) {
  using std::chrono::milliseconds;
  EXPECT_EQ(internal::StartTimeoutFor("").value, internal::kDefaultStartTimeout);
  EXPECT_EQ(internal::StartTimeoutFor("2.5").value, milliseconds(2500));
  EXPECT_EQ(internal::StartTimeoutFor("90").value, milliseconds(90'000));
  // "5s" has text after the number, and "inf" and "nan" are words that the usual floating-point
  // parsers accept, so a check that parsing succeeded would not be enough to refuse them.
  for (const char* bad : {"0", "-1", "5s", "abc", "inf", "nan"}) {
    EXPECT_ERROR_IS(internal::StartTimeoutFor(bad).err, berrors::ErrInvalidArg) << bad;
  }
}

// The external server's endpoint is the URI without its scheme, so that "mongodb://" + endpoint
// names the same server; a "/" that ends the host list goes, so that a path can follow.
TEST(Settings, ExternalEndpoint) {
  const struct {
    const char* uri;
    const char* want;
  } cases[] = {
      {"mongodb://127.0.0.1:27017", "127.0.0.1:27017"},
      {"mongodb://127.0.0.1:27017/", "127.0.0.1:27017"},
      {"mongodb://u:p@a:1,b:2/", "u:p@a:1,b:2"},
      {"mongodb://127.0.0.1:27017/?authSource=admin", "127.0.0.1:27017/?authSource=admin"},
      {"mongodb://127.0.0.1:27017/auth", "127.0.0.1:27017/auth"},
      {"mongodb://user:pw@127.0.0.1:27017/?authMechanism=SCRAM-SHA-256&directConnection=true",
       "user:pw@127.0.0.1:27017/?authMechanism=SCRAM-SHA-256&directConnection=true"},
  };
  for (const auto& c : cases) {
    auto [endpoint, err] = internal::ExternalEndpoint(c.uri);
    EXPECT_OK(err) << c.uri;
    EXPECT_EQ(endpoint, c.want) << c.uri;
  }
  // The last two have the right scheme but leave no host once it and the final "/" are gone, so
  // they must fail here and not later as a puzzling connection error.
  for (const char* bad : {"", "http://127.0.0.1:27017", "mongodb://", "mongodb:///"}) {
    EXPECT_ERROR_IS(internal::ExternalEndpoint(bad).err, berrors::ErrInvalidArg) << bad;
  }
}

// These are the same words that BackendsFor accepts, so a name printed in an error message can be
// used as the value of MONGO_TEST_BACKEND.
TEST(Settings, BackendNames) {
  EXPECT_EQ(BackendName(Backend::kDocker), "docker");
  EXPECT_EQ(BackendName(Backend::kMongod), "mongod");
  EXPECT_EQ(BackendName(Backend::kFerretDB), "ferretdb");
  EXPECT_EQ(BackendName(Backend::kMemory), "memory");
  EXPECT_EQ(BackendName(Backend::kExternal), "external");
}

// ---- Request and customizers ----

TEST(Request, CustomizersRunInOrderAfterTheDefaults) {
  // `record` is placed before and after WithImage. The first call sees the image passed to
  // BuildRequest and the second sees the replacement, which proves both the order and that the
  // customizers share one request.
  std::vector<std::string> seen;
  // The return type is spelled out because `return {}` gives a lambda nothing to deduce it from.
  const Customizer record = [&](ContainerRequest& r) -> berrors::Error {
    seen.push_back(r.image);
    return {};
  };
  auto [req, err] = internal::BuildRequest("mongo:6", {record, WithImage("mongo:latest"), record});
  ASSERT_OK(err);
  EXPECT_THAT(seen, ElementsAre("mongo:6", "mongo:latest"));
  EXPECT_EQ(req.image, "mongo:latest");
  EXPECT_THAT(req.exposed_ports, ElementsAre("27017/tcp"));
  EXPECT_THAT(req.env, IsEmpty());
}

TEST(Request, CustomizerErrorEndsRun) {
  // The check below is for this very error, so Run has to pass a customizer's error on in a form
  // that still matches, not merely quote its text.
  berrors::Error boom = berrors::Error::New("boom");
  bool later_ran = false;
  auto [server, err] = mongotest::Run(
      bctx::Background(), "mongo:6", [&](ContainerRequest&) { return boom; },
      [&](ContainerRequest&) {
        later_ran = true;
        return berrors::Error();
      });
  EXPECT_ERROR_IS(err, boom);
  EXPECT_FALSE(later_ran);
  // A failed Run still yields a handle, and terminating it succeeds, so callers can clean up
  // without first asking whether the start worked.
  EXPECT_OK(server.Terminate(bctx::Background()));
}

TEST(Request, DockerRunsTheCustomizedImage) {
  auto [req, err] = internal::BuildRequest("mongo:6", {WithImage("mongo:latest")});
  ASSERT_OK(err);
  auto [args, aerr] = internal::DockerRunArgs(req, "mongotest-x");
  ASSERT_OK(aerr);
  // Docker takes what follows the image as the command to run inside the container, so options
  // have to come before it and the image has to be last.
  EXPECT_EQ(args.front(), "run");
  EXPECT_EQ(args.back(), "mongo:latest");
  // The empty field between the two colons leaves the choice of host port to Docker, so parallel
  // runs do not collide; the address keeps the port on the loopback interface.
  EXPECT_THAT(args, Contains("--publish=127.0.0.1::27017/tcp"));
  EXPECT_THAT(args, Contains("--name=mongotest-x"));
  EXPECT_THAT(args, Not(Contains(HasSubstr("mongo:6"))));
  EXPECT_THAT(args, Not(Contains(HasSubstr("--env"))));  // no user, no password
  EXPECT_EQ(internal::MongoPort(req).value, "27017/tcp");
}

TEST(Request, DockerArgvKeepsOutsideInputInOneArgument) {
  ContainerRequest req;
  req.image = "mongo:7";
  // The value holds a space and something that looks like an option. It must stay within one
  // argument, so that Docker reads "UTC --privileged" as the value of TZ and not as a further
  // flag.
  req.env = {{"TZ", "UTC --privileged"}, {"MONGO_INITDB_ROOT_USERNAME", "u"}};
  auto [args, err] = internal::DockerRunArgs(req, "n");
  ASSERT_OK(err);
  EXPECT_THAT(args, Contains("--env=TZ=UTC --privileged"));
  EXPECT_THAT(args, Contains("--env=MONGO_INITDB_ROOT_USERNAME=u"));
  EXPECT_EQ(args.back(), "mongo:7");

  // A request is written as image, exposed ports, environment. Each row spoils one of the three
  // and keeps the other two valid, so the error can only come from the field that `what` names.
  const struct {
    const char* what;
    ContainerRequest req;
  } bad[] = {
      {"empty image", {"", {"27017/tcp"}, {}}},
      {"image read as an option", {"--privileged", {"27017/tcp"}, {}}},
      {"image with a space", {"mongo:7 --rm", {"27017/tcp"}, {}}},
      {"image with a newline", {"mongo\n", {"27017/tcp"}, {}}},
      {"port with a command", {"mongo", {"27017;true"}, {}}},
      {"port out of range", {"mongo", {"70000/tcp"}, {}}},
      {"unknown protocol", {"mongo", {"27017/xyz"}, {}}},
      {"variable name with =", {"mongo", {"27017/tcp"}, {{"A=B", "c"}}}},
      {"empty variable name", {"mongo", {"27017/tcp"}, {{"", "c"}}}},
  };
  for (const auto& c : bad) {
    EXPECT_ERROR_IS(internal::DockerRunArgs(c.req, "n").err, berrors::ErrInvalidArg) << c.what;
  }
  // A request that exposes only another port has no MongoDB port to report. MongoPort must fail
  // rather than settle for 8080, where the harness would wait for a server in vain.
  ContainerRequest no_mongo_port;
  no_mongo_port.exposed_ports = {"8080/tcp"};
  EXPECT_ERROR_IS(internal::MongoPort(no_mongo_port).err, berrors::ErrInvalidArg);
}

TEST(Request, DockerOutputParsing) {
  EXPECT_EQ(internal::ParseDockerPort("127.0.0.1:49153\n").value, 49153);
  EXPECT_EQ(internal::ParseDockerPort("[::1]:5\r\n127.0.0.1:6\r\n").value, 6);
  EXPECT_EQ(internal::ParseDockerPort("0.0.0.0:1234\n[::]:1234\n").value, 1234);
  // The second input has only an IPv6 address, and the third a number above 65535, the highest
  // port.
  for (const char* bad : {"", "[::1]:5\n", "127.0.0.1:99999\n", "Error: No public port\n"}) {
    EXPECT_TRUE(internal::ParseDockerPort(bad).err) << bad;
  }
  // Both log styles have to be recognized: JSON lines with a capital "Waiting", and plain text
  // lines with a small one.
  EXPECT_TRUE(internal::ShowsWaitingForConnections(
      R"({"t":{"$date":"2024-01-01T00:00:00.000+00:00"},"s":"I","c":"NETWORK","id":23016,)"
      R"("ctx":"listener","msg":"Waiting for connections","attr":{"port":27017,"ssl":"off"}})"));
  EXPECT_TRUE(internal::ShowsWaitingForConnections("[initandlisten] waiting for connections on"));
  // A message that merely mentions listening does not count as ready.
  EXPECT_FALSE(internal::ShowsWaitingForConnections(R"({"msg":"Listening on","attr":{}})"));
}

TEST(Request, LocalServerArgvSetsEverythingExplicitly) {
  // The directory contains a space and a percent sign on purpose. In the SQLite URL they must be
  // escaped, as %20 and %25, since a raw "%" would be read as the start of an escape; --state-dir
  // is a plain path and keeps them as they are.
  const auto args = internal::FerretDBArgs("/t/a b%/data/", "/t/a b%", 41000);
  EXPECT_EQ(args.front(), "ferretdb");
  // Settings that are switched off or left at a usual value are still passed, even as an empty
  // "--listen-unix=", because FerretDB also reads its settings from environment variables and a
  // flag left out could be filled in from there.
  for (const char* want :
       {"--handler=sqlite", "--sqlite-url=file:/t/a%20b%25/data/", "--listen-addr=127.0.0.1:41000",
        "--state-dir=/t/a b%", "--debug-addr=-", "--telemetry=disable", "--log-level=error",
        "--listen-unix=", "--listen-tls=", "--mode=normal"}) {
    EXPECT_THAT(args, Contains(want));
  }
  EXPECT_THAT(internal::MongodArgs("/t/db", 41001),
              ElementsAre("mongod", "--dbpath", "/t/db", "--port", "41001", "--bind_ip",
                          "127.0.0.1", "--nounixsocket"));

  // The JVM writes nothing outside its directory, and listens where the harness looks.
  const auto jvm = internal::MemoryServerArgs("/tools/m.jar", "/t/a b", 41002);
  // The first element is the program name as the process sees it, not an argument to it.
  EXPECT_EQ(jvm.front(), "java");
  // Without -XX:-UsePerfData a JVM keeps a file under /tmp/hsperfdata_USER, outside its own
  // directory, which a killed process cannot remove. The JVM replaces %p with its process id.
  EXPECT_THAT(
      jvm, AllOf(Contains("-XX:-UsePerfData"), Contains("-XX:ErrorFile=/t/a b/hs_err_pid%p.log"),
                 Contains("-Djava.io.tmpdir=/t/a b"), Contains("-Djava.net.preferIPv4Stack=true")));
  // What follows the jar goes to the program inside it and no longer to the JVM, so the JVM's
  // options must all come before "-jar".
  EXPECT_THAT(std::vector<std::string>(jvm.end() - 4, jvm.end()),
              ElementsAre("-jar", "/tools/m.jar", "127.0.0.1", "41002"));
  // The JVM and its launcher read these three variables by themselves, so they have to be taken
  // out of the environment. Names are compared whole: MY_JAVA_OPTIONS ends in "_JAVA_OPTIONS" and
  // still stays, as does JAVA_HOME.
  EXPECT_THAT(internal::WithoutJavaOptions({"PATH=/bin", "JAVA_TOOL_OPTIONS=-Xmx1m",
                                            "_JAVA_OPTIONS=-Xmx1m", "JDK_JAVA_OPTIONS=-Xmx1m",
                                            "JAVA_HOME=/jdk", "MY_JAVA_OPTIONS=x"}),
              ElementsAre("PATH=/bin", "JAVA_HOME=/jdk", "MY_JAVA_OPTIONS=x"));
}

TEST(Request, FindFerretDB) {
  internal::TempDir dir = Scratch();
  const std::string exe = dir.path() + "/ferretdb";
  const std::string other = dir.path() + "/other";
  const std::string plain = dir.path() + "/plain";
  WriteScript(exe, "#!/bin/sh\n");
  WriteScript(other, "#!/bin/sh\n");
  std::ofstream(plain) << "not executable";

  EXPECT_EQ(internal::FindFerretDB(other, exe, "").value, other);         // FERRETDB_BIN first
  EXPECT_EQ(internal::FindFerretDB("", other, dir.path()).value, other);  // then the default
  // The PATH given here starts with a directory that does not exist; the search has to go on to
  // the next entry.
  EXPECT_EQ(internal::FindFerretDB("", "/nonexistent/ferretdb", "/nonexistent:" + dir.path()).value,
            exe);  // then PATH

  // A FERRETDB_BIN that cannot be executed is an error, although the default and PATH both offer a
  // usable binary here. Falling back would run another server than the one the user named.
  auto [bin, err] = internal::FindFerretDB(plain, exe, dir.path());
  EXPECT_THAT(err.Text(), AllOf(HasSubstr("FERRETDB_BIN"), HasSubstr(plain)));
  // With the variable unset and nothing found, the message must list the three places that were
  // tried, so that the reader can mend whichever suits.
  auto [none, nerr] = internal::FindFerretDB("", "/nonexistent/ferretdb", "/nonexistent");
  EXPECT_THAT(nerr.Text(), AllOf(HasSubstr("FERRETDB_BIN is unset"),
                                 HasSubstr("/nonexistent/ferretdb"), HasSubstr("PATH")));
}

TEST(Request, FindMemoryServer) {
  internal::TempDir dir = Scratch();
  const std::string java = dir.path() + "/java";
  const std::string jar = dir.path() + "/m.jar";
  const std::string other = dir.path() + "/other.jar";
  WriteScript(java, "#!/bin/sh\n");
  // The lookup only needs a readable file and does not open it as an archive, so any content will
  // do.
  std::ofstream(jar) << "jar";
  std::ofstream(other) << "jar";

  auto [env_first, err] = internal::FindMemoryServer(other, jar, "/nonexistent:" + dir.path());
  ASSERT_OK(err);
  EXPECT_EQ(env_first.jar, other);  // MEMORY_SERVER_JAR first
  EXPECT_EQ(env_first.java, java);  // java from PATH
  EXPECT_EQ(internal::FindMemoryServer("", jar, dir.path()).value.jar, jar);  // then the default

  // In the first two rows the default jar is usable, yet the bad MEMORY_SERVER_JAR must still be
  // reported. The second row passes a directory, which exists but is not a file that java could
  // run.
  const struct {
    const char* what;
    std::string env_jar, default_jar, path;
    std::vector<std::string> want;
  } bad[] = {
      {"missing jar of the variable",
       dir.path() + "/none.jar",
       jar,
       dir.path(),
       {"MEMORY_SERVER_JAR=\"" + dir.path() + "/none.jar\"", "not a readable file"}},
      {"a directory for a jar", dir.path(), jar, dir.path(), {"not a readable file"}},
      {"no default jar",
       "",
       "/nonexistent/m.jar",
       dir.path(),
       {"MEMORY_SERVER_JAR is unset", "/nonexistent/m.jar does not exist"}},
      {"no java", "", jar, "/nonexistent", {"no `java` on PATH"}},
  };
  for (const auto& c : bad) {
    auto [found, ferr] = internal::FindMemoryServer(c.env_jar, c.default_jar, c.path);
    // Fatal, because the message of a successful lookup has nothing worth comparing.
    ASSERT_TRUE(ferr) << c.what;
    for (const auto& w : c.want) EXPECT_THAT(ferr.Text(), HasSubstr(w)) << c.what;
  }
}

// ---- Backends that are not there ----

TEST(Unavailable, ErrorNamesTheBackendAndHowToGetIt) {
  // This directory stays empty and serves as the whole PATH, which hides the tools installed on
  // the machine. The jar goes into another directory so that this one holds nothing at all.
  internal::TempDir empty = Scratch();
  internal::TempDir files = Scratch();
  const std::string jar = files.path() + "/m.jar";
  std::ofstream(jar) << "jar";
  // In `env`, nullopt unsets a variable. The "auto" row makes all four backends unavailable at
  // once and expects the reason for each, since a user of "auto" cannot tell which one was meant
  // to work.
  const struct {
    const char* backend;
    std::vector<std::pair<const char*, std::optional<std::string>>> env;
    std::vector<std::string> want;
  } cases[] = {
      {"ferretdb",
       {{"FERRETDB_BIN", "/nonexistent/ferretdb"}},
       {"ferretdb", "FERRETDB_BIN=\"/nonexistent/ferretdb\"", "scripts/setup.sh"}},
      {"mongod", {{"PATH", empty.path()}}, {"mongod", "PATH", "install the MongoDB server"}},
      {"memory",
       {{"MEMORY_SERVER_JAR", "/nonexistent/m.jar"}},
       {"memory", "MEMORY_SERVER_JAR=\"/nonexistent/m.jar\"", "scripts/setup.sh"}},
      {"memory",
       {{"PATH", empty.path()}, {"MEMORY_SERVER_JAR", jar}},
       {"memory", "no `java` on PATH", "scripts/setup.sh"}},
      {"docker", {{"PATH", empty.path()}}, {"docker", "PATH", "Docker-compatible engine"}},
      {"external", {{"MONGO_TEST_URI", std::nullopt}}, {"external", "MONGO_TEST_URI"}},
      {"external",
       {{"MONGO_TEST_URI", "http://127.0.0.1:1"}},
       {"external", "does not start with \"mongodb://\""}},
      {"auto",
       {{"PATH", empty.path()},
        {"FERRETDB_BIN", "/nonexistent/ferretdb"},
        {"MEMORY_SERVER_JAR", "/nonexistent/m.jar"}},
       {"docker: no `docker` command on PATH", "mongod: no `mongod` on PATH",
        "ferretdb: FERRETDB_BIN", "memory: MEMORY_SERVER_JAR",
        "docker, mongod, ferretdb and memory", "Docker-compatible engine",
        "install the MongoDB server", "scripts/setup.sh", "MONGO_TEST_URI"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    const ScopedEnv backend("MONGO_TEST_BACKEND", c.backend);
    // A ScopedEnv can be neither copied nor moved, so the vector holds pointers to them. They live
    // until the end of the loop body, which keeps the settings in force during Run and restores
    // them before the next row.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    auto [server, err] = mongotest::Run(bctx::Background(), "mongo:6");
    ASSERT_TRUE(err);
    for (const auto& w : c.want) EXPECT_THAT(err.Text(), HasSubstr(w));
  }
}

TEST(Unavailable, DockerEngineThatDoesNotAnswer) {
  const char* path = std::getenv("PATH");
  // A client without an engine is another failure than no client at all, so this test needs a real
  // `docker` command to get past the lookup.
  if (internal::FindExecutable("docker", path != nullptr ? path : "").empty()) {
    GTEST_SKIP() << "no docker client on PATH";
  }
  internal::TempDir dir = Scratch();
  const ScopedEnv backend("MONGO_TEST_BACKEND", "docker");
  // The socket does not exist, so the client finds no engine even on a machine where Docker is
  // running.
  const ScopedEnv host("DOCKER_HOST", "unix://" + dir.path() + "/no-engine.sock");
  auto [server, err] = mongotest::Run(bctx::Background(), "mongo:6");
  EXPECT_THAT(err.Text(), AllOf(HasSubstr("docker"), HasSubstr("did not answer `docker version`"),
                                HasSubstr("Docker-compatible engine")));
}

TEST(Unavailable, LocalBackendsRefuseWhatOnlyAContainerCanDo) {
  const ScopedEnv backend("MONGO_TEST_BACKEND", "ferretdb");
  auto [server, err] = mongotest::Run(bctx::Background(), "mongo:6", [](ContainerRequest& r) {
    // The image's start script acts on this variable; a server started directly would ignore it
    // and come up without the user. The request is therefore refused, with a pointer to the
    // backend that can honor it.
    r.env["MONGO_INITDB_ROOT_USERNAME"] = "root";
    return berrors::Error();
  });
  EXPECT_THAT(err.Text(), AllOf(HasSubstr("MONGO_INITDB_ROOT_USERNAME"),
                                HasSubstr("MONGO_TEST_BACKEND=docker")));
}

// A default-constructed handle owns no server: terminating it succeeds however often it is called,
// while asking for its endpoint is an error.
TEST(Container, EmptyHandle) {
  Container empty;
  EXPECT_OK(empty.Terminate(bctx::Background()));
  EXPECT_OK(empty.Terminate(bctx::Background()));
  EXPECT_TRUE(empty.Endpoint(bctx::Background(), "").err);
  EXPECT_EQ(empty.image(), "");
}

// ---- Starts that fail ----

// A fake server binary in `dir`, run as FERRETDB_BIN with TMPDIR set to `tmp`.
struct FakeServer {
  // Must stay the first member: the two paths below are built from it during construction. They
  // are kept apart so that what the harness leaves in `tmp` is not mixed up with the scripts.
  internal::TempDir scratch = Scratch();
  std::string bin_dir = scratch.path() + "/bin";
  std::string tmp = scratch.path() + "/tmp";
  // The link gives `sleep` a path inside the scratch directory. That path shows up in the command
  // line of the process, which is how ProcessesMentioning finds it; a plain `sleep 1000` would be
  // overlooked.
  FakeServer() {
    ::mkdir(bin_dir.c_str(), 0700);
    ::mkdir(tmp.c_str(), 0700);
    ::symlink("/bin/sleep", (bin_dir + "/sleeper").c_str());
  }
};

TEST(FailedStart, EarlyExitIsRetriedAndReportsTheLog) {
  FakeServer fake;
  // Each start appends one line to "starts" beside the script, which counts the attempts. The
  // script then echoes its first argument to stderr and exits with 3, two marks that the error
  // message has to carry.
  WriteScript(fake.bin_dir + "/ferretdb",
              "#!/bin/sh\necho x >> \"$(dirname \"$0\")/starts\"\n"
              "echo \"fake server cannot start: $1\" >&2\nexit 3\n");
  const ScopedEnv backend("MONGO_TEST_BACKEND", "ferretdb");
  const ScopedEnv bin("FERRETDB_BIN", fake.bin_dir + "/ferretdb");
  // Declared after `fake`, so TMPDIR and the other variables are restored before the directories
  // they point into are removed.
  const ScopedEnv tmp("TMPDIR", fake.tmp);
  auto [server, err] = mongotest::Run(bctx::Background(), "mongo:6");
  EXPECT_THAT(err.Text(), AllOf(HasSubstr("the ferretdb backend cannot start a server"),
                                HasSubstr("exited with status 3"),
                                HasSubstr("fake server cannot start: --mode=normal")));
  std::ifstream starts(fake.bin_dir + "/starts");
  const std::string count((std::istreambuf_iterator<char>(starts)),
                          std::istreambuf_iterator<char>());
  EXPECT_EQ(count, "x\nx\nx\n");  // three attempts, each on a new port
  // Each failed attempt has to clean up after itself, not only the last one.
  EXPECT_THAT(leakcheck::Entries(fake.tmp), IsEmpty());
}

TEST(FailedStart, ServerThatNeverAnswersIsKilledWithItsChildren) {
  // A signal that a shell ignores stays ignored in the programs it starts, which is how the
  // sleeper comes to ignore SIGTERM as well.
  FakeServer fake;
  // Ignores SIGTERM, and so does its child; only SIGKILL to the whole group ends them.
  WriteScript(fake.bin_dir + "/ferretdb",
              "#!/bin/sh\ntrap '' TERM\n\"$(dirname \"$0\")/sleeper\" 1000 &\nwait\n");
  const ScopedEnv backend("MONGO_TEST_BACKEND", "ferretdb");
  const ScopedEnv bin("FERRETDB_BIN", fake.bin_dir + "/ferretdb");
  const ScopedEnv tmp("TMPDIR", fake.tmp);
  // Half a second keeps the test short; the server never opens its port, so the start always runs
  // into this limit.
  const ScopedEnv timeout("MONGO_TEST_START_TIMEOUT", "0.5");
  const auto start = std::chrono::steady_clock::now();
  auto [server, err] = mongotest::Run(bctx::Background(), "mongo:6");
  // Ten seconds leave room for the start timeout and the attempt at a gentle stop, but are far
  // below the 1000 seconds that waiting for the sleeper would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_THAT(err.Text(), HasSubstr("did not answer ping"));
  EXPECT_THAT(leakcheck::Entries(fake.tmp), IsEmpty());
  EXPECT_THAT(leakcheck::ProcessesMentioning(fake.scratch.path()), IsEmpty());
}

TEST(FailedStart, CanceledContextStopsTheStart) {
  FakeServer fake;
  // `exec` replaces the shell, so the process the harness started is the sleeper itself. It stays
  // alive and never listens, which leaves only the context to end the wait.
  WriteScript(fake.bin_dir + "/ferretdb", "#!/bin/sh\nexec \"$(dirname \"$0\")/sleeper\" 1000\n");
  const ScopedEnv backend("MONGO_TEST_BACKEND", "ferretdb");
  const ScopedEnv bin("FERRETDB_BIN", fake.bin_dir + "/ferretdb");
  const ScopedEnv tmp("TMPDIR", fake.tmp);
  const bctx::Context ctx = bctx::WithTimeout(bctx::Background(), std::chrono::milliseconds(300));
  auto [server, err] = mongotest::Run(ctx, "mongo:6");
  // The caller must get the context's own error, to tell its deadline from a server that failed.
  // The cleanup checked below has to work even though that context has already expired.
  EXPECT_ERROR_IS(err, bctx::DeadlineExceeded);
  EXPECT_THAT(leakcheck::Entries(fake.tmp), IsEmpty());
  EXPECT_THAT(leakcheck::ProcessesMentioning(fake.scratch.path()), IsEmpty());
}

// ---- A real server ----

bson::Document Doc(std::initializer_list<bson::Element> elems) { return bson::MakeDocument(elems); }

// Connects to "mongodb://" + endpoint exactly as the tag store's fixture does, with a
// query-plan recorder of its own (each call is for another server).
mongo::Client Connect(const std::string& endpoint) {
  // Run hands out the endpoint without its scheme, so it is put back here.
  auto [client, err] =
      mongo::Client::Connect(bctx::Background(), "mongodb://" + endpoint,
                             testutil::CheckedClientOptions(testutil::PlanCheck().NewRecorder()));
  EXPECT_OK(err);
  return client;
}

// The first host of an endpoint, as "host:port": what comes after its user information and
// before its path, options or second host ("user:pw@h:1,h2:2/?w=1" gives "h:1").
std::string FirstHost(const std::string& endpoint) {
  // The path goes first, so that an "@" or "," among the options cannot mislead the later steps.
  // "user:pw@h:1,h2:2/?w=1" becomes "user:pw@h:1,h2:2", then "h:1,h2:2", then "h:1". Without a
  // "/", find gives npos and the whole string is kept.
  std::string hosts = endpoint.substr(0, endpoint.find('/'));
  // When rfind finds nothing it returns npos, and adding 1 wraps that to 0, so zero characters are
  // erased.
  hosts.erase(0, hosts.rfind('@') + 1);  // nothing when there is no '@'
  return hosts.substr(0, hosts.find(','));
}

// Whether a server answers ping within a couple of seconds.
bool Answers(const std::string& endpoint) {
  // Drivers wait 30 seconds for a server by default; the option cuts that to 2000 ms, so that a
  // dead server gives a quick "no".
  auto [client, err] = mongo::Client::Connect(
      bctx::Background(),
      mongo::internal::WithOption("mongodb://" + endpoint, "serverSelectionTimeoutMS", "2000"));
  if (err) return false;
  // Ping returns an error, so its negation means that the server answered.
  const bool ok = !client.Ping(bctx::Background());
  // The answer is already known, so a failure to disconnect is dropped on purpose.
  [[maybe_unused]] auto derr = client.Disconnect(bctx::Background());
  return ok;
}

TEST(Server, StartsServesAndTerminates) {
  const bctx::Context ctx = bctx::Background();
  const auto start = std::chrono::steady_clock::now();
  auto [server, err] = mongotest::Run(ctx, "mongo:6", WithImage("mongo:latest"));
  ASSERT_OK(err);
  std::cout << "[ info ] " << BackendName(server.backend()) << " server ready in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count()
            << " ms\n";
  // The handle reports the image as customized, whichever backend serves the request, even one
  // that runs no image.
  EXPECT_EQ(server.image(), "mongo:latest");

  auto [endpoint, eerr] = server.Endpoint(ctx, "");
  ASSERT_OK(eerr);
  EXPECT_THAT(endpoint, Not(HasSubstr("://")));
  // A server the user runs may be on another host and carry credentials or options, so the exact
  // form is checked only for servers that the harness started.
  if (server.backend() != Backend::kExternal) {
    EXPECT_THAT(endpoint, MatchesRegex(R"(127\.0\.0\.1:[0-9]+)"));
  }
  EXPECT_EQ(server.Endpoint(ctx, "mongodb").value, "mongodb://" + endpoint);
  EXPECT_ERROR_IS(server.Endpoint(ctx, "http").err, berrors::ErrInvalidArg);

  mongo::Client client = Connect(endpoint);
  // DatabaseName may add a suffix that is unique to the handle, which keeps test processes apart
  // when they share an external server.
  const mongo::Database db = client.Database(server.DatabaseName("test_tags_db"));
  const mongo::Collection coll = db.Collection("smoke");
  ASSERT_OK(coll.InsertOne(ctx, Doc({{"_id", 1}, {"name", "first"}})));
  bson::Document got;
  ASSERT_OK(coll.FindOne(ctx, Doc({{"_id", 1}}), got));
  EXPECT_EQ(got, Doc({{"_id", 1}, {"name", "first"}}));
  EXPECT_OK(db.Drop(ctx));  // a server the user runs keeps its data
  EXPECT_OK(client.Disconnect(ctx));

  EXPECT_OK(server.Terminate(ctx));
  // Terminating twice must be harmless, so that an explicit call and a later cleanup can both
  // happen.
  EXPECT_OK(server.Terminate(ctx));
  EXPECT_TRUE(server.Endpoint(ctx, "").err);
  if (server.backend() != Backend::kExternal) {
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    // Nothing may accept connections on the port any more, so Terminate has to have ended the
    // server by the time it returns, not just asked it to stop.
    EXPECT_FALSE(internal::Accepts(port, std::chrono::milliseconds(500)));
  }
}

TEST(Server, EachServerStartsEmpty) {
  const bctx::Context ctx = bctx::Background();
  auto [first, err1] = mongotest::Run(ctx, "mongo:latest");
  ASSERT_OK(err1);
  // With the external backend both handles would lead to the same server, and the second would see
  // what the first wrote.
  if (first.backend() == Backend::kExternal) GTEST_SKIP() << "the external server is shared";
  auto [second, err2] = mongotest::Run(ctx, "mongo:latest");
  ASSERT_OK(err2);
  const std::string ep1 = first.Endpoint(ctx, "").value;
  const std::string ep2 = second.Endpoint(ctx, "").value;
  EXPECT_NE(ep1, ep2);

  mongo::Client c1 = Connect(ep1);
  mongo::Client c2 = Connect(ep2);
  // The document goes into the first server only. Looking for the same id in the same collection
  // of the second must give "no documents", which IsNoDocuments tells apart from a failed query.
  ASSERT_OK(c1.Database("test_tags_db").Collection("tags").InsertOne(ctx, Doc({{"_id", 7}})));
  bson::Document out;
  EXPECT_TRUE(mongo::IsNoDocuments(
      c2.Database("test_tags_db").Collection("tags").FindOne(ctx, Doc({{"_id", 7}}), out)));
  EXPECT_OK(c1.Disconnect(ctx));
  EXPECT_OK(c2.Disconnect(ctx));
}

TEST(Server, ExternalBackendUsesTheUsersServerAndLeavesIt) {
  const bctx::Context ctx = bctx::Background();
  // This server plays the part of one that the user started. It comes from whatever backend is
  // configured, so it must be running before the variables below change the choice.
  auto [users, err] = mongotest::Run(ctx, "mongo:latest");
  ASSERT_OK(err);
  const std::string endpoint = users.Endpoint(ctx, "").value;
  {
    const ScopedEnv backend("MONGO_TEST_BACKEND", "external");
    const ScopedEnv uri("MONGO_TEST_URI", "mongodb://" + endpoint);
    auto [external, xerr] = mongotest::Run(ctx, "mongo:6", WithImage("mongo:latest"));
    ASSERT_OK(xerr);
    EXPECT_EQ(external.backend(), Backend::kExternal);
    // The scheme was added for MONGO_TEST_URI and has to be stripped again, so the round trip
    // returns the same endpoint.
    EXPECT_EQ(external.Endpoint(ctx, "").value, endpoint);
    EXPECT_EQ(external.Endpoint(ctx, "mongodb").value, "mongodb://" + endpoint);
    // Other test processes share the server: each handle's databases are its own.
    auto [again, aerr] = mongotest::Run(ctx, "mongo:latest");
    ASSERT_OK(aerr);
    // The suffix is 24 hexadecimal digits. It stays the same for one handle, so that repeated
    // calls name one database, and differs between handles, even though both lead to one server.
    const std::string name = external.DatabaseName("test_tags_db");
    EXPECT_THAT(name, MatchesRegex("test_tags_db_[0-9a-f]{24}"));
    EXPECT_EQ(external.DatabaseName("test_tags_db"), name);
    EXPECT_NE(again.DatabaseName("test_tags_db"), name);
    EXPECT_OK(external.Terminate(ctx));
  }
  // The handle was terminated and has gone out of scope by now, and the server must still answer:
  // the external backend does not own it.
  EXPECT_TRUE(Answers(endpoint));
  // If the whole run uses an external server, `users` has a suffix of its own as well, so the
  // unchanged name is expected only from a server the harness started.
  if (users.backend() != Backend::kExternal) {
    EXPECT_EQ(users.DatabaseName("test_tags_db"), "test_tags_db");
  }
}

// The server says what it is, whichever backend started it; the answer is kept, so that it
// is asked once per server.
TEST(Server, SaysWhatItIs) {
  const bctx::Context ctx = bctx::Background();
  auto [server, err] = mongotest::Run(ctx, "mongo:latest");
  ASSERT_OK(err);
  auto [identity, ierr] = server.Identity(ctx);
  ASSERT_OK(ierr);
  std::cout << "[ info ] " << BackendName(server.backend()) << " backend: " << identity.Name()
            << (identity.keeps_nul_in_strings ? "" : ", refuses NUL in strings")
            << (identity.orders_strings_by_code_point ? "" : ", strings in UTF-16 order") << "\n";
  EXPECT_FALSE(identity.version.empty());
  // What the server says is checked against the backend that started it. For an external server
  // nothing is known in advance, so only the non-empty version above is required.
  switch (server.backend()) {
    case Backend::kFerretDB:
      EXPECT_EQ(identity.product, Product::kFerretDB);
      EXPECT_TRUE(identity.keeps_nul_in_strings) << "FerretDB on SQLite keeps NUL";
      EXPECT_TRUE(identity.orders_strings_by_code_point);
      break;
    case Backend::kMemory:
      EXPECT_EQ(identity.product, Product::kMemory);
      EXPECT_TRUE(identity.keeps_nul_in_strings);
      // The two orders differ for characters beyond U+FFFF, which UTF-16 writes as surrogates.
      // U+1F600 starts with the unit D83D and so sorts before U+FF61, although its code point is
      // higher.
      EXPECT_FALSE(identity.orders_strings_by_code_point) << "Java compares UTF-16 code units";
      break;
    case Backend::kMongod:
    case Backend::kDocker:
      EXPECT_EQ(identity.product, Product::kMongoDB);
      EXPECT_TRUE(identity.keeps_nul_in_strings);
      EXPECT_TRUE(identity.orders_strings_by_code_point);
      break;
    case Backend::kExternal:
      break;  // whatever the user runs
  }
  // Kept: a terminated server is not asked again.
  ASSERT_OK(server.Terminate(ctx));
  // The server is gone, so this answer can only be the one stored by the first call.
  auto [kept, kerr] = server.Identity(ctx);
  EXPECT_OK(kerr);
  EXPECT_EQ(kept.Name(), identity.Name());
}

// How each server answers buildInfo (and serverStatus, asked only when buildInfo does not
// tell), and the differences each one shows.
TEST(Identity, FromWhatTheServerSays) {
  using D = Difference;
  // The FerretDB reply also has a MongoDB-like "version" and a "gitVersion", so neither field
  // alone can mean MongoDB, and the name shown uses "ferretdbVersion" instead. The last two
  // replies differ from each other mainly in serverStatus, where the process "java" marks the
  // in-memory server.
  const struct {
    const char* name;
    const char* build_info;
    const char* server_status;
    Product product;
    const char* says;
  } cases[] = {
      {"FerretDB",
       R"({"version": "7.0.42", "gitVersion": "unknown", "ferretdbVersion": "v1.24.2"})", "{}",
       Product::kFerretDB, "FerretDB v1.24.2"},
      {"MongoDB", R"({"version": "7.0.4", "gitVersion": "38f3e37", "modules": []})", "{}",
       Product::kMongoDB, "MongoDB 7.0.4"},
      {"in-memory server", R"({"version": "4.0.0", "versionArray": [4, 0, 0]})",
       R"({"process": "java", "version": "4.0.0"})", Product::kMemory,
       "the in-memory server (as MongoDB 4.0.0)"},
      {"unknown", R"({"version": "5.0.0"})", R"({"process": "other"})", Product::kUnknown,
       "an unknown server (as MongoDB 5.0.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on parsed replies alone, so servers that are not installed can be tested too.
    // testutil::Doc reads JSON text, unlike the local Doc, which takes elements.
    const ServerIdentity identity =
        IdentityFromReplies(testutil::Doc(c.build_info), testutil::Doc(c.server_status));
    EXPECT_EQ(identity.product, c.product);
    EXPECT_EQ(identity.Name(), c.says);
    const bool ferretdb = c.product == Product::kFerretDB;
    // These four follow from the product: FerretDB has them all, and the other three products have
    // none.
    for (const D d : {D::kNoDuplicateKeyOnUpdate, D::kNoTTLIndex, D::kNoIndexTypes,
                      D::kLosesConcurrentUpdates}) {
      EXPECT_EQ(identity.Has(d), ferretdb) << Describe(d);
    }
    EXPECT_FALSE(identity.Has(D::kNoNulInStrings));
    EXPECT_FALSE(identity.Has(D::kStringsInUTF16Order));
    // The two string differences follow the flags and not the product. One flag at a time is
    // turned off in a copy, and the other difference must stay absent, which would reveal the two
    // being mixed up.
    ServerIdentity refusing = identity;
    refusing.keeps_nul_in_strings = false;
    EXPECT_TRUE(refusing.Has(D::kNoNulInStrings));
    EXPECT_FALSE(refusing.Has(D::kStringsInUTF16Order));
    ServerIdentity utf16 = identity;
    utf16.orders_strings_by_code_point = false;
    EXPECT_TRUE(utf16.Has(D::kStringsInUTF16Order));
    EXPECT_FALSE(utf16.Has(D::kNoNulInStrings));
  }
}

// ---- FerretDB specifics ----

TEST(FerretDB, ItsEnvironmentVariablesChangeNothing) {
  const std::string bin = FerretDBBinary();
  if (bin.empty()) GTEST_SKIP() << "no FerretDB binary (run scripts/setup.sh)";
  internal::TempDir scratch = Scratch();
  const std::string sock = scratch.path() + "/env.sock";
  // The three variables below are the counterparts of flags that FerretDBArgs passes explicitly,
  // and the flags have to win. Otherwise the server would open the socket checked below or use a
  // handler for a PostgreSQL database.
  const ScopedEnv backend("MONGO_TEST_BACKEND", "ferretdb");
  const ScopedEnv unix_sock("FERRETDB_LISTEN_UNIX", sock);
  const ScopedEnv handler("FERRETDB_HANDLER", "postgresql");
  const ScopedEnv debug("FERRETDB_DEBUG_ADDR", "127.0.0.1:1");
  auto [server, err] = mongotest::Run(bctx::Background(), "mongo:latest");
  ASSERT_OK(err);
  struct stat st {};
  // stat has to fail: the socket file exists only if the server took the variable into account.
  EXPECT_NE(::stat(sock.c_str(), &st), 0) << "FERRETDB_LISTEN_UNIX took effect";
  EXPECT_TRUE(Answers(server.Endpoint(bctx::Background(), "").value));
}

TEST(FerretDB, TerminateKillsAServerThatIgnoresSIGTERM) {
  // The real binary has to be looked up before FERRETDB_BIN is pointed at the wrapper script;
  // looked up later, the result would be the wrapper, which would then start itself.
  const std::string bin = FerretDBBinary();
  if (bin.empty()) GTEST_SKIP() << "no FerretDB binary (run scripts/setup.sh)";
  FakeServer fake;
  // The real server under a shell that ignores SIGTERM and lingers after it.
  WriteScript(fake.bin_dir + "/ferretdb", "#!/bin/sh\ntrap '' TERM\n\"" + bin +
                                              "\" \"$@\"\n\"$(dirname \"$0\")/sleeper\" 1000\n");
  const ScopedEnv backend("MONGO_TEST_BACKEND", "ferretdb");
  const ScopedEnv fbin("FERRETDB_BIN", fake.bin_dir + "/ferretdb");
  const ScopedEnv tmp("TMPDIR", fake.tmp);
  auto [server, err] = mongotest::Run(bctx::Background(), "mongo:latest");
  ASSERT_OK(err);
  const std::string endpoint = server.Endpoint(bctx::Background(), "").value;
  EXPECT_TRUE(Answers(endpoint));
  // Shows that the search does find this server while it runs; without that, the empty result
  // after Terminate would prove nothing.
  EXPECT_THAT(leakcheck::ProcessesMentioning(fake.scratch.path()), Not(IsEmpty()));
  // Having to resort to SIGKILL is not reported as an error, since the server is gone as
  // requested.
  EXPECT_OK(server.Terminate(bctx::Background()));
  EXPECT_THAT(leakcheck::ProcessesMentioning(fake.scratch.path()), IsEmpty());
  EXPECT_THAT(leakcheck::Entries(fake.tmp), IsEmpty());
}

// ---- Memory server specifics ----

// The memory server's launcher jar the harness would use, or empty.
std::string MemoryJar() {
  const char* env = std::getenv(internal::kMemoryJarVar);
  const char* path = std::getenv("PATH");
  // The lookup needs `java` on PATH as well as the jar, so an empty result may mean that either of
  // them is absent.
  auto [server, err] = internal::FindMemoryServer(
      env != nullptr ? env : "", MONGOTEST_MEMORY_JAR_DEFAULT, path != nullptr ? path : "");
  return err ? "" : server.jar;
}

TEST(Memory, JavaOptionVariablesChangeNothing) {
  if (MemoryJar().empty()) GTEST_SKIP() << "no memory server launcher (run scripts/setup.sh)";
  const ScopedEnv backend("MONGO_TEST_BACKEND", "memory");
  // Any one of them would keep the JVM from starting.
  const ScopedEnv tool("JAVA_TOOL_OPTIONS", "-XX:+MongotestNoSuchOption");
  const ScopedEnv opts("_JAVA_OPTIONS", "-XX:+MongotestNoSuchOption");
  const ScopedEnv jdk("JDK_JAVA_OPTIONS", "-XX:+MongotestNoSuchOption");
  // The start can only succeed if the variables are removed from the JVM's environment, which
  // WithoutJavaOptions does in the harness.
  auto [server, err] = mongotest::Run(bctx::Background(), "mongo:latest");
  ASSERT_OK(err);
  EXPECT_EQ(server.backend(), Backend::kMemory);
  EXPECT_TRUE(Answers(server.Endpoint(bctx::Background(), "").value));
}

TEST(Memory, BrokenLauncherIsReportedWithTheJVMsWords) {
  const char* path = std::getenv("PATH");
  // Only `java` itself is needed, as the jar is supplied below, so this test can run where the
  // real launcher has not been installed.
  if (internal::FindExecutable("java", path != nullptr ? path : "").empty()) {
    GTEST_SKIP() << "no java on PATH (run scripts/setup.sh)";
  }
  FakeServer fake;
  const std::string jar = fake.bin_dir + "/broken.jar";
  // The file exists and is readable, so it passes the lookup; the failure comes from the JVM,
  // whose message and exit status 1 have to reach the caller.
  std::ofstream(jar) << "not a jar";
  const ScopedEnv backend("MONGO_TEST_BACKEND", "memory");
  const ScopedEnv mjar("MEMORY_SERVER_JAR", jar);
  const ScopedEnv tmp("TMPDIR", fake.tmp);
  auto [server, err] = mongotest::Run(bctx::Background(), "mongo:6");
  EXPECT_THAT(err.Text(), AllOf(HasSubstr("the memory backend cannot start a server"),
                                HasSubstr("exited with status 1"), HasSubstr("broken.jar")));
  EXPECT_THAT(leakcheck::Entries(fake.tmp), IsEmpty());
  EXPECT_THAT(leakcheck::ProcessesMentioning(fake.scratch.path()), IsEmpty());
}

// ---- The docker backend, through a stand-in engine ----

// A `docker` command that records its arguments and answers like an engine whose container
// publishes the port in the file "port". The server behind that port is a real one.
class FakeDocker {
 public:
  // `state` is what `docker inspect` prints and `logs` what `docker logs` prints. Both are pasted
  // into the shell script: `logs` stands between single quotes and must not contain one, and
  // `state` is unquoted and should be a single plain word.
  explicit FakeDocker(const std::string& state,
                      const std::string& logs = R"({"msg":"Waiting for connections"})") {
    ::mkdir(bin_.c_str(), 0700);
    // Each call is appended to "calls" as one line, with its arguments joined by spaces, so the
    // boundaries between them are lost. Commands without a branch of their own, such as `rm`,
    // print nothing and succeed.
    WriteScript(bin_ + "/docker",
                "#!/bin/sh\n"
                "d=$(dirname \"$0\")\n"
                "echo \"$*\" >> \"$d/calls\"\n"
                "case \"$1\" in\n"
                "  version) echo 27.0.0 ;;\n"
                "  run) echo 0123456789ab ;;\n"
                "  logs) echo '" +
                    logs +
                    "' ;;\n"
                    "  inspect) echo " +
                    state +
                    " ;;\n"
                    "  port) echo \"127.0.0.1:$(cat \"$d/port\")\" ;;\n"
                    "esac\n");
  }
  // The script reads the file each time it is asked for the port, so this has to be called before
  // a start that gets as far as `docker port`.
  void SetPort(const std::string& port) { std::ofstream(bin_ + "/port") << port; }
  // If `docker` was not called the file does not exist and the result is empty, so the tests check
  // for that before they use back().
  [[nodiscard]] std::vector<std::string> Calls() const {
    std::ifstream in(bin_ + "/calls");
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  // The fake's directory comes first so that it hides a real `docker`. The rest of PATH is kept
  // because the script itself needs `dirname` and `cat`.
  [[nodiscard]] std::string Path() const {
    const char* path = std::getenv("PATH");
    return bin_ + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }

 private:
  // Has to be declared before `bin_`, whose initializer uses it; both are ready when the
  // constructor's body creates the directory and the script.
  internal::TempDir scratch_ = Scratch();
  std::string bin_ = scratch_.path() + "/bin";
};

TEST(Docker, RunsTheCustomizedImageAndRemovesItsContainer) {
  const bctx::Context ctx = bctx::Background();
  // Has to start before the backend is switched to the fake engine, because this is the server
  // that will answer the pings sent to the "container".
  auto [behind, berr] = mongotest::Run(ctx, "mongo:latest");
  ASSERT_OK(berr);
  // The fake engine publishes the port of the server behind it on 127.0.0.1; a server the user
  // runs may carry credentials and options, which the container's endpoint does not.
  const std::string host = FirstHost(behind.Endpoint(ctx, "").value);
  const std::string port = host.substr(host.rfind(':') + 1);
  if (!host.starts_with("127.0.0.1:") && !host.starts_with("localhost:")) {
    GTEST_SKIP() << "the server at " << host << " is not on 127.0.0.1";
  }
  FakeDocker docker("running");
  docker.SetPort(port);
  {
    const ScopedEnv backend("MONGO_TEST_BACKEND", "docker");
    const ScopedEnv path("PATH", docker.Path());
    auto [server, err] = mongotest::Run(ctx, "mongo:6", WithImage("mongo:latest"));
    ASSERT_OK(err);
    EXPECT_EQ(server.backend(), Backend::kDocker);
    EXPECT_EQ(server.Endpoint(ctx, "").value, "127.0.0.1:" + port);
    EXPECT_OK(server.Terminate(ctx));
    EXPECT_OK(server.Terminate(ctx));
  }
  const auto calls = docker.Calls();
  ASSERT_FALSE(calls.empty());
  const auto run = std::find_if(calls.begin(), calls.end(),
                                [](const std::string& c) { return c.starts_with("run "); });
  ASSERT_NE(run, calls.end());
  // MatchesRegex compares the whole line, so an extra or reordered argument fails the test too.
  EXPECT_THAT(*run, MatchesRegex("run --detach --name=(mongotest-[0-9a-f]+) --label=mongotest=1 "
                                 "--publish=127.0.0.1::27017/tcp mongo:latest"));
  // 7 is the length of "--name="; the name runs from there to the next space. It is random for
  // each run, so the calls below can only be checked against the name taken from this line.
  const auto at = run->find("--name=") + 7;
  const std::string name = run->substr(at, run->find(' ', at) - at);
  EXPECT_THAT(calls, Contains("port " + name + " 27017/tcp"));
  // --volumes matters because the MongoDB image declares volumes for its data, which would
  // otherwise outlive each container.
  EXPECT_EQ(calls.back(), "rm --force --volumes " + name);  // once, though terminated twice
  EXPECT_EQ(std::count(calls.begin(), calls.end(), calls.back()), 1);
}

TEST(Docker, ContainerThatExitsIsReportedAndRemoved) {
  // The log has no line about waiting for connections and the state is "exited", so the harness
  // has to notice that the container is gone instead of waiting for the timeout.
  FakeDocker docker("exited", R"({"msg":"Fatal assertion","attr":{"error":"bad dbpath"}})");
  const ScopedEnv backend("MONGO_TEST_BACKEND", "docker");
  const ScopedEnv path("PATH", docker.Path());
  auto [server, err] = mongotest::Run(bctx::Background(), "mongo:6", [](ContainerRequest& r) {
    r.image = "mongo:latest";
    r.env["TZ"] = "UTC";
    return berrors::Error();
  });
  EXPECT_THAT(err.Text(),
              AllOf(HasSubstr("the docker backend cannot start a server"),
                    HasSubstr("exited before it accepted connections"), HasSubstr("bad dbpath")));
  const auto calls = docker.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_THAT(calls, Contains(HasSubstr("--env=TZ=UTC mongo:latest")));
  // A start that fails must still remove its container, and do so last, after the log has been
  // read for the error message.
  EXPECT_THAT(calls.back(), HasSubstr("rm --force --volumes mongotest-"));
}

// ---- Leaks on every way out ----

// The local backend the leak checks use: mongod or memory when asked for, else ferretdb.
std::string LeakBackend() {
  // The leak checks look for local processes and files, so any other setting, "docker" and
  // "external" included, falls back to ferretdb. An explicit "mongod" or "memory" is returned
  // without checking that it is installed, so a missing one fails the tests instead of skipping
  // them.
  const char* env = std::getenv("MONGO_TEST_BACKEND");
  std::string asked = env != nullptr ? env : "";
  if (asked == "mongod" || asked == "memory") return asked;
  return FerretDBBinary().empty() ? "" : "ferretdb";
}

// The files in /tmp/hsperfdata_USER (one per running JVM, named by its process id) whose
// process is gone or a zombie: files that a killed JVM left behind.
std::vector<std::string> DeadJVMFiles() {
  const passwd* user = ::getpwuid(::geteuid());
  if (user == nullptr) return {};
  std::vector<std::string> dead;
  for (const std::string& pid :
       leakcheck::Entries(std::string("/tmp/hsperfdata_") + user->pw_name)) {
    std::ifstream cmdline("/proc/" + pid + "/cmdline");
    // The command line of a zombie reads as empty, and for a process that is gone the file cannot
    // be opened; peek reports end of file in both cases.
    if (cmdline.peek() == std::ifstream::traits_type::eof()) dead.push_back(pid);
  }
  return dead;
}

struct ProbeRun {
  // The value is -1 when a signal ended the probe, which KilledTestProcessTakesItsServerAlong
  // relies on.
  int exit_code = 0;
  std::string output;
};

// Runs one test of the probe program in a process of its own, since that test is meant to fail or
// to be killed, and returns what it printed.
ProbeRun RunProbe(const std::string& test, const std::string& backend, const std::string& tmp) {
  internal::Command cmd{MONGOTEST_LEAK_PROBE,
                        {MONGOTEST_LEAK_PROBE, "--gtest_filter=Probe." + test},
                        internal::CurrentEnvironment()};
  // The inherited entries have to go before the new ones are appended: with a name listed twice,
  // getenv usually finds the first and the probe would use the old value.
  std::erase_if(cmd.env, [](const std::string& e) {
    return e.starts_with("TMPDIR=") || e.starts_with("MONGO_TEST_BACKEND=");
  });
  cmd.env.push_back("TMPDIR=" + tmp);
  cmd.env.push_back("MONGO_TEST_BACKEND=" + backend);
  auto [out, err] =
      internal::RunCommand(cmd, std::chrono::steady_clock::now() + std::chrono::minutes(3));
  EXPECT_OK(err);
  return {out.exit_code, out.output};
}

TEST(Leaks, EveryWayOutOfATestReleasesTheServer) {
  const std::string backend = LeakBackend();
  if (backend.empty()) GTEST_SKIP() << "no local backend (run scripts/setup.sh)";
  // These are names of tests in the probe, and the probe repeats them in the output checked below.
  for (const char* test : {"AssertionFails", "BodyThrows", "LaterFixtureStepFails"}) {
    SCOPED_TRACE(test);
    internal::TempDir scratch = Scratch();
    const ProbeRun run = RunProbe(test, backend, scratch.path());
    // The probe's test has to fail; success would mean that the way out under test was not taken.
    EXPECT_NE(run.exit_code, 0) << run.output;
    // Makes sure that a server was running at all, so that the zero counts afterwards mean a
    // release and not a start that never happened.
    EXPECT_THAT(run.output, HasSubstr("(" + backend + "), 1 server processes seen"));
    EXPECT_THAT(run.output, HasSubstr("probe: after " + std::string(test) +
                                      ": 0 server processes, 0 temporary entries"));
    // The probe has counted its own leftovers; this looks again from outside, once its process has
    // ended.
    EXPECT_THAT(leakcheck::Entries(scratch.path()), IsEmpty());
    EXPECT_THAT(leakcheck::ProcessesMentioning(scratch.path()), IsEmpty());
  }
}

TEST(Leaks, KilledTestProcessTakesItsServerAlong) {
  const std::string backend = LeakBackend();
  if (backend.empty()) GTEST_SKIP() << "no local backend (run scripts/setup.sh)";
  internal::TempDir scratch = Scratch();
  // Other JVMs on the machine may have left such files earlier, so only those that are new after
  // the probe are held against it.
  const std::vector<std::string> dead_before = DeadJVMFiles();
  const ProbeRun run = RunProbe("ProcessKilled", backend, scratch.path());
  EXPECT_EQ(run.exit_code, -1) << run.output;  // killed by a signal
  EXPECT_THAT(run.output, HasSubstr("1 server processes seen"));
  // The server gets SIGKILL when the probe dies; give the kernel a moment to deliver it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 20 ms and stops as soon as no process is left, so the ten seconds are spent in
  // full only when the server survives.
  while (!leakcheck::ProcessesMentioning(scratch.path()).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THAT(leakcheck::ProcessesMentioning(scratch.path()), IsEmpty());
  // Its directory cannot be removed by a killed process; `scratch` removes it here. A JVM
  // keeps a file outside it unless told not to.
  for (const std::string& pid : DeadJVMFiles()) {
    EXPECT_THAT(dead_before, Contains(pid)) << "a killed JVM left /tmp/hsperfdata_*/" << pid;
  }
}

}  // namespace
}  // namespace tagstore::mongotest
