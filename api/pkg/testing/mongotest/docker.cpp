// The docker backend: a container of the requested image on a Docker-compatible engine.
#include <random>
#include <thread>
#include <utility>

#include "api/pkg/testing/mongotest/backend.h"
#include "api/pkg/testing/mongotest/internal.h"
#include "api/pkg/testing/mongotest/net.h"

namespace tagstore::mongotest::internal {
namespace {

constexpr auto kDockerProbeTimeout = std::chrono::seconds(10);
constexpr auto kDockerRunTimeout = std::chrono::minutes(10);  // includes pulling the image
constexpr auto kDockerCommandTimeout = std::chrono::seconds(60);

Command DockerCommand(const std::string& docker, const std::vector<std::string>& env,
                      std::vector<std::string> args) {
  // The program's path is passed separately, so the list needs its own argv[0] in front of the
  // subcommand.
  args.insert(args.begin(), "docker");
  return Command{docker, std::move(args), env};
}

std::string FirstLine(std::string_view text) {
  // Trimming first means that blank lines at the top do not yield an empty message. Without a
  // newline, find gives npos and the whole text is kept.
  const std::string t = Trim(text);
  return t.substr(0, t.find('\n'));
}

std::string RandomName() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "mongotest-";
  // Twelve hex digits give 2^48 names, so parallel runs on one engine hardly collide. Choosing the
  // name here, before the run, lets the caller remove the container even when `docker run` reports
  // a failure.
  for (int i = 0; i < 12; ++i) name += kHex[rd() % 16];
  return name;
}

}  // namespace

berrors::Error RemoveContainer(const std::string& docker, const std::vector<std::string>& env,
                               const std::string& name) {
  // Takes no context and sets its own time limit, so cleanup still runs after the caller's context
  // has ended.
  auto [out, err] = RunCommand(DockerCommand(docker, env, {"rm", "--force", "--volumes", name}),
                               Clock::now() + kDockerCommandTimeout);
  if (err) return berrors::Error::Wrap(err, "removing container " + name);
  // A container that is already gone counts as removed, so the failure paths can call this without
  // knowing whether one was ever created.
  if (out.exit_code != 0 && out.output.find("No such container") == std::string::npos) {
    return berrors::Error::New("docker rm " + name + ": " + FirstLine(out.output));
  }
  return {};
}

