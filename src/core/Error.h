// Error values: the one failure type that crosses component boundaries.
//
// An Error is an immutable, cheaply copied value: a text, an optional wrapped cause and a kind. Wrapping keeps
// the cause reachable, so callers test identity through the whole chain with Is(err, ErrSomething) instead of
// comparing texts. Fixed errors ("sentinels") are created once with Error::Sentinel and compared by identity.
// Results are std::expected<T, Error>; nothing in this project throws across a component boundary.
// Error values are safe to copy and read from any thread.
#pragma once

#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brasklet {

// What kind of failure an error in the chain is; ClassifyError of the supervised loops asks about these.
enum class ErrorKind {
  Plain,
  Network,     // a failed dial, read or write on a socket
  UrlRequest,  // an HTTP client request that failed as a whole
  Cancelled,   // the context was cancelled
  DeadlineExceeded,
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Plain);

  // A fixed error value; copies of it compare as the same error through any wrapping.
  static Error Sentinel(std::string text, ErrorKind kind = ErrorKind::Plain) { return Error(std::move(text), kind); }

  // "context: cause", with the cause reachable for Is().
  static Error Wrap(std::string_view context, const Error& cause);
  // A text of the caller's making that already contains the cause's text wherever the format put it,
  // e.g. "invalid BRASKLET_IMAGE \"x\": <cause>"; the cause stays reachable.
  static Error WrapText(std::string text, const Error& cause, ErrorKind kind = ErrorKind::Plain);

  const std::string& Text() const;
  ErrorKind Kind() const;
  // The wrapped cause, if any.
  std::optional<Error> Cause() const;

  // An error that knows its own class (a hook for ClassifyError); empty function when none.
  Error WithClassify(std::function<std::string()> classify) const;
  const std::function<std::string()>& Classify() const;

  // A copy of this error that carries a typed value for callers that look for it in the chain with
  // FindDetail (a registry error's class, say); text, kind and identity stay this error's.
  Error WithDetail(std::any detail) const;
  // This error's own detail; empty when none.
  const std::any& Detail() const;

  // True when this error or any error it wraps is `target` (identity, not text).
  bool Is(const Error& target) const;
  // True when any error in the chain has the given kind.
  bool HasKind(ErrorKind kind) const;

  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// The detail of type T of the first error in the chain that carries one, or null. The pointer stays valid as
// long as `err` (or any copy of it) lives.
template <class T>
const T* FindDetail(const Error& err) {
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (const T* found = std::any_cast<T>(&e->Detail())) return found;
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A plain error from a format string: Errorf("no such job {}", name).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Quotes a text as Go's %q does for the texts this service prints: double quotes, backslash escapes.
std::string Quote(std::string_view text);

}  // namespace brasklet

template <>
struct fmt::formatter<brasklet::Error> : fmt::formatter<std::string_view> {
  auto format(const brasklet::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Text(), ctx);
  }
};
