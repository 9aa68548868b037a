// tagstore-migrate: sets the folded name on the tags that an earlier version stored without it
// (tagdb::Migrate), from a shell. See Usage() in cli.cpp, or run it with --help.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/errors.h"
#include "api/pkg/db/internal/mongo/tagdb/migrate.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/mongo/uri.h"
#include "tools/tagstore-migrate/cli.h"

namespace {

using namespace tagstore;  // NOLINT(google-build-using-namespace): the program's own scope

// Set by the first SIGINT or SIGTERM: the migration stops after its current batch. The
// handler resets itself, so a second signal ends the program at once.
volatile std::sig_atomic_t interrupted = 0;  // NOLINT: what a signal handler may set

extern "C" void OnSignal(int /*signal*/) {
  interrupted = 1;
  static constexpr char kMessage[] =
      "\ntagstore-migrate: stopping after the current batch (again to stop at once)\n";
  (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
}

void CatchSignals() {
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// `uri` without the line end and surrounding blanks that a line read from a pipe may have.
std::string Trimmed(std::string uri) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!uri.empty() && blank(uri.back())) uri.pop_back();
  std::size_t start = 0;
  while (start < uri.size() && blank(uri[start])) ++start;
  return uri.substr(start);
}

int Run(const migratecli::Arguments& args) {
  std::string uri = args.uri;
  if (uri == migratecli::kUriFromStdin) {
    std::getline(std::cin, uri);
    uri = Trimmed(std::move(uri));
    if (uri.empty()) {
      std::fputs("tagstore-migrate: no connection URI on standard input\n", stderr);
      return migratecli::kExitUsage;
    }
  }
  // Nothing this program writes repeats the URI's password, whatever a message quotes.
  const std::vector<std::string> secrets = mongo::internal::UriSecrets(uri);
  const auto say = [&](std::FILE* to, const std::string& text) {
    std::fputs(mongo::internal::Redact(text, secrets).c_str(), to);
    std::fflush(to);
  };

  bctx::Context base = bctx::Background();
  if (args.timeout) base = bctx::WithTimeout(base, *args.timeout);
  const bctx::WithCancelResult run = bctx::WithCancel(base);
  const bctx::Context& ctx = run.ctx;
  auto [client, connect_err] = mongo::Client::Connect(ctx, uri);
  if (connect_err) {
    say(stderr, "tagstore-migrate: " + connect_err.Text() + "\n");
    return berrors::Is(connect_err, berrors::ErrInvalidArg) ? migratecli::kExitUsage
                                                            : migratecli::kExitFailed;
  }
  CatchSignals();

  migratecli::ProgressDisplay display(isatty(STDERR_FILENO) != 0, args.dry_run);
  tagdb::MigrateOptions options;
  options.BatchSize = args.batch_size;
  options.DryRun = args.dry_run;
  options.Recheck = args.recheck;
  options.StartAfter = args.start_after;
  options.OnProgress = [&](const tagdb::MigrateProgress& progress) {
    if (!args.quiet) say(stderr, display.Update(progress));
    if (interrupted != 0) run.cancel();
  };
  auto [result, err] = tagdb::Migrate(ctx, client.Database(args.database), options);
  say(stderr, display.Finish());
  (void)client.Disconnect(bctx::Background());
  if (err || !result.Complete) {
    say(stderr,
        "tagstore-migrate: " + std::string(interrupted != 0 ? "interrupted" : err.Text()) + "\n");
    if (result.Batches > 0) say(stderr, migratecli::ResumeHint(result, args));
    return migratecli::kExitFailed;
  }
  say(stdout, migratecli::Report(result, args));
  return migratecli::kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> argv_tail(argv + 1, argv + argc);
  const migratecli::Parsed parsed = migratecli::Parse(argv_tail);
  if (!parsed.error.empty()) {
    // The message may quote an argument, a URI given in the wrong place included.
    std::vector<std::string> secrets;
    for (const std::string_view arg : argv_tail) {
      if (arg.find("://") == std::string_view::npos) continue;
      for (std::string& secret : mongo::internal::UriSecrets(arg)) secrets.push_back(secret);
    }
    std::fprintf(stderr, "tagstore-migrate: %s\nTry 'tagstore-migrate --help'.\n",
                 mongo::internal::Redact(parsed.error, secrets).c_str());
    return migratecli::kExitUsage;
  }
  if (parsed.args.help) {
    std::fputs(migratecli::Usage().c_str(), stdout);
    return migratecli::kExitDone;
  }
  return Run(parsed.args);
}
