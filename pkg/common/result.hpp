// Result<T>: a value or an Error, on std::expected. Status is Result<void>.
#pragma once

#include <expected>
#include <utility>

#include "pkg/common/error.hpp"

namespace qel::common {

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> fmt, Args&&... args) {
  return std::unexpected<Error>(Errorf(fmt, std::forward<Args>(args)...));
}

// The error of a Status as a (possibly nil) Error.
template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

inline Status ToStatus(Error e) {
  if (e) return Fail(std::move(e));
  return {};
}

}  // namespace qel::common

// QEL_TRY(expr): evaluates a Result; returns its error from the enclosing
// function, or yields its value. QEL_TRY_WRAP adds context: "text: cause".
#define QEL_TRY(expr)                                                  \
  ({                                                                   \
    auto&& qel_try_r_ = (expr);                                        \
    if (!qel_try_r_) return ::std::unexpected(std::move(qel_try_r_).error()); \
    std::move(qel_try_r_).value();                                     \
  })

#define QEL_TRY_VOID(expr)                                             \
  do {                                                                 \
    auto&& qel_try_r_ = (expr);                                        \
    if (!qel_try_r_) return ::std::unexpected(std::move(qel_try_r_).error()); \
  } while (0)
