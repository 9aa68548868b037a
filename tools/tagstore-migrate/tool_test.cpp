// tagstore-migrate as an operator runs it, against the executable's disposable server: on a
// collection seeded as an earlier version stores tags, its exit status, what it prints, and
// what it leaves in the collection.
#include <bson/bson.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/model/fold.h"
#include "api/pkg/model/tag.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/testing/testutil/server.h"
#include "api/pkg/testing/testutil/testutil.h"

extern char** environ;  // NOLINT: POSIX declares it nowhere else

namespace tagstore {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// One run of the tool: started with its arguments and standard input, read as it writes.
class Tool {
 public:
  Tool(const std::vector<std::string>& args, const std::string& input = "") {
    int in[2];
    int out[2];
    int err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::vector<std::string> argv{TAGSTORE_MIGRATE_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (std::string& arg : argv) cargv.push_back(arg.data());
    cargv.push_back(nullptr);
    const int spawned =
        posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << spawned;
      pid_ = -1;
    }
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    out_ = out[0];
    err_ = err[0];
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;
  ~Tool() { (void)Wait(); }

  // Reads until standard error holds `text`; false when the tool ended first.
  bool WaitForError(const std::string& text) {
    while (stderr_.find(text) == std::string::npos) {
      if (!Pump()) return false;
    }
    return true;
  }

  void Signal(int signal) const {
    if (pid_ > 0) kill(pid_, signal);
  }

  // Reads everything the tool writes and returns its exit status (-1 when it did not exit).
  int Wait() {
    while (Pump()) {
    }
    if (pid_ > 0) {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return status_;
  }

  [[nodiscard]] const std::string& out() const { return stdout_; }
  [[nodiscard]] const std::string& err() const { return stderr_; }

 private:
  // Reads what is available from both outputs; false once both are closed.
  bool Pump() {
    std::array<pollfd, 2> fds{{{out_, POLLIN, 0}, {err_, POLLIN, 0}}};
    if (out_ < 0 && err_ < 0) return false;
    if (poll(fds.data(), fds.size(), 60'000) <= 0) return false;
    for (auto [fd, text] : {std::pair{&out_, &stdout_}, std::pair{&err_, &stderr_}}) {
      if (*fd < 0) continue;
      const pollfd& p = fd == &out_ ? fds[0] : fds[1];
      if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      const ssize_t n = read(*fd, buf, sizeof buf);
      if (n > 0) {
        text->append(buf, static_cast<std::size_t>(n));
      } else {
        close(*fd);
        *fd = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -1;
  std::string stdout_;
  std::string stderr_;
};

class ToolTest : public testutil::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    uri_ = "mongodb://" + testutil::Server().endpoint() + "/";
    // As every version of the store declares it: the index that bounds the reads below.
    ASSERT_OK(db_.Collection("tags")
                  .CreateIndex(ctx_, bson::MakeDocument({{"organizationRef", 1}}), {})
                  .err);
  }

  // Stores `n` tags as an earlier version did, without the folded name.
  void SeedEarlier(int n) const {
    std::vector<bson::Document> docs;
    const bson::ObjectID org = bson::ObjectID::New();
    for (int i = 0; i < n; ++i) {
      model::Tag tag;
      tag.ID = bson::ObjectID::New();
      tag.OrganizationRef = org;
      tag.PermissionRef = org;
      tag.Name = "Tag " + std::to_string(i);
      bson::Document full;
      ASSERT_OK(tag.MarshalBSON(full));
      bson::Document& doc = docs.emplace_back();
      bson_copy_to_excluding_noinit(full.get(), doc.get(), model::kNameFoldKey.data(), nullptr);
    }
    ASSERT_OK(db_.Collection("tags").InsertMany(ctx_, docs).err);
  }

  // How many tags lack the folded name, and how many have one that does not match the name.
  std::pair<int, int> Unmigrated() const {
    std::pair<int, int> out;
    auto [cursor, err] = db_.Collection("tags").Find(
        ctx_,
        bson::MakeDocument(
            {{"organizationRef", bson::MakeDocument({{"$gte", bson::NilObjectID}})}}),
        {});
    EXPECT_OK(err);
    if (err) return out;
    while (cursor.Next(ctx_)) {
      bson_iter_t it;
      std::string name;
      if (bson_iter_init_find(&it, cursor.Current().get(), "name"))
        name = bson_iter_utf8(&it, nullptr);
      if (!bson_iter_init_find(&it, cursor.Current().get(), "nameFold")) {
        ++out.first;
      } else if (bson_iter_utf8(&it, nullptr) != model::FoldName(name)) {
        ++out.second;
      }
    }
    EXPECT_OK(cursor.Err());
    (void)cursor.Close(ctx_);
    return out;
  }

  const bctx::Context ctx_ = bctx::Background();
  std::string uri_;
};

// Bad arguments exit with 2 and say what is wrong; --help exits with 0; neither reaches a
// server.
TEST_F(ToolTest, UsageAndHelp) {
  {
    Tool help({"--help"});
    EXPECT_EQ(help.Wait(), 0);
    EXPECT_THAT(help.out(), StartsWith("usage: tagstore-migrate [OPTIONS] URI DATABASE"));
  }
  const std::vector<std::vector<std::string>> bad = {
      {},
      {uri_},
      {"--bogus", uri_, "db"},
      {"--batch-size=0", uri_, "db"},
      {uri_, "db", "extra"},
      {"not a uri", "db"},
  };
  for (const std::vector<std::string>& args : bad) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Tool tool(args);
    EXPECT_EQ(tool.Wait(), 2);
    EXPECT_THAT(tool.err(), StartsWith("tagstore-migrate: ")) << tool.err();
    EXPECT_THAT(tool.out(), IsEmpty());
  }
}

// A dry run counts and writes nothing; the run migrates every tag and prints plain progress
// lines (its output is no terminal); a second run finds nothing.
TEST_F(ToolTest, MigratesASeededCollection) {
  SeedEarlier(300);
  {
    Tool dry({"--dry-run", uri_, db_.Name()});
    ASSERT_EQ(dry.Wait(), 0) << dry.err();
    EXPECT_EQ(dry.out(),
              "dry run: 300 tags of 300 examined lack the folded name; nothing was written\n");
    EXPECT_EQ(Unmigrated(), std::make_pair(300, 0));
  }
  {
    // Three full batches, then a read that finds nothing more.
    Tool run({uri_, db_.Name(), "--batch-size=100"});
    ASSERT_EQ(run.Wait(), 0) << run.err();
    EXPECT_EQ(run.out(), "done: 300 tags examined, the folded name set on 300 (4 batches)\n");
    EXPECT_THAT(run.err(), AllOf(HasSubstr("progress: 33%, 100 / 300 tags examined\n"),
                                 HasSubstr("progress: 100%, 300 / 300 tags examined\n")));
    EXPECT_EQ(Unmigrated(), std::make_pair(0, 0));
  }
  Tool again({"-q", uri_, db_.Name()});
  ASSERT_EQ(again.Wait(), 0) << again.err();
  EXPECT_EQ(again.out(), "done: 0 tags examined, the folded name set on 0 (1 batches)\n");
  EXPECT_THAT(again.err(), IsEmpty());
}

// SIGINT stops the run after its current batch: exit status 1, and a hint to go on; run again,
// it migrates the rest.
TEST_F(ToolTest, InterruptedRunGoesOnWhenRunAgain) {
  SeedEarlier(300);
  // The signal must arrive while the tool still works. Should the test be descheduled long
  // enough for the tool to finish first (it exits 0), it seeds more tags and tries again.
  for (int attempt = 1;; ++attempt) {
    Tool run({uri_, db_.Name(), "--batch-size=1"});
    ASSERT_TRUE(run.WaitForError("progress: ")) << run.err();
    run.Signal(SIGINT);
    const int status = run.Wait();
    if (status == 0 && attempt < 3) {
      SeedEarlier(300);
      continue;
    }
    EXPECT_EQ(status, 1) << run.out() << run.err();
    EXPECT_THAT(run.err(), AllOf(HasSubstr("tagstore-migrate: interrupted\n"),
                                 HasSubstr("run the same command again to go on, adding "
                                           "--start-after=")));
    EXPECT_THAT(run.out(), IsEmpty());
    break;
  }
  EXPECT_GT(Unmigrated().first, 0);
  EXPECT_LT(Unmigrated().first, 300);
  Tool rest({uri_, db_.Name()});
  ASSERT_EQ(rest.Wait(), 0) << rest.err();
  EXPECT_EQ(Unmigrated(), std::make_pair(0, 0));
}

// The URI may come from standard input; nothing the tool prints repeats a password, whether
// the server cannot be reached, refuses the login or the URI is given where it does not belong.
TEST_F(ToolTest, NeverPrintsThePassword) {
  SeedEarlier(5);
  {
    Tool piped({"-", db_.Name()}, uri_ + "\n");
    ASSERT_EQ(piped.Wait(), 0) << piped.err();
    EXPECT_EQ(Unmigrated(), std::make_pair(0, 0));
  }
  const std::string password = "S3cr3t-Pa55w0rd";
  const std::vector<std::vector<std::string>> runs = {
      {"mongodb://migrator:" + password + "@127.0.0.1:1/?serverSelectionTimeoutMS=300", "db"},
      {"mongodb://migrator:" + password + "@" + testutil::Server().endpoint() +
           "/?serverSelectionTimeoutMS=2000",
       db_.Name()},
      {"--batch-size", "mongodb://migrator:" + password + "@h/", "db"},
      {"mongodb://migrator:" + password + "@h/?bogusOption=", "db", "extra"},
  };
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Tool tool(args);
    EXPECT_NE(tool.Wait(), -1);
    EXPECT_THAT(tool.out() + tool.err(), Not(HasSubstr(password)));
    EXPECT_THAT(tool.out() + tool.err(), Not(HasSubstr("Pa55w0rd")));
  }
  Tool unreachable(
      {"mongodb://migrator:" + password + "@127.0.0.1:1/?serverSelectionTimeoutMS=300", "db"});
  EXPECT_EQ(unreachable.Wait(), 1);
  EXPECT_THAT(unreachable.err(), HasSubstr("tagstore-migrate: "));
}

}  // namespace
}  // namespace tagstore
