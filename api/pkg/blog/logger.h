// Structured, leveled logging.
//
// A `Logger` is a cheap value: a shared `Sink` plus a dotted name. Each entry has a level, a
// message and typed fields in the order the caller gave them. The sink decides which levels it
// takes and how entries are written; a level it does not take costs one virtual call and
// formats nothing. A default-constructed `Logger` (or `Nop()`) discards everything at the cost
// of a branch.
//
//   blog::Logger log = blog::Logger(blog::NewJSONSink()).Named("protected");
//   log.Debug("Attempting to create object", {blog::String("resource_type", "tags"),
//                                              blog::Int("modified_count", 1)});
//
// Sinks live in json_sink.h (JSON lines on stderr) and observer.h (in memory, for tests).
#ifndef API_PKG_BLOG_LOGGER_H_
#define API_PKG_BLOG_LOGGER_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/mongo/bson/document.h"

namespace tagstore::blog {

enum class Level { kDebug, kInfo, kWarn, kError };

// "debug", "info", "warn", "error".
[[nodiscard]] std::string_view LevelName(Level level);
std::ostream& operator<<(std::ostream& os, Level level);

// A typed log field: a key and one value. Copies are cheap; a document value is shared, not
// copied.
class Field {
 public:
  enum class Kind { kString, kInt, kBool, kError, kDocument };
  // The alternatives are in `Kind` order.
  using Value = std::variant<std::string, std::int64_t, bool, berrors::Error,
                             std::shared_ptr<const bson::Document>>;

  Field(std::string key, Value value) : key_(std::move(key)), value_(std::move(value)) {}

  [[nodiscard]] const std::string& key() const noexcept { return key_; }
  [[nodiscard]] const Value& value() const noexcept { return value_; }
  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }

  // The value when the field is of that kind; otherwise the kind's zero value (an empty
  // string, 0, false, success, an empty document).
  [[nodiscard]] const std::string& string_value() const noexcept;
  [[nodiscard]] std::int64_t int_value() const noexcept;
  [[nodiscard]] bool bool_value() const noexcept;
  [[nodiscard]] const berrors::Error& error_value() const noexcept;
  [[nodiscard]] const bson::Document& document_value() const noexcept;

  // Same key and kind and an equal value: errors by identity, documents by content.
  friend bool operator==(const Field& a, const Field& b) noexcept;

 private:
  std::string key_;
  Value value_;
};

// Prints `key=value`, for test failure messages.
std::ostream& operator<<(std::ostream& os, const Field& field);

[[nodiscard]] Field String(std::string key, std::string value);
[[nodiscard]] Field Int(std::string key, std::int64_t value);
[[nodiscard]] Field Bool(std::string key, bool value);
// The field "error"; success is written as null.
[[nodiscard]] Field Err(const berrors::Error& err);
// Written as relaxed extended JSON.
[[nodiscard]] Field Document(std::string key, bson::Document doc);

// One log entry as a sink receives it.
struct Entry {
  Level level;
  std::string logger;  // the dotted name; empty for the root logger
  std::string message;
  std::vector<Field> fields;
};

// The first field of `entry` with `key`, or null.
[[nodiscard]] const Field* FindField(const Entry& entry, std::string_view key);

// Where entries go. Implementations are thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  // Whether entries of `level` are written; the logger asks before building an entry.
  [[nodiscard]] virtual bool Enabled(Level level) const = 0;
  virtual void Write(const Entry& entry) = 0;
};

class Logger {
 public:
  // The no-op logger.
  Logger() = default;
  // A logger writing to `sink` (no-op if null) under `name`.
  explicit Logger(std::shared_ptr<Sink> sink, std::string name = "");

  // A child sharing the sink: "protected" then "tags" gives "protected.tags"; a child of the
  // root logger takes the child's name as is; an empty child name changes nothing.
  [[nodiscard]] Logger Named(std::string_view child) const;
  [[nodiscard]] const std::string& Name() const noexcept { return name_; }

  // Whether an entry of `level` would be written; false for the no-op logger.
  [[nodiscard]] bool Enabled(Level level) const {
    return sink_ != nullptr && sink_->Enabled(level);
  }

  // Builds and writes the entry only when `level` is enabled.
  void Log(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const {
    if (Enabled(level)) Write(level, message, fields);
  }
  void Debug(std::string_view message, std::initializer_list<Field> fields = {}) const {
    Log(Level::kDebug, message, fields);
  }
  void Info(std::string_view message, std::initializer_list<Field> fields = {}) const {
    Log(Level::kInfo, message, fields);
  }
  void Warn(std::string_view message, std::initializer_list<Field> fields = {}) const {
    Log(Level::kWarn, message, fields);
  }
  void Error(std::string_view message, std::initializer_list<Field> fields = {}) const {
    Log(Level::kError, message, fields);
  }

 private:
  void Write(Level level, std::string_view message, std::initializer_list<Field> fields) const;

  std::shared_ptr<Sink> sink_;
  std::string name_;
};

// The logger that discards every entry, as do its children.
[[nodiscard]] Logger Nop();

}  // namespace tagstore::blog

#endif  // API_PKG_BLOG_LOGGER_H_
