// The command line of tagstore-migrate without a server: arguments, progress and reports.
#include "tools/tagstore-migrate/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tagstore::migratecli {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The first argument that is no option is the URI and the second the database; options left out
// keep the defaults that Arguments declares.
TEST(ParseTest, Arguments) {
  const Parsed plain = Parse({"mongodb://h/", "app"});
  ASSERT_THAT(plain.error, IsEmpty());
  EXPECT_EQ(plain.args.uri, "mongodb://h/");
  EXPECT_EQ(plain.args.database, "app");
  EXPECT_FALSE(plain.args.dry_run);
  EXPECT_FALSE(plain.args.recheck);
  EXPECT_EQ(plain.args.batch_size, 1000);
  EXPECT_FALSE(plain.args.timeout.has_value());
  EXPECT_FALSE(plain.args.start_after.has_value());

  const std::string id = "0123456789abcdef01234567";
  // Options stand before, between and after the two positional arguments, and a value may follow
  // its option as the next argument or after "=". A lone "-" counts as the URI, not as an option.
  // The string built for --start-after lasts only until the end of this statement, so what is
  // checked below must be held by the result itself.
  const Parsed every = Parse({"--dry-run", "-", "--recheck", "--batch-size", "50", "app", "-q",
                              "--timeout=30", "--start-after=" + id});
  ASSERT_THAT(every.error, IsEmpty());
  EXPECT_EQ(every.args.uri, "-");
  EXPECT_EQ(every.args.database, "app");
  EXPECT_TRUE(every.args.dry_run);
  EXPECT_TRUE(every.args.recheck);
  EXPECT_TRUE(every.args.quiet);
  EXPECT_EQ(every.args.batch_size, 50);
  EXPECT_EQ(every.args.timeout, std::chrono::seconds(30));
  EXPECT_EQ(every.args.start_after->Hex(), id);

  // After "--" everything is an argument.
  const Parsed dashes = Parse({"--", "-weird", "--db"});
  ASSERT_THAT(dashes.error, IsEmpty());
  EXPECT_EQ(dashes.args.uri, "-weird");
  EXPECT_EQ(dashes.args.database, "--db");

  EXPECT_TRUE(Parse({"--help"}).args.help);
  // main looks at the error before it looks at help, so the help text is shown only when parsing
  // leaves no error.
  EXPECT_TRUE(Parse({"-h", "--bogus-is-never-read"}).args.help);
}

// Each row needs only part of the message, so several rows can check different pieces of the same
// one. The batch sizes 0 and 10001 lie just outside the accepted range, 1 to 10000.
TEST(ParseTest, UsageErrorsNameTheArgument) {
  const struct {
    std::vector<std::string_view> argv;
    std::string_view says;
  } cases[] = {
      {{}, "expected a connection URI and a database name"},
      {{"mongodb://h/"}, "expected a connection URI and a database name"},
      {{"mongodb://h/", "app", "more"}, "unexpected argument \"more\""},
      {{"--bogus", "mongodb://h/", "app"}, "unknown option --bogus"},
      {{"mongodb://h/", "app", "--batch-size"}, "option --batch-size needs a value"},
      {{"--batch-size=0", "mongodb://h/", "app"}, "--batch-size must be a whole number"},
      {{"--batch-size=10001", "mongodb://h/", "app"}, "from 1 to 10000, not \"10001\""},
      {{"--batch-size=12x", "mongodb://h/", "app"}, "not \"12x\""},
      {{"--timeout=-3", "mongodb://h/", "app"}, "--timeout must be a whole number of seconds"},
      {{"--start-after=xyz", "mongodb://h/", "app"}, "--start-after must be a tag identifier"},
      {{"--dry-run=yes", "mongodb://h/", "app"}, "option --dry-run takes no value"},
      {{"", "app"}, "the connection URI is empty"},
      {{"mongodb://h/", ""}, "the database name is empty"},
  };
  for (const auto& c : cases) {
    // All rows fail at the same line, so the trace is what tells which arguments were being
    // parsed.
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    EXPECT_THAT(Parse(c.argv).error, HasSubstr(std::string(c.says)));
  }
}

// Groups are counted from the right: 999 is the last value without a comma and 1000 the first with
// one. A minus sign stays outside the grouping.
TEST(ThousandsTest, GroupsDigits) {
  EXPECT_EQ(Thousands(0), "0");
  EXPECT_EQ(Thousands(999), "999");
  EXPECT_EQ(Thousands(1000), "1,000");
  EXPECT_EQ(Thousands(1234567), "1,234,567");
  EXPECT_EQ(Thousands(-1234), "-1,234");
}

