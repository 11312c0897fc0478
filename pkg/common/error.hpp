// Errors as values. An Error is either nil (no error) or a node with a text, an
// optional cause (the error it wraps) and optional joined siblings. Sentinel
// errors are compared by identity, through any chain of wrapping, with Is().
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qel::common {

class Error {
 public:
  // The nil error: no failure.
  Error() = default;

  // A new error with a fixed text; keep it in a static to use it as a sentinel.
  static Error New(std::string text);
  // An error whose full text is `text` and which keeps `cause` attached (Go's %w).
  static Error Wrap(std::string text, Error cause);
  // Joins non-nil errors; text is their texts joined by ";". Nil when all are nil.
  static Error Join(const std::vector<Error>& errors);

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The full text ("" for nil).
  const std::string& Text() const;
  // The wrapped cause, nil if none.
  Error Cause() const;
  // True when this error or anything it wraps or joins is `target` itself.
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::vector<std::shared_ptr<const Node>> joined;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  static bool IsNode(const std::shared_ptr<const Node>& n, const Node* target);

  std::shared_ptr<const Node> node_;
};

namespace detail {
template <class T>
void PickCause(Error& cause, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (!cause) cause = arg;
  }
}
}  // namespace detail

// Errorf formats like fmt::format; the first Error argument becomes the cause,
// so Errorf("failed to serialize: {}", err) is Go's "failed to serialize: %w".
template <class... Args>
Error Errorf(fmt::format_string<Args...> fmt, Args&&... args) {
  Error cause;
  (detail::PickCause(cause, args), ...);
  std::string text = fmt::format(fmt, std::forward<Args>(args)...);
  if (!cause) return Error::New(std::move(text));
  return Error::Wrap(std::move(text), std::move(cause));
}

}  // namespace qel::common

template <>
struct fmt::formatter<qel::common::Error> : fmt::formatter<std::string_view> {
  auto format(const qel::common::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
