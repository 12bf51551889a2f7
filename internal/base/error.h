// Errors as values. An Error carries its message, the errors it wraps (which stay reachable, so
// a caller can recognise a fixed error behind any depth of wrapping), and optional typed details
// such as an HTTP status that callers branch on.
#pragma once

#include <fmt/core.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zarnu::base {

class Error {
 public:
  // A new error with this message and no cause. An Error made once and kept in a constant is a
  // fixed error (a sentinel): Is() recognises it by identity, never by its text.
  explicit Error(std::string message);
  // The same from a literal. Defined beside the rest, so that the fixed errors every package
  // makes at start-up run no copy of the string code of their own.
  explicit Error(const char* message);
  // An error with its own full message that wraps cause (the message is not extended).
  Error(std::string message, Error cause);

  const std::string& message() const { return node_->message; }

  // The first wrapped error, if any.
  std::optional<Error> Unwrap() const;
  // Every wrapped error (more than one for a joined error).
  std::vector<Error> Causes() const;

  // True when this error or any error it wraps is target itself.
  bool Is(const Error& target) const;

  // The first detail of type D in this error or the errors it wraps, or nullptr.
  template <class D>
  const D* Find() const {
    const std::any* d = find(typeid(D));
    return d ? std::any_cast<D>(d) : nullptr;
  }

  // The same error, carrying detail as well. Is() and the message are unchanged.
  template <class D>
  Error With(D detail) const {
    return withDetail(std::any(std::move(detail)));
  }

  // Errors compare equal when they are the same error.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<std::shared_ptr<const Node>> causes;
    std::any detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const std::any* find(const std::type_info& type) const;
  Error withDetail(std::any detail) const;
  friend std::optional<Error> Join(const std::vector<std::optional<Error>>& errs);

  std::shared_ptr<const Node> node_;
};

// The messages of the present errors one per line, every one of them reachable through Is() and
// Find(); none when no error is present.
std::optional<Error> Join(const std::vector<std::optional<Error>>& errs);

namespace detail {
template <class T>
void collectCause(std::optional<Error>& cause, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (!cause) cause = arg;
  }
}
}  // namespace detail

// Formats a message with fmt; the first Error among the arguments becomes the wrapped cause
// (the message includes its text where the format places it).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::optional<Error> cause;
  (detail::collectCause(cause, args), ...);
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  if (cause) return Error(std::move(message), *cause);
  return Error(std::move(message));
}

// Fixed errors of the base library.
extern const Error ErrNotExist;          // a file or folder that does not exist
extern const Error ErrExist;             // a file that exists where none may
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// The operating-system error code behind a failed system call.
struct Errno {
  int code = 0;
};

// An error for a failed system call on a path, in the form "open /x: No such file or directory";
// ENOENT wraps ErrNotExist and EEXIST wraps ErrExist.
Error ErrnoError(std::string_view op, const std::string& path, int code);
Error ErrnoError(std::string_view op, int code);

}  // namespace zarnu::base

namespace zarnu {
using base::Error;
using base::Errorf;
}  // namespace zarnu

template <>
struct fmt::formatter<zarnu::base::Error> : fmt::formatter<std::string_view> {
  auto format(const zarnu::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
