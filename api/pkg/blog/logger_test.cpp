/*
 * Exercises logging from the caller's side down to the written bytes. Loggers are checked against
 * an in-memory `Observer` or a sink that counts calls; JSON output is checked through a real
 * spdlog sink writing to a string, or by calling `FormatJSON` with a fixed time text. Written
 * lines are also parsed back, which tests their validity apart from their exact text. The threaded
 * tests read their results only after joining every thread.
 */
#include "api/pkg/blog/logger.h"

#include <bson/bson.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/pkg/blog/json_sink.h"
#include "api/pkg/blog/observer.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::blog {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A sink that counts what reaches it, to show what a disabled level costs.
class CountingSink : public Sink {
 public:
  explicit CountingSink(bool enabled) : enabled_(enabled) {}
  bool Enabled(Level) const override {
    ++enabled_calls;
    return enabled_;
  }
  void Write(const Entry&) override { ++writes; }

  // Mutable because `Enabled` is const and still has to count; atomic because sinks are required
  // to be thread-safe.
  mutable std::atomic<int> enabled_calls{0};
  std::atomic<int> writes{0};

 private:
  const bool enabled_;
};

TEST(LevelTest, Names) {
  EXPECT_EQ(LevelName(Level::kDebug), "debug");
  EXPECT_EQ(LevelName(Level::kInfo), "info");
  EXPECT_EQ(LevelName(Level::kWarn), "warn");
  EXPECT_EQ(LevelName(Level::kError), "error");
}

TEST(LoggerTest, NamedNests) {
  const Logger root(std::make_shared<Observer>());
  EXPECT_EQ(root.Name(), "");
  const Logger prot = root.Named("protected");
  EXPECT_EQ(prot.Name(), "protected");
  EXPECT_EQ(prot.Named("tags").Name(), "protected.tags");
  // The child's name is not taken apart: "x.y" is appended as it stands, so one call adds two
  // dotted parts.
  EXPECT_EQ(prot.Named("tags").Named("x.y").Name(), "protected.tags.x.y");
  EXPECT_EQ(prot.Named("").Name(), "protected");
  // Names are built the same way when there is no sink to write to.
  EXPECT_EQ(Logger(nullptr, "a").Named("b").Name(), "a.b");
  // A child is a new value; the parent keeps its name.
  EXPECT_EQ(prot.Name(), "protected");
}

TEST(LoggerTest, ChildrenShareTheSinkAndEntriesCarryTheName) {
  auto obs = std::make_shared<Observer>();
  const Logger root(obs);
  // The child loggers are temporaries and are gone by the next statement. Their entries can still
  // be read because each holds its own copy of the name.
  root.Named("protected").Named("tags").Info("m1");
  root.Named("archivable").Error("m2");
  root.Warn("m3");
  // The matcher is spelled `::testing::Field` in full because a plain `Field` means the log field
  // class in this namespace.
  EXPECT_THAT(obs->Entries(),
              ElementsAre(::testing::AllOf(::testing::Field(&Entry::logger, "protected.tags"),
                                           ::testing::Field(&Entry::level, Level::kInfo),
                                           ::testing::Field(&Entry::message, "m1")),
                          ::testing::AllOf(::testing::Field(&Entry::logger, "archivable"),
                                           ::testing::Field(&Entry::level, Level::kError),
                                           ::testing::Field(&Entry::message, "m2")),
                          ::testing::AllOf(::testing::Field(&Entry::logger, ""),
                                           ::testing::Field(&Entry::level, Level::kWarn),
                                           ::testing::Field(&Entry::message, "m3"))));
}

