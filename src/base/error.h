#pragma once
// Errors and results.
//
// An Error carries one user-facing (Spanish) message and, optionally, the error it wraps and a
// typed detail (for example an ApiError with its HTTP status). errorf("contexto: {}", cause) builds
// a message that reads context, ": ", cause, and keeps the cause, so callers can still test the
// kind through any number of wraps with errorAs<T>. Identity sentinels (the silent exit, the
// closed connection) are compared with errorIs.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace kavo {

class Error {
 public:
  Error() : Error(std::string()) {}
  explicit Error(std::string message);

  // Builds an error that carries `detail`, found again later by errorAs<T>.
  template <class T>
  static Error withDetail(T detail, std::string message) {
    Error e(std::move(message));
    e.node_->detail = std::make_shared<const T>(std::move(detail));
    e.node_->detailType = &typeid(T);
    return e;
  }

  // Wraps `cause` under a new message (which normally already contains the cause's text).
  static Error wrap(std::string message, const Error& cause);

  const std::string& message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }

  // The wrapped error, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

  // True when this error or any error it wraps is `other` itself (the same value, not equal text).
  bool is(const Error& other) const;

  template <class T>
  const T* as() const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->node_->detailType && *e->node_->detailType == typeid(T))
        return static_cast<const T*>(e->node_->detail.get());
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const void> detail;
    const std::type_info* detailType = nullptr;
  };
  std::shared_ptr<Node> node_;
};

template <class T>
const T* errorAs(const Error& e) {
  return e.as<T>();
}

inline bool errorIs(const Error& e, const Error& sentinel) {
  return e.is(sentinel);
}

namespace detail {
template <class T>
constexpr bool isError = std::is_same_v<std::remove_cvref_t<T>, Error>;

inline const Error* lastError() {
  return nullptr;
}
template <class A, class... Rest>
const Error* lastError(const A& a, const Rest&... rest) {
  if (const Error* later = lastError(rest...)) return later;
  if constexpr (isError<A>) return &a;
  return nullptr;
}
}  // namespace detail

// Formats a message with fmt; when an argument is an Error, its message is printed and the last
// such argument becomes the wrapped cause.
template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  if (const Error* cause = detail::lastError(args...)) return Error::wrap(std::move(message), *cause);
  return Error(std::move(message));
}

// Result<T> is std::expected<T, Error> that also converts from a plain Error, so a function can
// `return errorf(...)`. A result that nobody looks at is a lost error, so the compiler flags it;
// a caller that has nothing to do with a failure says so with `(void)` and a word why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Error& e) : Base(std::unexpect, e) {}
  Result(Error&& e) : Base(std::unexpect, std::move(e)) {}
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

inline Result<void> ok() {
  return {};
}

}  // namespace kavo

template <>
struct fmt::formatter<kavo::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kavo::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
