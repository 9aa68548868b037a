// Test helpers that look for what a server run left behind: processes whose command line
// mentions a directory (every server started by the harness names its temporary directory in
// its arguments) and entries in a directory.
#ifndef API_PKG_TESTING_MONGOTEST_LEAK_CHECK_H_
#define API_PKG_TESTING_MONGOTEST_LEAK_CHECK_H_

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tagstore::mongotest::leakcheck {

// "PID: command line" of every other process whose command line contains `text`. Zombies
// have an empty command line and do not count.
inline std::vector<std::string> ProcessesMentioning(std::string_view text) {
  std::vector<std::string> found;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(text) == std::string::npos) continue;
    std::string line = pid;
    line.append(": ").append(cmdline);
    found.push_back(std::move(line));
  }
  return found;
}

// The names in directory `dir` (none if it does not exist).
inline std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace tagstore::mongotest::leakcheck

#endif  // API_PKG_TESTING_MONGOTEST_LEAK_CHECK_H_
