/*
 * Turns the command line of the migration tool into checked arguments, and turns the migration's
 * progress and results into the text a user sees. Nothing here prints, exits or touches a
 * database: each function returns a string or a Parsed, and the caller decides where it goes.
 * Parse puts a failure in Parsed.error, so the arguments count only while that string is empty.
 * The arguments then steer the wording of Report and ResumeHint. ProgressDisplay alone keeps state
 * between calls, so Finish belongs after the last Update and before other terminal output.
 */
#include "tools/tagstore-migrate/cli.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tagstore::migratecli {
namespace {

// The usage text and the --batch-size error spell this limit out as 10000, so the three change
// together.
constexpr std::int64_t kMaxBatchSize = 10000;
// One year, 31,536,000 seconds. The --timeout error prints this constant, so its message follows a
// change here.
constexpr std::int64_t kMaxTimeoutSeconds = std::int64_t{365} * 24 * 3600;
constexpr int kBarWidth = 30;

// A whole number in [low, high], or nothing.
std::optional<std::int64_t> Number(std::string_view text, std::int64_t low, std::int64_t high) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing text: "12x" parses as 12 but stops before the x. Empty text, a
  // leading space or "+", and values too large for 64 bits are refused as well.
  if (ec != std::errc() || end != text.data() + text.size() || n < low || n > high) {
    return std::nullopt;
  }
  return n;
}

