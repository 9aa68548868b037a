// A sink that writes each entry as one line of JSON through spdlog:
//
//   {"level":"warn","logger":"protected.tags","msg":"...","ts":"2024-05-06T07:08:09.123Z",...}
//
// followed by the entry's fields in order. "ts" is the UTC write time with milliseconds.
// String values are JSON-escaped (control characters, quotes, backslashes); bytes that are not
// valid UTF-8 become U+FFFD, so no value can break a line. An error field holds the error's
// text, or null for success; a document field holds the document as relaxed extended JSON.
#ifndef API_PKG_BLOG_JSON_SINK_H_
#define API_PKG_BLOG_JSON_SINK_H_

#include <memory>
#include <string>

#include "api/pkg/blog/logger.h"

namespace spdlog::sinks {
class sink;
}  // namespace spdlog::sinks

namespace tagstore::blog {

// Writes entries of `min_level` and above to stderr.
[[nodiscard]] std::shared_ptr<Sink> NewJSONSink(Level min_level = Level::kInfo);

// Writes entries of `min_level` and above to `out`, whose pattern is set to the bare message.
// `out` should be one of spdlog's thread-safe (_mt) sinks when several threads log. A null
// `out` gives a sink that writes nothing.
[[nodiscard]] std::shared_ptr<Sink> NewJSONSink(std::shared_ptr<spdlog::sinks::sink> out,
                                                Level min_level);

// The JSON line of `entry` (without the newline) with the given "ts" text; what the sinks
// above write.
[[nodiscard]] std::string FormatJSON(const Entry& entry, std::string_view ts);

}  // namespace tagstore::blog

#endif  // API_PKG_BLOG_JSON_SINK_H_