namespace {

// Waits for the container's "Waiting for connections" and a ping on its published port.
berrors::Error WaitDockerReady(const bctx::Context& ctx, const std::string& docker,
                               const std::vector<std::string>& env, const std::string& name,
                               const std::string& mongo_port, Clock::time_point deadline,
                               std::string& endpoint) {
  // Once true it stays true: later passes skip the logs and go straight to the port and the ping.
  // It also picks the message given at the deadline.
  bool waiting = false;
  berrors::Error last;
  for (;;) {
    // Checked before the deadline, which may be the context's own, so that an ended context is
    // reported as such and not as a slow server.
    if (berrors::Error err = ctx.Err()) return err;
    if (Clock::now() >= deadline) {
      std::string why = waiting ? "the server did not answer ping in time"
                                : "the server did not log \"Waiting for connections\" in time";
      if (last) why += " (last error: " + last.Text() + ")";
      return berrors::Error::New(why);
    }
    // Worked out anew on each pass: a single docker command gets at most 60 seconds, and less when
    // the deadline is nearer.
    const auto bound = std::min(deadline, Clock::now() + kDockerCommandTimeout);
    if (!waiting) {
      auto [logs, lerr] = RunCommand(DockerCommand(docker, env, {"logs", name}), bound);
      waiting = !lerr && ShowsWaitingForConnections(logs.output);
      if (!waiting) {
        // Asked only while the log line is missing, so a container that died at startup is
        // reported at once instead of at the deadline.
        auto [st, serr] = RunCommand(
            DockerCommand(docker, env, {"inspect", "--format={{.State.Status}}", name}), bound);
        const std::string status = Trim(st.output);
        if (!serr && (status == "exited" || status == "dead")) {
          // Keeps the end of the log, where the cause of an exit usually stands: of 2500
          // characters, those from 500 on.
          const std::string tail = logs.output.size() > kLogTail
                                       ? logs.output.substr(logs.output.size() - kLogTail)
                                       : logs.output;
          return berrors::Error::New("the container " + status +
                                     " before it accepted connections; its log" + Indented(tail));
        }
      }
    }
    if (waiting) {
      auto [out, perr] = RunCommand(DockerCommand(docker, env, {"port", name, mongo_port}), bound);
      if (!perr && out.exit_code == 0) {
        auto [port, parse_err] = ParseDockerPort(out.output);
        if (!parse_err) {
          // Written before the ping has succeeded, so the caller may rely on the endpoint only
          // when no error is returned.
          endpoint = "127.0.0.1:" + std::to_string(port);
          // A short connection test comes before the full client ping. When it fails, `last` keeps
          // its earlier value and the next pass tries again.
          if (Accepts(port, std::chrono::milliseconds(200))) {
            last = Ping(ctx, endpoint, deadline);
            if (!last) return {};
          }
        } else {
          last = parse_err;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace

// Probes the engine, runs the container, then waits until it answers. Trouble up to the probe is
// Absent, later trouble is Failed, or Stopped when the caller's context has ended. Once the run
// has been tried, each failure path removes the container before it returns.
Attempt StartDocker(const bctx::Context& ctx, const ContainerRequest& request,
                    Clock::duration timeout) {
  const std::string docker = FindExecutable("docker", Getenv("PATH"));
  if (docker.empty()) return Absent("no `docker` command on PATH");
  const std::vector<std::string> env = CurrentEnvironment();

  // Asks for the server's version, not the client's, so an installed command without a running
  // engine counts as absent.
  auto [probe, perr] =
      RunCommand(DockerCommand(docker, env, {"version", "--format={{.Server.Version}}"}),
                 Earlier(Clock::now() + kDockerProbeTimeout, ctx));
  if (perr) return Absent("the engine did not answer `docker version`: " + perr.Text());
  if (probe.exit_code != 0) {
    return Absent("the engine did not answer `docker version`: " + FirstLine(probe.output));
  }

  auto [mongo_port, merr] = MongoPort(request);
  if (merr) return Failed(merr.Text());
  const std::string name = RandomName();
  auto [args, aerr] = DockerRunArgs(request, name);
  if (aerr) return Failed(aerr.Text());

  auto [run, rerr] = RunCommand(DockerCommand(docker, env, std::move(args)),
                                Earlier(Clock::now() + kDockerRunTimeout, ctx));
  if (rerr || run.exit_code != 0) {
    // A failed run may still have created the container.
    [[maybe_unused]] auto err = RemoveContainer(docker, env, name);
    // An ended context can itself make the run fail, so it is checked before the failure is blamed
    // on docker.
    if (const berrors::Error cerr = ctx.Err()) return Stopped(cerr, "starting docker");
    return Failed("docker run " + request.image + ": " +
                  (rerr ? rerr.Text() : FirstLine(run.output)));
  }

  // Created before the wait, which writes the endpoint straight into it. No start command is set,
  // so Pause, Resume, Kill and Restart answer NotImplemented for this backend.
  auto state = std::make_unique<State>();
  state->backend = Backend::kDocker;
  state->docker = docker;
  state->docker_env = env;
  state->container = name;
  // The start timeout counts from here, so time spent pulling the image falls under the run limit
  // instead.
  const berrors::Error werr = WaitDockerReady(
      ctx, docker, env, name, mongo_port, Earlier(Clock::now() + timeout, ctx), state->endpoint);
  if (werr) {
    [[maybe_unused]] auto err = RemoveContainer(docker, env, name);
    if (const berrors::Error cerr = ctx.Err()) return Stopped(cerr, "starting docker");
    return Failed("container " + name + " of " + request.image + ": " + werr.Text());
  }
  Attempt a;
  a.state = std::move(state);
  return a;
}

}  // namespace tagstore::mongotest::internal
