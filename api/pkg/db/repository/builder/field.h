// Field: a dotted path to a field of a stored document, such as "owner.name".
#ifndef API_PKG_DB_REPOSITORY_BUILDER_FIELD_H_
#define API_PKG_DB_REPOSITORY_BUILDER_FIELD_H_

#include <memory>
#include <string>
#include <string_view>

namespace tagstore::builder {

class Field {
 public:
  virtual ~Field() = default;

  // The path text: the segments joined with ".".
  [[nodiscard]] virtual std::string Build() const = 0;

  // A new path: this one followed by the segment `field`. The receiver is not changed.
  [[nodiscard]] virtual std::unique_ptr<Field> CopyWith(std::string_view field) const = 0;

  // The same as CopyWith.
  [[nodiscard]] virtual std::unique_ptr<Field> Dot(std::string_view field) const = 0;

 protected:
  Field() = default;
  Field(const Field&) = default;
  Field(Field&&) = default;
  Field& operator=(const Field&) = default;
  Field& operator=(Field&&) = default;
};

}  // namespace tagstore::builder

#endif  // API_PKG_DB_REPOSITORY_BUILDER_FIELD_H_