std::string Plural(std::int64_t n, std::string_view one, std::string_view many) {
  return Thousands(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

std::string Usage() {
  return R"(usage: tagstore-migrate [OPTIONS] URI DATABASE

Sets the folded name ("nameFold", which searches by name read) on the tags of
DATABASE.tags that an earlier version stored without it, in batches of many
updates per round trip. Safe beside running services: a tag changed meanwhile is
left to its writer, and a second run finds nothing to do. Interrupted (Ctrl-C
stops after the current batch), it goes on where it stopped when run again.

URI is a MongoDB connection string (mongodb://HOST:PORT/...). Give "-" to read
it from the first line of standard input, which keeps a password out of the
process list.

Options:
  --dry-run           count the tags to migrate; write nothing
  --recheck           also set it again on tags whose folded name does not match
                      their name (renamed by an earlier version after a
                      migration); reads every tag
  --batch-size=N      tags per batch, 1 to 10000 (default 1000)
  --timeout=SECONDS   stop when this much time has passed (default: no limit)
  --start-after=ID    skip the tags up to identifier ID, as an interrupted run
                      suggests
  -q, --quiet         no progress display
  -h, --help          show this text

Exit status: 0 done (with --dry-run: counted), 1 failed or interrupted,
2 bad arguments.
)";
}

// Options and positionals may be mixed in any order. The first bad option ends the parse, while
// the positionals are counted only after the loop.
Parsed Parse(const std::vector<std::string_view>& argv) {
  Parsed out;
  std::vector<std::string_view> positional;
  bool options_done = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    // A lone "-" is a positional, since it stands for a URI on standard input. After "--" even
    // arguments that start with a dash are positionals.
    if (options_done || arg == "-" || !arg.starts_with("-")) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Only long options split, and at the first "=", so "--batch-size=500" gives the name
    // "--batch-size" and the value "500". "-q=1" stays whole and ends as an unknown option.
    if (const std::size_t eq = arg.find('=');
        arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const auto flag = [&](bool& target) {
      if (value) {
        out.error = "option " + std::string(name) + " takes no value";
        return;
      }
      target = true;
    };
    // The value of an option that needs one: after "=" or as the next argument.
    const auto take = [&]() -> std::optional<std::string_view> {
      // "--timeout=" holds an empty value, which is still a value: it goes on to be refused by
      // Number instead of swallowing the next argument.
      if (value) return value;
      // Advancing i keeps the loop from reading the value again as an argument. The value may
      // start with a dash, so "--batch-size --dry-run" fails on "--dry-run" as a number.
      if (i + 1 < argv.size()) return argv[++i];
      out.error = "option " + std::string(name) + " needs a value";
      return std::nullopt;
    };
    if (name == "-h" || name == "--help") {
      flag(out.args.help);
    } else if (name == "--dry-run") {
      flag(out.args.dry_run);
    } else if (name == "--recheck") {
      flag(out.args.recheck);
    } else if (name == "-q" || name == "--quiet") {
      flag(out.args.quiet);
    } else if (name == "--batch-size") {
      if (const auto text = take()) {
        if (const auto n = Number(*text, 1, kMaxBatchSize)) {
          out.args.batch_size = *n;
        } else {
          out.error = "--batch-size must be a whole number from 1 to 10000, not \"" +
                      std::string(*text) + "\"";
        }
      }
    } else if (name == "--timeout") {
      if (const auto text = take()) {
        if (const auto n = Number(*text, 1, kMaxTimeoutSeconds)) {
          out.args.timeout = std::chrono::seconds(*n);
        } else {
          out.error = "--timeout must be a whole number of seconds from 1 to " +
                      std::to_string(kMaxTimeoutSeconds) + ", not \"" + std::string(*text) + "\"";
        }
      }
    } else if (name == "--start-after") {
      if (const auto text = take()) {
        if (const auto id = bson::ObjectID::Parse(*text)) {
          out.args.start_after = *id;
        } else {
          out.error = "--start-after must be a tag identifier (24 hexadecimal digits), not \"" +
                      std::string(*text) + "\"";
        }
      }
    } else {
      out.error = "unknown option " + std::string(name);
    }
    // The lambdas can't return from Parse, so they leave their failure in out.error and it is
    // picked up here.
    if (!out.error.empty()) return out;
  }
  // Help needs no URI or database, so it leaves before they are counted.
  if (out.args.help) return out;
  if (positional.size() != 2) {
    out.error = positional.size() < 2 ? "expected a connection URI and a database name"
                                      : "unexpected argument \"" + std::string(positional[2]) +
                                            "\": expected a connection URI and a database name";
    return out;
  }
  out.args.uri = positional[0];
  out.args.database = positional[1];
  if (out.args.uri.empty()) out.error = "the connection URI is empty";
  if (out.args.database.empty()) out.error = "the database name is empty";
  return out;
}

std::string Thousands(std::int64_t n) {
  // Negating as unsigned keeps the lowest 64-bit value well defined, as its magnitude does not fit
  // in the signed type.
  const std::uint64_t magnitude =
      n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const std::string digits = std::to_string(magnitude);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when a multiple of three digits remains: 1234567 gets one at i =
    // 1 (six left) and i = 4 (three left), giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string ProgressDisplay::Update(const tagdb::MigrateProgress& progress) {
  // Done may pass the estimate; taking the larger keeps the percentage at 100 or below and the
  // bar's dash count from going negative.
  const std::int64_t total = std::max(progress.EstimatedTotal, progress.Done);
  const int percent = total == 0 ? 100 : static_cast<int>(progress.Done * 100 / total);
  const std::string counts = Thousands(progress.Done) + " / " + Thousands(total) + " tags";
  if (terminal_) {
    // Rounds down, so 99% fills 29 of 30 cells and only 100% fills the bar.
    const int filled = percent * kBarWidth / 100;
    drawn_ = true;
    // The carriage return redraws over the previous bar, and the closing escape sequence erases
    // what a longer line left behind. No newline is written, which is why Finish exists.
    return "\r[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "] " +
           std::to_string(percent) + "%  " + counts + (dry_run_ ? " examined" : "") + "\x1b[K";
  }
  // A plain line each time the work passes another tenth of the estimate.
  if (total > 0 && progress.Done * 10 < next_tenth_ * total) return "";
  while (total > 0 && progress.Done * 10 >= next_tenth_ * total) ++next_tenth_;
  // With a total of 200 and next_tenth_ at 1, nothing is returned until Done reaches 20. A jump to
  // 90 then gives one line, not four, and moves next_tenth_ to 5.
  return "progress: " + std::to_string(percent) + "%, " + counts + " examined\n";
}

std::string ProgressDisplay::Finish() {
  if (!drawn_) return "";
  // Clearing the flag makes a second Finish return nothing.
  drawn_ = false;
  return "\n";
}

std::string Report(const tagdb::MigrateResult& result, const Arguments& args) {
  const std::string what = args.recheck
                               ? "lack the folded name or have one that does not match their name"
                               : "lack the folded name";
  std::string out;
  if (args.dry_run) {
    out = "dry run: " + Plural(result.Outdated, "tag", "tags") + " of " +
          Thousands(result.Examined) + " examined " + what + "; nothing was written\n";
  } else {
    out = "done: " + Plural(result.Examined, "tag", "tags") + " examined, the folded name set on " +
          Thousands(result.Modified) + " (" + Thousands(result.Batches) + " batches)\n";
    // Tags found outdated but not modified: 10 outdated and 8 modified report 2.
    if (const std::int64_t raced = result.Outdated - result.Modified; raced > 0) {
      out += Plural(raced, "tag was", "tags were") +
             " changed by another writer while being migrated: run again to migrate any still "
             "left\n";
    }
  }
  if (result.Skipped > 0) {
    out += Plural(result.Skipped, "tag was", "tags were") +
           " left alone: the stored name is not a text\n";
  }
  return out;
}

std::string ResumeHint(const tagdb::MigrateResult& result, const Arguments& args) {
  std::string out = "stopped after examining " + Plural(result.Examined, "tag", "tags");
  if (!args.dry_run) out += " (the folded name set on " + Thousands(result.Modified) + ")";
  out += ": run the same command again to go on";
  // The identifier is written in hexadecimal, the form --start-after reads back. Without one, the
  // plain rerun is suggested alone.
  if (result.ResumeAfter) {
    out += ", adding --start-after=" + result.ResumeAfter->Hex() +
           " to skip the tags examined already";
  }
  return out + "\n";
}

}  // namespace tagstore::migratecli
