/*
 * Manages temporary directories, looks up executables and reads log tails and the process
 * environment for the test server harness. TempDir owns one directory through its path: Make sets
 * the path only once mkdtemp has succeeded, a move hands it over and empties the source, and an
 * empty path means there is nothing to remove. FindExecutable walks a PATH-style list and relies
 * on IsExecutableFile for each candidate.
 */
#include "api/pkg/testing/mongotest/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "api/pkg/testing/mongotest/posix.h"

extern char** environ;  // NOLINT: the process environment, read only

namespace tagstore::mongotest::internal {

// ---- TempDir ----

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far goes first, since overwriting its path would leave it on disk with
    // no owner.
    [[maybe_unused]] auto err = Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { [[maybe_unused]] auto err = Remove(); }

berrors::Result<TempDir> TempDir::Make(std::string_view prefix) {
  const char* env = std::getenv("TMPDIR");
  std::string base = (env != nullptr && *env != '\0') ? env : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // mkdtemp replaces the six X characters in place, so the template must be a writable string;
  // afterwards it holds the real path.
  std::string tmpl = base + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return {{}, Errno("cannot make a temporary directory under " + base, errno)};
  }
  TempDir dir;
  dir.path_ = std::move(tmpl);
  return {std::move(dir), {}};
}

berrors::Error TempDir::Remove() {
  if (path_.empty()) return {};
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  // The path is cleared even when removal failed, so the destructor does not try again; the copy
  // serves the error message.
  const std::string path = std::exchange(path_, {});
  if (ec) return berrors::Error::New("cannot remove " + path + ": " + ec.message());
  return {};
}

// ---- Executables ----

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string FindExecutable(std::string_view name, std::string_view path_list) {
  if (name.find('/') != std::string_view::npos) {
    return IsExecutableFile(std::string(name)) ? std::string(name) : std::string();
  }
  std::size_t start = 0;
  // The bound is inclusive so that an empty last entry counts: for "/bin:" the second round starts
  // at 5, the size, and searches ".".
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string dir(path_list.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

// ---- Files and environment ----

std::string FileTail(const std::string& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure, which the clamp turns into 0 before the unsigned cast.
  const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
  const std::size_t start = size > max_bytes ? size - max_bytes : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string text(size - start, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The file may have shrunk since it was measured, so only the bytes really read are kept.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::vector<std::string> CurrentEnvironment(std::string_view drop_prefix) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Without the emptiness test an empty prefix would match every entry and drop them all.
    if (!drop_prefix.empty() && entry.substr(0, drop_prefix.size()) == drop_prefix) continue;
    env.emplace_back(entry);
  }
  return env;
}

}  // namespace tagstore::mongotest::internal
