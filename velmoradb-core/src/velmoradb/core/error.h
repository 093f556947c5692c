// Errors as values: every fallible engine operation returns Status or Result<T>.
//
//   VelmoraError   code (static text), message, optional hint
//   Status         success or one VelmoraError
//   Result<T>      a T or one VelmoraError
//   VLM_TRY(expr)            return the error of a failing Status/Result
//   VLM_ASSIGN(decl, expr)   unwrap a Result into `decl` or return its error
//   io_error(errno)          "{strerror} (os error N)" under VLM-9000
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

namespace code {
inline constexpr const char* kExecOperator = "VLM-6001";
inline constexpr const char* kPlan = "VLM-6020";
inline constexpr const char* kArrow = "VLM-7001";
inline constexpr const char* kCodec = "VLM-7002";
inline constexpr const char* kNodeName = "VLM-7010";
inline constexpr const char* kNodeAppend = "VLM-7011";
inline constexpr const char* kNodeMissing = "VLM-7012";
inline constexpr const char* kNodeMismatch = "VLM-7013";
inline constexpr const char* kEdgeName = "VLM-7020";
inline constexpr const char* kEdgeAppend = "VLM-7021";
inline constexpr const char* kEdgeMissing = "VLM-7022";
inline constexpr const char* kEdgeMismatch = "VLM-7023";
inline constexpr const char* kCsrInvalid = "VLM-7080";
inline constexpr const char* kCsrRead = "VLM-7081";
inline constexpr const char* kTraversal = "VLM-7083";
inline constexpr const char* kIo = "VLM-9000";
inline constexpr const char* kBundleExists = "VLM-9001";
inline constexpr const char* kBundleNotDir = "VLM-9002";
inline constexpr const char* kBundleMissing = "VLM-9003";
inline constexpr const char* kManifestMissing = "VLM-9004";
inline constexpr const char* kBundleIncomplete = "VLM-9005";
inline constexpr const char* kDatabaseMode = "VLM-9007";
inline constexpr const char* kWend = "WN-2001";
// The query language beyond the subset: syntax, names, types and execution bounds.
inline constexpr const char* kQuerySyntax = "WN-2002";
inline constexpr const char* kQueryUnsupported = "WN-2003";
inline constexpr const char* kQueryTooDeep = "WN-2004";
inline constexpr const char* kQueryUnknownLabel = "WN-3001";
inline constexpr const char* kQueryUnknownType = "WN-3002";
inline constexpr const char* kQueryUnknownProperty = "WN-3003";
inline constexpr const char* kQueryUnknownVariable = "WN-3004";
inline constexpr const char* kQueryParameter = "WN-3005";
inline constexpr const char* kQueryType = "WN-3006";
inline constexpr const char* kQueryPattern = "WN-3007";
inline constexpr const char* kQueryAggregate = "WN-3008";
inline constexpr const char* kQueryLimit = "WN-4001";
inline constexpr const char* kQueryRuntime = "WN-4002";
// A query stopped before its end: cancelled by its caller, or past its timeout.
inline constexpr const char* kQueryStopped = "WN-4003";
}  // namespace code

struct VelmoraError {
  const char* code;
  std::string message;
  std::optional<std::string> hint;
};

inline VelmoraError make_error(const char* error_code, std::string message) {
  return VelmoraError{error_code, std::move(message), std::nullopt};
}

inline VelmoraError make_error(const char* error_code, std::string message, std::string hint) {
  return VelmoraError{error_code, std::move(message), std::move(hint)};
}

// The quoted form of a name in messages: double quotes around it, `"` and `\` escaped,
// line feed, carriage return, tab and NUL as \n \r \t \0, other control characters and
// non-printable ones (format characters, separators but the space, private use, unassigned
// code points: whatever Python's str.isprintable() refuses) as \u{h}.
std::string quote_name(std::string_view text);

// An operating-system failure, worded as the platform words it.
VelmoraError io_error(int errno_value);
// A failure the platform reports without an errno (kept under the same code).
VelmoraError io_error_text(std::string text);

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(VelmoraError error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  static Status ok() { return Status(); }
  bool is_ok() const { return !error_.has_value(); }
  const VelmoraError& error() const& { return *error_; }
  VelmoraError&& error() && { return std::move(*error_); }

 private:
  std::optional<VelmoraError> error_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(VelmoraError error) : storage_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // Only a failed Status carries an error to hold; an OK one here is a broken invariant.
  Result(Status status) : storage_(std::in_place_index<1>, take_failure(std::move(status))) {}  // NOLINT

  bool is_ok() const { return storage_.index() == 0; }
  T& value() & { return std::get<0>(storage_); }
  const T& value() const& { return std::get<0>(storage_); }
  T&& value() && { return std::get<0>(std::move(storage_)); }
  const VelmoraError& error() const& { return std::get<1>(storage_); }
  VelmoraError&& error() && { return std::get<1>(std::move(storage_)); }
  Status status() && { return is_ok() ? Status() : Status(std::get<1>(std::move(storage_))); }

 private:
  static VelmoraError take_failure(Status&& status) {
    if (status.is_ok()) throw std::logic_error("Result constructed from an OK status");
    return std::move(status).error();
  }

  std::variant<T, VelmoraError> storage_;
};

namespace detail {
inline VelmoraError&& take_error(Status&& status) { return std::move(status).error(); }
template <typename T>
VelmoraError&& take_error(Result<T>&& result) { return std::move(result).error(); }
}  // namespace detail

}  // namespace velmora

#define VLM_CONCAT_INNER(a, b) a##b
#define VLM_CONCAT(a, b) VLM_CONCAT_INNER(a, b)

// Returns the error of a failing Status or Result expression from the enclosing function.
#define VLM_TRY(expr)                                                       \
  do {                                                                      \
    auto&& vlm_try_value = (expr);                                          \
    if (!vlm_try_value.is_ok())                                             \
      return ::velmora::detail::take_error(std::move(vlm_try_value));       \
  } while (false)

#define VLM_ASSIGN_IMPL(tmp, decl, expr)                                    \
  auto tmp = (expr);                                                        \
  if (!tmp.is_ok()) return ::velmora::detail::take_error(std::move(tmp));  \
  decl = std::move(tmp).value()

// Unwraps a Result into `decl`, or returns its error from the enclosing function.
#define VLM_ASSIGN(decl, expr) VLM_ASSIGN_IMPL(VLM_CONCAT(vlm_result_, __LINE__), decl, expr)