// Off a terminal: one line each time the work passes another tenth, none in between.
TEST(ProgressDisplayTest, PlainLinesByTenths) {
  // One display must see all the updates, since it remembers which tenth is due next.
  ProgressDisplay display(false, false);
  std::vector<std::string> lines;
  // Twenty updates of 5% each: 500 is below the first tenth and gives an empty string, 1,000
  // reaches it and gives a line, so every second update prints.
  for (std::int64_t done = 500; done <= 10000; done += 500) {
    if (std::string line = display.Update({.Done = done, .EstimatedTotal = 10000}); !line.empty()) {
      lines.push_back(line);
    }
  }
  // Stops the test here on a wrong count, because front() and back() need a vector that is not
  // empty.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.front(), "progress: 10%, 1,000 / 10,000 tags examined\n");
  EXPECT_EQ(lines.back(), "progress: 100%, 10,000 / 10,000 tags examined\n");
  // Plain lines carry their own line end, so nothing is left to finish.
  EXPECT_EQ(display.Finish(), "");
  // More than estimated (writers added tags), and nothing at all to do.
  EXPECT_EQ(ProgressDisplay(false, false).Update({.Done = 12, .EstimatedTotal = 10}),
            "progress: 100%, 12 / 12 tags examined\n");
  // An estimate of zero must read as complete, and must not be used as a divisor.
  EXPECT_EQ(ProgressDisplay(false, false).Update({.Done = 0, .EstimatedTotal = 0}),
            "progress: 100%, 0 / 0 tags examined\n");
}

// On a terminal: one line redrawn in place, ended once the work ends.
TEST(ProgressDisplayTest, BarOnATerminal) {
  ProgressDisplay display(true, false);
  EXPECT_EQ(display.Finish(), "") << "nothing drawn, nothing to end";
  // The bar has 30 cells and rounds down: 45% of 30 is 13.5, so 13 are filled. The carriage return
  // goes back to the start of the line, and the closing escape sequence erases what a longer
  // earlier drawing would leave behind.
  EXPECT_EQ(display.Update({.Done = 450, .EstimatedTotal = 1000}),
            "\r[#############-----------------] 45%  450 / 1,000 tags\x1b[K");
  // Even at 100% no line end is written; that is left to Finish.
  EXPECT_EQ(display.Update({.Done = 1000, .EstimatedTotal = 1000}),
            "\r[##############################] 100%  1,000 / 1,000 tags\x1b[K");
  EXPECT_EQ(display.Finish(), "\n");
}

TEST(ReportTest, SaysWhatWasDoneAndWhatIsLeft) {
  Arguments run;
  // The 2 tags reported as changed by another writer are the 1,500 outdated less the 1,498
  // modified. The skipped tag has a sentence of its own, in the singular.
  tagdb::MigrateResult done{.Examined = 1500,
                            .Outdated = 1500,
                            .Modified = 1498,
                            .Skipped = 1,
                            .Batches = 2,
                            .Complete = true};
  EXPECT_EQ(Report(done, run),
            "done: 1,500 tags examined, the folded name set on 1,498 (2 batches)\n"
            "2 tags were changed by another writer while being migrated: run again to migrate "
            "any still left\n"
            "1 tag was left alone: the stored name is not a text\n");
  Arguments dry;
  dry.dry_run = true;
  dry.recheck = true;
  // Recheck adds the words about a name that does not match. Although 3 are outdated and none
  // modified, a dry run must not blame another writer for the difference.
  EXPECT_EQ(Report({.Examined = 20, .Outdated = 3, .Batches = 1, .Complete = true}, dry),
            "dry run: 3 tags of 20 examined lack the folded name or have one that does not "
            "match their name; nothing was written\n");

  const auto id = bson::ObjectID::Parse("0123456789abcdef01234567");
  // The identifier in ResumeAfter is printed in the form that --start-after accepts, so the option
  // can be copied from the hint.
  EXPECT_EQ(ResumeHint({.Examined = 1000, .Modified = 999, .Batches = 1, .ResumeAfter = id}, run),
            "stopped after examining 1,000 tags (the folded name set on 999): run the same "
            "command again to go on, adding --start-after=0123456789abcdef01234567 to skip the "
            "tags examined already\n");
  // With no ResumeAfter there is no place to go on from, so no option is suggested, and this dry
  // run does not mention names set.
  EXPECT_EQ(ResumeHint({}, dry),
            "stopped after examining 0 tags: run the same command again to go on\n");
}

}  // namespace
}  // namespace tagstore::migratecli