TEST(LoggerTest, MinimumLevelFilters) {
  // The threshold is inclusive: kWarn itself passes, and so does what ranks above it in the
  // enumeration's order.
  auto obs = std::make_shared<Observer>(Level::kWarn);
  const Logger log(obs, "n");
  EXPECT_FALSE(log.Enabled(Level::kDebug));
  EXPECT_FALSE(log.Enabled(Level::kInfo));
  EXPECT_TRUE(log.Enabled(Level::kWarn));
  EXPECT_TRUE(log.Enabled(Level::kError));
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  // `Log` with an explicit level goes through the same filter as the named methods, so "i2" must
  // be missing below and "e2" present.
  log.Log(Level::kInfo, "i2");
  log.Log(Level::kError, "e2");
  EXPECT_THAT(obs->Entries(), ElementsAre(::testing::Field(&Entry::message, "w"),
                                          ::testing::Field(&Entry::message, "e"),
                                          ::testing::Field(&Entry::message, "e2")));
}

TEST(LoggerTest, DisabledLevelNeverReachesWrite) {
  auto off = std::make_shared<CountingSink>(false);
  const Logger log(off);
  // Arguments are evaluated before the call, so the fields and the parsed document are built even
  // for a disabled level. What is spared is the entry and the call to `Write`.
  log.Error("x", {String("k", "v"), Document("filter", testutil::Doc(R"({"a": 1})"))});
  // Exactly one question to the sink per log call; a second check anywhere on the path would show
  // up here.
  EXPECT_EQ(off->enabled_calls, 1);
  EXPECT_EQ(off->writes, 0);

  // The counterpart with an enabled sink, which proves that the zero above comes from the filter
  // and not from a logger that never writes.
  auto on = std::make_shared<CountingSink>(true);
  Logger(on).Debug("x");
  EXPECT_EQ(on->writes, 1);
}

TEST(LoggerTest, NopDiscardsEverything) {
  for (const Logger& log :
       {Logger(), Nop(), Nop().Named("protected").Named("tags"), Logger(nullptr, "named")}) {
    SCOPED_TRACE(log.Name());
    // `Enabled` has no sink to ask here, so the answer must be false whatever the level.
    for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
      EXPECT_FALSE(log.Enabled(l)) << l;
    }
    // These calls also show that the null check comes first, since writing through a missing sink
    // would dereference a null pointer.
    log.Debug("d", {Int("n", 1)});
    log.Info("i");
    log.Warn("w", {Err(berrors::ErrNoData)});
    log.Error("e");
  }
}

TEST(FieldTest, KindsAndAccessors) {
  // Kept in a variable because errors compare by identity: a second `NoData("x")` would not equal
  // the one stored in the field.
  const berrors::Error err = berrors::NoData("x");
  const Field s = String("s", "v");
  const Field i = Int("i", -7);
  const Field b = Bool("b", true);
  const Field e = Err(err);
  const Field d = Document("d", testutil::Doc(R"({"a": 1})"));

  EXPECT_EQ(s.kind(), Field::Kind::kString);
  EXPECT_EQ(s.string_value(), "v");
  EXPECT_EQ(i.kind(), Field::Kind::kInt);
  EXPECT_EQ(i.int_value(), -7);
  EXPECT_EQ(b.kind(), Field::Kind::kBool);
  EXPECT_TRUE(b.bool_value());
  EXPECT_EQ(e.kind(), Field::Kind::kError);
  EXPECT_EQ(e.key(), "error");
  EXPECT_TRUE(e.error_value() == err);
  EXPECT_EQ(d.kind(), Field::Kind::kDocument);
  EXPECT_EQ(d.document_value(), testutil::Doc(R"({"a": 1})"));

  // Asking for another kind gives that kind's zero value.
  EXPECT_EQ(i.string_value(), "");
  // None of these mismatched reads may throw, since the accessors are noexcept and a throw would
  // end the program.
  EXPECT_EQ(s.int_value(), 0);
  EXPECT_FALSE(s.bool_value());
  EXPECT_TRUE(s.error_value().ok());
  EXPECT_TRUE(s.document_value().empty());

  // Copies share the document instead of copying it.
  const Field copy = d;  // NOLINT(performance-unnecessary-copy-initialization)
  // Addresses are compared because equal contents would also hold for two separate documents.
  EXPECT_EQ(&copy.document_value(), &d.document_value());
  EXPECT_EQ(copy, d);
  EXPECT_NE(Int("i", 1), Int("i", 2));
  // The key takes part in equality, so the same value under another key is a different field.
  EXPECT_NE(Int("i", 1), Int("j", 1));
  EXPECT_NE(Err(berrors::NoData("x")), e);  // errors compare by identity
}

