// Temporary directories, executables, files and the environment, for the disposable server
// harness.
#ifndef API_PKG_TESTING_MONGOTEST_FILES_H_
#define API_PKG_TESTING_MONGOTEST_FILES_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/berrors/result.h"

namespace tagstore::mongotest::internal {

// A directory made with mkdtemp and removed, with everything in it, by Remove or the
// destructor.
class TempDir {
 public:
  TempDir() = default;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // A new directory "<prefix>XXXXXX" under $TMPDIR, or /tmp when TMPDIR is unset or empty.
  [[nodiscard]] static berrors::Result<TempDir> Make(std::string_view prefix);

  // Empty once removed.
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  // Removes the directory tree; later calls do nothing.
  berrors::Error Remove();

 private:
  std::string path_;
};

// The first executable file called `name` in the colon-separated `path_list`; empty if none.
[[nodiscard]] std::string FindExecutable(std::string_view name, std::string_view path_list);

// Whether `path` names an executable regular file.
[[nodiscard]] bool IsExecutableFile(const std::string& path);

// The last `max_bytes` bytes of the file at `path` (fewer if it is shorter or unreadable).
[[nodiscard]] std::string FileTail(const std::string& path, std::size_t max_bytes);

// The current environment as "NAME=value" entries, leaving out names that start with
// `drop_prefix` (none when it is empty).
[[nodiscard]] std::vector<std::string> CurrentEnvironment(std::string_view drop_prefix = {});

}  // namespace tagstore::mongotest::internal

#endif  // API_PKG_TESTING_MONGOTEST_FILES_H_
