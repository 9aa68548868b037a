// Turns the C++ snippets of README.md into one translation unit, so that the build proves that
// they compile and link against the front door alone.
//
//   readme_extract README.md prelude.h OUT.cpp
//
// Every fenced block whose info string is exactly "cpp" is taken, unless the last non-blank
// line before its fence is "<!-- not compiled -->"; blocks marked otherwise ("cpp-fragment",
// "cmake", ...) are left out. Each block becomes the body of a function of its own, so blocks
// may reuse names; its #include lines, namespace aliases ("namespace ts = tagstore;") and
// using-directives go to file scope, where later blocks see them too. The names a snippet
// takes as given (the URI, the service's enforcer, ...) are declared in prelude.h, which is
// pasted in after the front door. #line directives point every diagnostic at README.md.
//
// A snippet may include "tagstore/..." and standard headers only; any other quoted include
// fails the extraction, since a service includes the front door and nothing else.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kNotCompiled = "<!-- not compiled -->";

std::string_view TrimLeft(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  const auto e = s.find_last_not_of(" \t\r");
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

// Whether a line of a snippet belongs at file scope rather than in a function body.
bool AtFileScope(std::string_view line) {
  const std::string_view t = TrimLeft(line);
  if (t.starts_with("#include")) return true;
  if (t.starts_with("using namespace ")) return true;
  return t.starts_with("namespace ") && t.find('=') != std::string_view::npos &&
         t.find('{') == std::string_view::npos;
}

// Whether an #include line names a header a service may include: the library's own under
// "tagstore/", or a system header.
bool AllowedInclude(std::string_view line) {
  const std::string_view t = Trim(TrimLeft(line).substr(std::string_view("#include").size()));
  return t.starts_with('<') || t.starts_with("\"tagstore/");
}

// A string literal of `s` for a #line directive.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Snippet {
  int first_line = 0;  // the line after the opening fence, counted from 1
  std::vector<std::string> lines;
};

bool ReadLines(const char* path, std::vector<std::string>& out) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " README.md prelude.h OUT.cpp\n";
    return 2;
  }
  const std::string readme_path = argv[1];
  std::vector<std::string> readme;
  std::vector<std::string> prelude;
  if (!ReadLines(argv[1], readme) || !ReadLines(argv[2], prelude)) {
    std::cerr << argv[0] << ": cannot read " << (readme.empty() ? argv[1] : argv[2]) << "\n";
    return 1;
  }

  std::vector<Snippet> snippets;
  std::string_view last_text;  // the last non-blank line outside a block
  for (std::size_t i = 0; i < readme.size(); ++i) {
    const std::string_view line = Trim(readme[i]);
    if (!line.starts_with(kFence)) {
      if (!line.empty()) last_text = line;
      continue;
    }
    const std::string_view info = Trim(line.substr(kFence.size()));
    const bool compiled = info == "cpp" && last_text != kNotCompiled;
    Snippet snippet{static_cast<int>(i) + 2, {}};
    for (++i; i < readme.size() && Trim(readme[i]) != kFence; ++i) {
      snippet.lines.push_back(readme[i]);
    }
    if (compiled) snippets.push_back(std::move(snippet));
    last_text = kFence;
  }

  std::ostringstream out;
  out << "// Generated from README.md by examples/readme/extract.cpp: every compiled C++ snippet\n"
         "// of the README, against the front door alone. Do not edit.\n"
         "#include \"tagstore/tagstore.h\"\n\n";
  out << "#line 1 " << Quoted(argv[2]) << "\n";
  for (const std::string& line : prelude) out << line << "\n";

  int errors = 0;
  std::set<std::string, std::less<>> hoisted;
  for (const Snippet& s : snippets) {
    for (std::size_t k = 0; k < s.lines.size(); ++k) {
      const std::string& line = s.lines[k];
      if (!AtFileScope(line)) continue;
      const int number = s.first_line + static_cast<int>(k);
      if (TrimLeft(line).starts_with("#include") && !AllowedInclude(line)) {
        std::cerr << readme_path << ":" << number
                  << ": error: a snippet includes only \"tagstore/...\" and system headers: "
                  << Trim(line) << "\n";
        ++errors;
      }
      if (hoisted.insert(std::string(Trim(line))).second) {
        out << "#line " << number << " " << Quoted(readme_path) << "\n" << line << "\n";
      }
    }
  }
  for (const Snippet& s : snippets) {
    // External linkage, so that the functions are emitted and linked although nothing calls
    // them: the link proves that every name a snippet uses is defined.
    out << "\nvoid ReadmeSnippetAtLine" << s.first_line << "() {\n";
    out << "#line " << s.first_line << " " << Quoted(readme_path) << "\n";
    for (const std::string& line : s.lines) out << (AtFileScope(line) ? "" : line) << "\n";
    out << "}\n";
  }
  out << "\nint main() { return 0; }\n";
  if (errors > 0) return 1;

  std::ofstream file(argv[3], std::ios::trunc);
  file << out.str();
  file.close();
  if (!file) {
    std::cerr << argv[0] << ": cannot write " << argv[3] << "\n";
    return 1;
  }
  std::cout << snippets.size() << " snippets of " << readme_path << " in " << argv[3] << "\n";
  return 0;
}
