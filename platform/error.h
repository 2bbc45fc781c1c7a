#pragma once
// Failures as values: an Error carries a message and the errors it wraps, so a
// cause stays recognisable (is) through any number of wraps and joins.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ulmar {

class Error {
 public:
  // A new error with its own identity: two errors made apart never match in is().
  explicit Error(std::string message)
      : node_(std::make_shared<const Node>(Node{std::move(message), {}})) {}

  // An error whose text is message and which keeps cause recognisable.
  static Error wrapping(std::string message, Error cause) {
    std::vector<Error> causes;
    causes.push_back(std::move(cause));
    return Error(std::move(message), std::move(causes));
  }

  // One line per part; every part stays recognisable. An empty list yields an error with no text.
  static Error joined(std::vector<Error> parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) text += '\n';
      text += parts[i].message();
    }
    return Error(std::move(text), std::move(parts));
  }

  const std::string& message() const { return node_->message; }
  const std::vector<Error>& causes() const { return node_->causes; }

  // True when target is this error or any error it wraps or joins.
  bool is(const Error& target) const {
    if (node_ == target.node_) return true;
    for (const auto& c : node_->causes)
      if (c.is(target)) return true;
    return false;
  }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
  };
  Error(std::string message, std::vector<Error> causes)
      : node_(std::make_shared<const Node>(Node{std::move(message), std::move(causes)})) {}

  std::shared_ptr<const Node> node_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// wrapf(err, "frame {}: {}", i, err): the text is formatted, err stays the cause.
template <typename... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::wrapping(fmt::format(f, std::forward<Args>(args)...), cause);
}

inline bool is(const Error& err, const Error& target) { return err.is(target); }

// strerror with its first letter lower-cased ("connection refused", "input/output error"),
// unless the second letter is a capital too, as in a text that starts with an acronym ("RFS
// specific error"); every program's reasons read alike.
std::string errnoText(int err);

}  // namespace ulmar

template <>
struct fmt::formatter<ulmar::Error> : fmt::formatter<std::string_view> {
  auto format(const ulmar::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
