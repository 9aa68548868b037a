// The command line of tagstore-migrate: its arguments, its progress display and its report,
// apart from the program so that each can be tested without a server. Not installed.
#ifndef TOOLS_TAGSTORE_MIGRATE_CLI_H_
#define TOOLS_TAGSTORE_MIGRATE_CLI_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/db/internal/mongo/tagdb/migrate.h"
#include "api/pkg/mongo/bson/objectid.h"

namespace tagstore::migratecli {

// Exit statuses.
inline constexpr int kExitDone = 0;    // done (or, in a dry run, counted)
inline constexpr int kExitFailed = 1;  // failed, interrupted or not finished
inline constexpr int kExitUsage = 2;   // bad arguments
inline constexpr std::string_view kUriFromStdin = "-";

// The text of --help.
[[nodiscard]] std::string Usage();

// What the command line asks for.
struct Arguments {
  bool help = false;
  std::string uri;  // as given; kUriFromStdin: read it from standard input
  std::string database;
  bool dry_run = false;
  bool recheck = false;
  bool quiet = false;
  std::int64_t batch_size = 1000;
  std::optional<std::chrono::seconds> timeout{};
  std::optional<bson::ObjectID> start_after{};
};

// The arguments after the program's name, or why they are not understood (a message for a
// usage error, naming the argument).
struct Parsed {
  Arguments args;
  std::string error;
};
[[nodiscard]] Parsed Parse(const std::vector<std::string_view>& argv);

// `n` with a comma between each group of three digits: 12,345.
[[nodiscard]] std::string Thousands(std::int64_t n);

// Draws progress on a terminal (one line redrawn in place) or, when the output is not one,
// writes a plain line each time the work passes another tenth of the estimate. Output goes
// to the string it returns, for the caller to write.
class ProgressDisplay {
 public:
  explicit ProgressDisplay(bool terminal, bool dry_run) : terminal_(terminal), dry_run_(dry_run) {}

  // What to write after a batch; may be empty.
  [[nodiscard]] std::string Update(const tagdb::MigrateProgress& progress);

  // What to write once the work has ended, so that what follows starts on a line of its own.
  [[nodiscard]] std::string Finish();

 private:
  bool terminal_;
  bool dry_run_;
  bool drawn_ = false;
  std::int64_t next_tenth_ = 1;
};

// The report of a migration that ended without error: what it did, and what is left to do.
[[nodiscard]] std::string Report(const tagdb::MigrateResult& result, const Arguments& args);

// The line to print after a migration that ended early (interrupted or failed), saying how to
// go on from where it stopped.
[[nodiscard]] std::string ResumeHint(const tagdb::MigrateResult& result, const Arguments& args);

}  // namespace tagstore::migratecli

#endif  // TOOLS_TAGSTORE_MIGRATE_CLI_H_
