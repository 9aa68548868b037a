/*
 * Holds the typed access to log fields and the part of `Logger` that runs once a level is known to
 * be enabled. The accessors read the field's variant and fall back on shared zero values, so
 * printing and comparing can call them without handling a mismatch. An `Entry` is put together
 * only in `Logger::Write`, from the logger's name and copies of the caller's message and fields.
 */
#include "api/pkg/blog/logger.h"

#include <utility>

namespace tagstore::blog {
namespace {

// Zero values handed out by the typed accessors for a field of another kind.
const std::string kEmptyString;
const berrors::Error kNoError;

// Made on first use and never destroyed, so the reference stays valid even for code that logs
// while static objects are being torn down.
const bson::Document& EmptyDocument() {
  static const bson::Document* const kEmpty = new bson::Document();
  return *kEmpty;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  // Reached only by a number cast to `Level` from outside the enumeration.
  return "unknown";
}

std::ostream& operator<<(std::ostream& os, Level level) { return os << LevelName(level); }

const std::string& Field::string_value() const noexcept {
  const auto* v = std::get_if<std::string>(&value_);
  return v != nullptr ? *v : kEmptyString;
}

std::int64_t Field::int_value() const noexcept {
  const auto* v = std::get_if<std::int64_t>(&value_);
  return v != nullptr ? *v : 0;
}

bool Field::bool_value() const noexcept {
  const auto* v = std::get_if<bool>(&value_);
  return v != nullptr && *v;
}

const berrors::Error& Field::error_value() const noexcept {
  const auto* v = std::get_if<berrors::Error>(&value_);
  return v != nullptr ? *v : kNoError;
}

const bson::Document& Field::document_value() const noexcept {
  const auto* v = std::get_if<std::shared_ptr<const bson::Document>>(&value_);
  // The second test covers a null pointer passed to the public `Field` constructor, which still
  // counts as kind kDocument.
  return v != nullptr && *v != nullptr ? **v : EmptyDocument();
}

bool operator==(const Field& a, const Field& b) noexcept {
  if (a.key_ != b.key_ || a.kind() != b.kind()) return false;
  // Comparing the variants would compare the shared pointers, so two equal documents held
  // separately would differ. The kinds already match here.
  if (a.kind() == Field::Kind::kDocument) return a.document_value() == b.document_value();
  return a.value_ == b.value_;
}

std::ostream& operator<<(std::ostream& os, const Field& field) {
  os << field.key() << '=';
  switch (field.kind()) {
    case Field::Kind::kString:
      return os << '"' << field.string_value() << '"';
    case Field::Kind::kInt:
      return os << field.int_value();
    case Field::Kind::kBool:
      return os << (field.bool_value() ? "true" : "false");
    case Field::Kind::kError:
      return field.error_value() ? os << field.error_value().Text() : os << "<nil>";
    case Field::Kind::kDocument:
      return os << field.document_value().RelaxedJSON();
  }
  return os;
}

Field String(std::string key, std::string value) { return Field(std::move(key), std::move(value)); }

Field Int(std::string key, std::int64_t value) { return Field(std::move(key), value); }

Field Bool(std::string key, bool value) { return Field(std::move(key), value); }

Field Err(const berrors::Error& err) { return Field("error", err); }

Field Document(std::string key, bson::Document doc) {
  return Field(std::move(key), std::make_shared<const bson::Document>(std::move(doc)));
}

const Field* FindField(const Entry& entry, std::string_view key) {
  for (const Field& f : entry.fields) {
    // The pointer leads into `entry.fields` and is valid only while that vector is left unchanged.
    if (f.key() == key) return &f;
  }
  return nullptr;
}

Logger::Logger(std::shared_ptr<Sink> sink, std::string name)
    : sink_(std::move(sink)), name_(std::move(name)) {}

Logger Logger::Named(std::string_view child) const {
  // Works on a copy, so the parent keeps its name; the dot is added only between two non-empty
  // parts.
  Logger out = *this;
  if (child.empty()) return out;
  if (!out.name_.empty()) out.name_ += '.';
  out.name_ += child;
  return out;
}

void Logger::Write(Level level, std::string_view message,
                   std::initializer_list<Field> fields) const {
  // `sink_` is used without a null check because `Log`, the caller in the header, gets here only
  // after `Enabled` has found a sink.
  sink_->Write(Entry{level, name_, std::string(message), std::vector<Field>(fields)});
}

Logger Nop() { return Logger(); }

}  // namespace tagstore::blog
