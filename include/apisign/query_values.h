// The fields of a query as a program holds them: an opaque value, filled by
// ReadQuery and read and changed by the operations of query.h. Its layout
// is the library's own, so a later release can change it.
#ifndef APISIGN_QUERY_VALUES_H_
#define APISIGN_QUERY_VALUES_H_

#include <cstddef>
#include <memory>

#include "export.h"

namespace apisign {

class QueryValues;

namespace detail {
class FieldStore;
FieldStore& Store(QueryValues& values);
const FieldStore& Store(const QueryValues& values);
}  // namespace detail

// Names, each with the values it was given in the order they came. Copies
// are deep; a moved-from object holds no fields.
class APISIGN_EXPORT QueryValues {
 public:
  QueryValues();
  ~QueryValues();
  QueryValues(const QueryValues& other);
  QueryValues& operator=(const QueryValues& other);
  QueryValues(QueryValues&& other) noexcept;
  QueryValues& operator=(QueryValues&& other) noexcept;

  // How many names there are.
  size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  friend detail::FieldStore& detail::Store(QueryValues& values);
  friend const detail::FieldStore& detail::Store(const QueryValues& values);
  std::unique_ptr<detail::FieldStore> store_;
};

}  // namespace apisign

#endif  // APISIGN_QUERY_VALUES_H_
