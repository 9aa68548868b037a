/*
 * Turns log entries into single lines of JSON and passes them to an spdlog sink. An entry that
 * clears the level check is built up in one string, first the four fixed keys and then its own
 * fields, and spdlog adds the newline and does the output. Names, messages, keys and string values
 * go through `AppendString`, which escapes them; documents arrive as finished JSON and are copied
 * in.
 */
#include "api/pkg/blog/json_sink.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>

namespace tagstore::blog {
namespace {

// Length of the well-formed UTF-8 sequence starting at s[i] with a non-ASCII lead byte, or 0
// when the bytes there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t UTF8SequenceLength(std::string_view s, std::size_t i) {
  // Reading past the end gives 0, which is no continuation byte, so a sequence cut off by the end
  // of `s` fails the checks below without a length test of its own.
  const auto byte = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const auto cont = [&](std::size_t k) { return (byte(k) & 0xC0u) == 0x80u; };
  const unsigned lead = byte(0);
  // 0xC0 and 0xC1 could only begin overlong forms, so two-byte leads start at 0xC2.
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // Only the second byte's range depends on the lead: after E0 a byte below A0 would be
    // overlong, and after ED one above 9F would be a surrogate (ED A0 80 is U+D800).
    const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = lead == 0xED ? 0x9F : 0xBF;
    return byte(1) >= lo && byte(1) <= hi && cont(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // The same narrowing for four bytes: F0 needs at least 90 to avoid an overlong form, and F4 at
    // most 8F to stay within U+10FFFF.
    const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
    return byte(1) >= lo && byte(1) <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Appends `s` as a JSON string.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain char may be signed, and bytes from 0x80 up would then be negative and miss the test
    // below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = UTF8SequenceLength(s, i);
      // Only one byte is skipped per replacement, so a valid character right after a bad byte is
      // kept. E2 82 with its third byte lacking gives two replacements.
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// Begins with a comma, so it fits only after a first member; `FormatJSON` writes "level" by hand
// for that reason.
void AppendKey(std::string& out, std::string_view key) {
  out += ',';
  AppendString(out, key);
  out += ':';
}

void AppendValue(std::string& out, const Field& f) {
  switch (f.kind()) {
    case Field::Kind::kString:
      AppendString(out, f.string_value());
      return;
    case Field::Kind::kInt: {
      // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
      // out of room and its error code is not looked at.
      char buf[24];
      const auto res = std::to_chars(buf, buf + sizeof(buf), f.int_value());
      out.append(buf, res.ptr);
      return;
    }
    case Field::Kind::kBool:
      out += f.bool_value() ? "true" : "false";
      return;
    case Field::Kind::kError:
      if (f.error_value()) {
        AppendString(out, f.error_value().Text());
      } else {
        out += "null";
      }
      return;
    case Field::Kind::kDocument: {
      // libbson escapes strings itself and refuses documents holding invalid UTF-8; such a
      // document is written as a marker string rather than breaking the line.
      const std::string json = f.document_value().RelaxedJSON();
      if (json.empty()) {
        AppendString(out, "<document not representable as JSON>");
      } else {
        out += json;
      }
      return;
    }
  }
  out += "null";
}

// The current UTC time as RFC 3339 with milliseconds: 2024-05-06T07:08:09.123Z.
std::string Now() {
  // Both steps round down, so the difference taken below stays within 0 to 999 even for a time
  // before 1970.
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The usual text is 24 characters. The worst case, seven ints of 11 characters with seven
  // separators and the terminator, is 85.
  char buf[96];
  const int ms = static_cast<int>((now - secs).count());
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

spdlog::level::level_enum ToSpdlog(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// `enabled_` is true exactly when `logger_` was made, so the check at the top of `Write` also
// keeps a null logger from being used.
class JSONSink final : public Sink {
 public:
  JSONSink(std::shared_ptr<spdlog::sinks::sink> out, Level min_level)
      : min_level_(min_level), enabled_(out != nullptr) {
    if (out == nullptr) return;
    // The line is complete when it reaches spdlog; the sink adds only the newline.
    out->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc, "\n"));
    logger_ = std::make_unique<spdlog::logger>("blog", std::move(out));
    logger_->set_level(spdlog::level::trace);  // the filtering is ours
    // Errors are flushed at once; lower levels wait for whatever flushing the underlying sink
    // does.
    logger_->flush_on(spdlog::level::err);
  }

  bool Enabled(Level level) const override { return enabled_ && level >= min_level_; }

  void Write(const Entry& entry) override {
    if (!Enabled(entry.level)) return;
    const std::string line = FormatJSON(entry, Now());
    // spdlog reports a failing sink through its error handler; nothing is thrown here.
    logger_->log(ToSpdlog(entry.level), spdlog::string_view_t(line.data(), line.size()));
  }

 private:
  const Level min_level_;
  const bool enabled_;
  std::unique_ptr<spdlog::logger> logger_;
};

}  // namespace

std::string FormatJSON(const Entry& entry, std::string_view ts) {
  std::string out;
  // An estimate that saves regrowth, not a limit; escaping may make the line longer.
  out.reserve(96 + entry.message.size() + 32 * entry.fields.size());
  out += "{\"level\":";
  AppendString(out, LevelName(entry.level));
  AppendKey(out, "logger");
  AppendString(out, entry.logger);
  AppendKey(out, "msg");
  AppendString(out, entry.message);
  AppendKey(out, "ts");
  AppendString(out, ts);
  // Fields keep the caller's order, and a key given twice is written twice.
  for (const Field& f : entry.fields) {
    AppendKey(out, f.key());
    AppendValue(out, f);
  }
  out += '}';
  return out;
}

std::shared_ptr<Sink> NewJSONSink(Level min_level) {
  return NewJSONSink(std::make_shared<spdlog::sinks::stderr_sink_mt>(), min_level);
}

std::shared_ptr<Sink> NewJSONSink(std::shared_ptr<spdlog::sinks::sink> out, Level min_level) {
  return std::make_shared<JSONSink>(std::move(out), min_level);
}

}  // namespace tagstore::blog
