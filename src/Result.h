// Errors as values: a fallible step returns Result<T>, and TRY hands an error
// up to the caller unchanged. Exceptions stop at the callback boundaries.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vellora {

struct Error {
  std::string text;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error e) : v_(std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T release() { return std::move(std::get<0>(v_)); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void release() {}
  const Error& error() const { return err_; }

 private:
  Error err_;
  bool ok_ = true;
};

inline Result<void> ok() { return {}; }

}  // namespace vellora

// Evaluates a Result expression; on error returns the error from the enclosing function.
#define VELLORA_TRY(expr)                               \
  ({                                                    \
    auto _r = (expr);                                   \
    if (!_r.ok()) return ::vellora::Error{_r.error()};  \
    _r.release();                                       \
  })