TEST(ObserverTest, RecordsEntriesWithFieldsInOrder) {
  auto obs = std::make_shared<Observer>();
  const Logger log = Logger(obs).Named("protected");
  // "account_ref" is given twice on purpose: both must be recorded in their places, and the lookup
  // further down must return the first.
  log.Debug("Attempting to create object",
            {String("account_ref", "a"), Int("modified_count", 3), Bool("archived", false),
             Err(berrors::ErrAccessDenied), String("account_ref", "second")});
  log.Info("other");
  log.Debug("Attempting to create object");

  // `e` and `f` below point into this local vector, so they stay valid after the observer is
  // cleared.
  const std::vector<Entry> entries = obs->Entries();
  ASSERT_EQ(entries.size(), 3u);
  const Entry& e = entries[0];
  EXPECT_EQ(e.level, Level::kDebug);
  EXPECT_EQ(e.logger, "protected");
  EXPECT_THAT(e.fields, ElementsAre(String("account_ref", "a"), Int("modified_count", 3),
                                    Bool("archived", false), Err(berrors::ErrAccessDenied),
                                    String("account_ref", "second")));

  const Field* f = FindField(e, "account_ref");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->string_value(), "a");  // the first of two
  EXPECT_EQ(FindField(e, "missing"), nullptr);

  EXPECT_THAT(obs->FilterMessage("Attempting to create object"),
              ElementsAre(::testing::Field(&Entry::fields, ::testing::SizeIs(5)),
                          ::testing::Field(&Entry::fields, IsEmpty())));
  // The filter compares the whole message; a leading part of it finds nothing.
  EXPECT_THAT(obs->FilterMessage("Attempting"), IsEmpty());

  obs->Clear();
  EXPECT_THAT(obs->Entries(), IsEmpty());
  // Clearing drops what was recorded but leaves the observer attached, so the next entry is the
  // only one.
  log.Error("after clear");
  EXPECT_EQ(obs->Entries().size(), 1u);
}

// Output through a real spdlog sink into a string.
class JSONSinkTest : public ::testing::Test {
 protected:
  // Declared before `spd_`, which keeps a reference to it: members are built in this order and
  // destroyed in reverse, so the stream outlives its sink.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> spd_ =
      std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
};

