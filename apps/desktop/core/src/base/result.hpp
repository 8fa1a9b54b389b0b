// Errors as values at module edges.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace server {

// A failure described by the text a person reads (Russian or English, as the
// module that made it chose).
struct Error {
  std::string text;
};

// Either a T or an Error; a small stand-in for C++23's std::expected.
template <typename T>
class Result {
 public:
  // Asio's co_spawn needs a default value for its exception path; it holds an
  // empty error and is never seen by callers.
  Result() : v_(std::in_place_index<1>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Precondition: !ok().
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace server
