/*
 * Turns a request into a running server and hands it out behind a move-only handle. Run edits and
 * checks the settings first, then walks the chosen backends in order, keeping the reason for each
 * failure, until one attempt yields a state. That state moves into a Container, whose methods read
 * it and whose Terminate releases the process, directory and container it records. An empty handle
 * has a null state, so the methods here test for that before they use it.
 */
#include "api/pkg/testing/mongotest/mongotest.h"

#include <utility>

#include "api/pkg/testing/mongotest/backend.h"
#include "api/pkg/testing/mongotest/internal.h"

namespace tagstore::mongotest {
namespace internal {
namespace {

constexpr auto kStopGrace = std::chrono::seconds(3);

// The timeout is passed whole to each backend, so with several backends in the list the total wait
// can exceed one timeout.
Attempt Start(Backend backend, const bctx::Context& ctx, const ContainerRequest& request,
              Clock::duration timeout) {
  switch (backend) {
    case Backend::kDocker:
      return StartDocker(ctx, request, timeout);
    case Backend::kMongod:
      return StartMongod(ctx, request, timeout);
    case Backend::kFerretDB:
      return StartFerretDB(ctx, request, timeout);
    case Backend::kMemory:
      return StartMemory(ctx, request, timeout);
    case Backend::kExternal:
      return StartExternal(ctx, request, timeout);
  }
  // Reached only for a value outside the enum. With no default case above, a compiler can warn
  // when a new backend is not handled.
  return Failed("unknown backend");
}

// Only the docker backend can honour a container environment or other ports.
std::string LocalRequestProblem(Backend backend, const ContainerRequest& request) {
  if (backend == Backend::kDocker) return {};
  // The message names just the first variable in key order and leaves out its value.
  if (!request.env.empty()) {
    return "it runs no container, so it cannot apply the container environment (" +
           request.env.begin()->first + "=...); use " + kBackendVar + "=docker";
  }
  // Both spellings of the port pass, and so does an empty list; "27018/tcp" is refused.
  for (const auto& p : request.exposed_ports) {
    if (p != "27017" && p != "27017/tcp") {
      return "it serves only 27017/tcp and cannot expose " + p + "; use " + kBackendVar + "=docker";
    }
  }
  return {};
}

}  // namespace
}  // namespace internal

// ---- public API ----

Customizer WithImage(std::string image) {
  // The closure owns the string and copies it out, so one customizer can serve several requests.
  return [image = std::move(image)](ContainerRequest& req) -> berrors::Error {
    req.image = image;
    return {};
  };
}

// These names also form the temporary directory and log file names of the local backends.
std::string_view BackendName(Backend backend) {
  switch (backend) {
    case Backend::kDocker:
      return "docker";
    case Backend::kMongod:
      return "mongod";
    case Backend::kFerretDB:
      return "ferretdb";
    case Backend::kMemory:
      return "memory";
    case Backend::kExternal:
      return "external";
  }
  return "unknown";
}

// Defined here, where State is complete, because unique_ptr must be able to delete it.
Container::Container() = default;
Container::Container(std::unique_ptr<State> state) : state_(std::move(state)) {}
Container::Container(Container&& other) noexcept = default;

Container& Container::operator=(Container&& other) noexcept {
  // Without this test, a self-move would stop the handle's own server.
  if (this != &other) {
    [[maybe_unused]] auto err = Terminate(bctx::Background());
    state_ = std::move(other.state_);
  }
  return *this;
}

// After a move state_ is null, so the moved-from handle stops nothing.
Container::~Container() { [[maybe_unused]] auto err = Terminate(bctx::Background()); }

berrors::Result<std::string> Container::Endpoint(const bctx::Context& ctx,
                                                 std::string_view protocol) const {
  if (berrors::Error err = ctx.Err()) return {{}, err};
  if (!state_) return {{}, berrors::Error::New("mongotest: no server behind an empty handle")};
  if (state_->terminated) {
    return {{}, berrors::Error::New("mongotest: the server was terminated")};
  }
  if (protocol.empty()) return {state_->endpoint, {}};
  if (protocol == "mongodb") return {"mongodb://" + state_->endpoint, {}};
  return {{},
          berrors::InvalidArgument("mongotest: unsupported protocol \"" + std::string(protocol) +
                                   "\" (want \"\" or \"mongodb\")")};
}

berrors::Error Container::Terminate(const bctx::Context& /*ctx*/) {
  // The cleanup runs whatever the caller's context says: it is what releases the server.
  if (!state_ || state_->terminated) return {};
  // Set before the cleanup, so a later call returns success at once even if this cleanup failed.
  state_->terminated = true;
  // The process is stopped before its directory is removed, so it cannot go on writing there.
  state_->process.Stop(internal::kStopGrace);
  berrors::Error err = state_->dir.Remove();
  if (!state_->container.empty()) {
    if (berrors::Error rerr =
            internal::RemoveContainer(state_->docker, state_->docker_env, state_->container)) {
      // A failed container removal replaces any directory error, since one error is returned.
      err = rerr;
    }
  }
  return err ? berrors::Error::Wrap(err, "mongotest: terminate") : err;
}

berrors::Result<ServerIdentity> Container::Identity(const bctx::Context& ctx) const {
  // A kept identity is returned even after Terminate or with an ended context, because Endpoint's
  // checks come later.
  if (state_ && state_->identity) return {*state_->identity, {}};
  auto [uri, err] = Endpoint(ctx, "mongodb");
  if (err) return {{}, err};
  auto [identity, ierr] = mongotest::Identify(ctx, uri);
  if (ierr) return {{}, ierr};
  // Only a success is kept; after a failure the next call asks again.
  state_->identity = identity;
  return {std::move(identity), {}};
}

std::string Container::DatabaseName(std::string_view base) const {
  if (!state_) return {};
  return std::string(base) + state_->database_suffix;
}

Backend Container::backend() const { return state_ ? state_->backend : Backend::kExternal; }

const std::string& Container::image() const {
  // The function returns a reference, so the empty string must outlive the call.
  static const std::string kNone;
  return state_ ? state_->image : kNone;
}

berrors::Result<Container> Run(const bctx::Context& ctx, std::string image,
                               const std::vector<Customizer>& customizers) {
  using internal::Getenv;
  if (berrors::Error err = ctx.Err()) return {Container(), err};
  auto [request, cerr] = internal::BuildRequest(std::move(image), customizers);
  if (cerr) return {Container(), cerr};
  auto [backends, berr] = internal::BackendsFor(Getenv(internal::kBackendVar));
  if (berr) return {Container(), berr};
  auto [timeout, terr] = internal::StartTimeoutFor(Getenv(internal::kStartTimeoutVar));
  if (terr) return {Container(), terr};

  std::string tried;
  for (const Backend backend : backends) {
    const std::string name(BackendName(backend));
    internal::Attempt attempt;
    if (std::string problem = internal::LocalRequestProblem(backend, request); !problem.empty()) {
      // A refused request counts as a failed attempt, so the loop still moves on to the next
      // backend.
      attempt = internal::Failed(std::move(problem));
    } else {
      attempt = internal::Start(backend, ctx, request, timeout);
    }
    if (attempt.state) {
      attempt.state->image = request.image;
      return {internal::Access::Make(std::move(attempt.state)), {}};
    }
    // A stop error ends the whole search: later backends are not tried and the reasons gathered so
    // far are dropped.
    if (attempt.stop) return {Container(), attempt.stop};
    std::string line = attempt.why;
    if (attempt.absent) line.append("; ").append(internal::HowToGet(backend));
    // With a single backend the reason fits in one sentence, such as "mongotest: the mongod
    // backend cannot start a server: no `mongod` on PATH; " and then the hint.
    if (backends.size() == 1) {
      std::string text = "mongotest: the ";
      text.append(name).append(" backend cannot start a server: ").append(line);
      return {Container(), berrors::Error::New(std::move(text))};
    }
    tried.append("\n  ").append(name).append(": ").append(line);
  }
  std::string message = "mongotest: cannot start a test server; ";
  message.append(internal::kBackendVar)
      .append("=auto tried docker, mongod, ferretdb and memory:")
      .append(tried)
      .append("\n  Or set ")
      .append(internal::kBackendVar)
      .append("=external and ")
      .append(internal::kURIVar)
      .append("=mongodb://HOST:PORT to use a server you run.");
  return {Container(), berrors::Error::New(message)};
}

}  // namespace tagstore::mongotest