TEST_F(JSONSinkTest, WritesOneLinePerEntryWithEveryFieldType) {
  const Logger log = Logger(NewJSONSink(spd_, Level::kDebug)).Named("protected").Named("tags");
  log.Warn(
      "Failed to fetch object IDs",
      {String("account_ref", "0123456789abcdef01234567"), Int("fetched_count", -5),
       Int("big", std::numeric_limits<std::int64_t>::min()), Bool("archived", true),
       Bool("isArchived", false), Err(berrors::NoData("no_data_found")), Err(berrors::Error()),
       Document("filter", testutil::Doc(R"({"organizationRef": {"$oid": "0123456789abcdef01234567"},
                                               "n": 5, "big": {"$numberLong": "5000000000"},
                                               "name": "a\nb"})"))});

  const std::string text = out_.str();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The filter's "name" holds a real newline once parsed. A count of one shows that it was escaped
  // and that only the line's own ending is left.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  // Ends with the opening quote of the time, the one part that changes between runs. The text is
  // therefore checked in three pieces: this prefix, the 24 characters of the time, and the rest.
  const std::string prefix =
      R"({"level":"warn","logger":"protected.tags","msg":"Failed to fetch object IDs","ts":")";
  ASSERT_EQ(text.substr(0, prefix.size()), prefix) << text;
  // RFC 3339 in UTC with milliseconds: 2024-05-06T07:08:09.123Z
  const std::string ts = text.substr(prefix.size(), 24);
  // A 'd' stands for any digit; the other characters must appear exactly as written.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  ASSERT_EQ(ts.size(), shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(ts[i] >= '0' && ts[i] <= '9') << ts;
    } else {
      EXPECT_EQ(ts[i], shape[i]) << ts;
    }
  }
  // Starts with the quote that closes the time, which is why the expected text below opens with
  // one.
  const std::string fields = text.substr(prefix.size() + ts.size());
  // The spaces inside "filter" come from libbson's own JSON writer; the rest of the line has none.
  // The smallest 64-bit integer shows that no digit is lost, 5000000000 is a document number too
  // large for 32 bits, and "error" appears twice, once with a text and once as null for success.
  EXPECT_EQ(fields, R"(","account_ref":"0123456789abcdef01234567","fetched_count":-5,)"
                    R"("big":-9223372036854775808,"archived":true,"isArchived":false,)"
                    R"("error":"noData: no_data_found","error":null,)"
                    R"("filter":{ "organizationRef" : { "$oid" : "0123456789abcdef01234567" }, )"
                    R"("n" : 5, "big" : 5000000000, "name" : "a\nb" }})"
                    "\n");

  // The whole line is JSON that a parser accepts.
  EXPECT_OK(bson::Document::FromJSON(text).err);
}

TEST_F(JSONSinkTest, MinimumLevelAndNullSink) {
  const Logger log(NewJSONSink(spd_, Level::kWarn));
  EXPECT_FALSE(log.Enabled(Level::kInfo));
  log.Info("not written");
  log.Debug("not written");
  // A filtered entry leaves no trace at all, not even an empty line.
  EXPECT_EQ(out_.str(), "");
  log.Error("written");
  // Only the start is compared, because the time follows.
  EXPECT_THAT(out_.str(), ::testing::StartsWith(R"({"level":"error","logger":"","msg":"written")"));

  const Logger none(NewJSONSink(nullptr, Level::kDebug));
  // Without an output the sink refuses even the highest level, although its minimum is the lowest.
  EXPECT_FALSE(none.Enabled(Level::kError));
  none.Error("nowhere");

  // The default minimum is kInfo. These two sinks are bound to stderr, but only their levels are
  // asked for, so the test prints nothing.
  EXPECT_TRUE(Logger(NewJSONSink()).Enabled(Level::kInfo));
  EXPECT_FALSE(Logger(NewJSONSink()).Enabled(Level::kDebug));
}

