// Errors as values.
//
// Every fallible operation below the tool handlers returns an Expected<T>:
// either a value or an Error.  Nothing is thrown across a module boundary.
//
// Error carries a kind so that callers can recognise the client's
// distinguished failures the way other languages recognise wrapped errors:
// an APIError (status and service message), the unreachable-service error
// (which wraps a transport failure) and ErrReplyTooLarge.  The kind survives
// wrapping: wrap() keeps kind, status and message and only prefixes the text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zz {

struct Error {
  enum class Kind {
    Plain,           // any other failure; text says what happened
    Api,             // the service answered with status >= 300
    Unreachable,     // no reply at all; text is "dororudazov nedostupný (...): cause"
    ReplyTooLarge,   // ErrReplyTooLarge
  };

  Kind kind = Kind::Plain;
  std::string text;     // the error's full text (what %v of the error prints)
  int status = 0;       // Kind::Api only
  std::string message;  // Kind::Api only: the service's message

  static Error plain(std::string text) { return Error{Kind::Plain, std::move(text), 0, {}}; }

  bool isApi() const { return kind == Kind::Api; }
  bool isReplyTooLarge() const { return kind == Kind::ReplyTooLarge; }

  // Wraps this error behind a prefix ("context: " + text) without losing
  // what kind of error it is, like %w in a format.
  Error wrap(const std::string& prefix) const {
    Error e = *this;
    e.text = prefix + text;
    return e;
  }
};

// A small stand-in for std::expected, which g++ 12 and clang 14 do not both
// offer under the language level we build with.
template <class T>
class Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  Error& error() { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// For operations that return nothing but may fail.
struct Unit {};
using Status = Expected<Unit>;
inline Status okStatus() { return Unit{}; }

}  // namespace zz
