/*
 * Creates a field store on first mutable access and copies it along with its owner; reads of an
 * object without one share a constant empty store.
 */
#include "apisign/query_values.h"

#include "field_store.h"

namespace apisign {

// An empty QueryValues holds no container until a field goes in.
QueryValues::QueryValues() = default;
// Defaulted here because destroying the store needs FieldStore's complete type.
QueryValues::~QueryValues() = default;
QueryValues::QueryValues(const QueryValues& other)
    : store_(other.store_ ? std::make_unique<detail::FieldStore>(*other.store_)
                          : nullptr) {}
QueryValues& QueryValues::operator=(const QueryValues& other) {
  if (this != &other) {
    // The copy is finished before the old store is released, so a throw leaves this object
    // unchanged.
    store_ = other.store_ ? std::make_unique<detail::FieldStore>(*other.store_)
                          : nullptr;
  }
  return *this;
}
QueryValues::QueryValues(QueryValues&& other) noexcept = default;
QueryValues& QueryValues::operator=(QueryValues&& other) noexcept = default;

size_t QueryValues::size() const { return detail::Store(*this).size(); }

namespace detail {

FieldStore& Store(QueryValues& values) {
  // A moved-from object has no store either, and gets a new one here.
  if (!values.store_) values.store_ = std::make_unique<FieldStore>();
  return *values.store_;
}

const FieldStore& Store(const QueryValues& values) {
  static const FieldStore kEmpty;
  return values.store_ ? *values.store_ : kEmpty;
}

}  // namespace detail
}  // namespace apisign