TEST(FormatJSONTest, EscapesStrings) {
  struct Case {
    const char* name;
    // A std::string and not a C string, because one input contains a zero byte and has to be built
    // with an explicit length.
    std::string in;
    std::string want;  // the JSON string literal
  };
  // In the malformed rows each rejected byte gives one replacement: C0 AF E0 80 AF gives five, and
  // the surrogate ED A0 80 gives three. The last row, F4 8F BF BF, is U+10FFFF and must pass
  // unchanged, one step below the row before it.
  const Case cases[] = {
      {"plain", "tags", R"("tags")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
      {"valid utf-8 kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"stray bytes", "a\xff\x80z", R"("a\ufffd\ufffdz")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"truncated at end after ascii", "x\xf0\x9f\x98", R"("x\ufffd\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Entry e{Level::kInfo, "", "m", {String("k", c.in)}};
    const std::string line = FormatJSON(e, "T");
    // The line around the value is fixed by the constant time text "T", so a difference can only
    // come from the field or the layout.
    EXPECT_EQ(line, R"({"level":"info","logger":"","msg":"m","ts":"T","k":)" + c.want + "}");
    // Parsing the line back guards against an expected text that is itself not valid JSON.
    EXPECT_OK(bson::Document::FromJSON(line).err) << line;
  }
}

TEST(FormatJSONTest, EscapesNamesMessagesKeysAndDocuments) {
  bson::Document bad;
  // The value is the two bytes 'x' and 0xFF, which libbson stores as given. The failure comes
  // later, when the document is turned into JSON, and the marker string takes its place.
  ASSERT_TRUE(bson_append_utf8(bad.get(), "k", -1, "x\xff", 2));
  bson::Document tricky;
  // Quote, newline and control character sit inside the document, so here it is libbson's escaping
  // that is tested and not `AppendString`.
  ASSERT_TRUE(bson_append_utf8(tricky.get(), "k\"\n", -1, "v\x01", -1));
  const Entry e{Level::kError,
                "a\"b",
                "line1\nline2",
                {String("k\\", "v"), Document("bad", std::move(bad)),
                 Document("tricky", std::move(tricky)), Err(berrors::Error::New("x\n\"y\""))}};
  const std::string line = FormatJSON(e, "T");
  // Covers each place where outside text enters a line: logger name, message, field key, document
  // and error text.
  EXPECT_EQ(line, R"({"level":"error","logger":"a\"b","msg":"line1\nline2","ts":"T","k\\":"v",)"
                  R"("bad":"<document not representable as JSON>",)"
                  R"("tricky":{ "k\"\n" : "v\u0001" },"error":"x\n\"y\""})");
  EXPECT_OK(bson::Document::FromJSON(line).err) << line;
}

TEST(ConcurrencyTest, ManyThreadsLogIntoOneObserver) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  auto obs = std::make_shared<Observer>();
  const Logger root(obs);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. `root` can be captured by
    // reference because it outlives the threads, which are joined below.
    threads.emplace_back([&root, t] {
      // The thread's number goes into the logger name, and the check below reads it back from
      // there: "t3" gives 3.
      const Logger log = root.Named("t" + std::to_string(t));
      for (int i = 0; i < kPerThread; ++i) log.Info("m", {Int("i", i)});
    });
  }
  // Joining first means that the entries read next are complete, 8 times 500 or 4000 of them.
  for (std::thread& th : threads) th.join();

  const std::vector<Entry> entries = obs->Entries();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Each thread's entries arrive in its own order.
  std::vector<int> next(kThreads, 0);
  for (const Entry& e : entries) {
    const int t = std::stoi(e.logger.substr(1));
    // Threads may interleave freely, but within one thread the counter must run 0, 1, 2 and so on.
    // A lost, repeated or reordered entry breaks the sequence for its thread.
    ASSERT_EQ(FindField(e, "i")->int_value(), next[t]) << e.logger;
    ++next[t];
  }
}

TEST_F(JSONSinkTest, ManyThreadsWriteWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  // One logger, and so one sink and one string stream, is shared by all threads; the locking is
  // done by the `_mt` sink underneath.
  const Logger log(NewJSONSink(spd_, Level::kInfo));
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log] {
      // The 64 characters of filler lengthen each line, so that two writes running into each other
      // are more likely to be seen.
      for (int i = 0; i < kPerThread; ++i) log.Info("m", {String("s", std::string(64, 'x'))});
    });
  }
  for (std::thread& th : threads) th.join();

  // The stream has no lock of its own for readers, so it is read only once the threads have ended.
  std::istringstream in(out_.str());
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // A line mixed from two writes would fail to parse.
    ASSERT_OK(bson::Document::FromJSON(line).err) << line;
  }
  // The count, 8 times 200 or 1600, catches lines that were lost altogether, which parsing alone
  // would not notice.
  EXPECT_EQ(lines, kThreads * kPerThread);
}

}  // namespace
}  // namespace tagstore::blog
