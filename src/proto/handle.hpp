#pragma once
// Account handles: a user part and an instance name joined by one at sign.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "proto/name.hpp"

namespace proto::handle {

inline constexpr std::size_t kMinUserChars = 2;
inline constexpr std::size_t kMaxUserChars = 32;

enum class HandleErrorKind {
  AtSign,
  UserLength,
  UserChar,
  UserEdge,
  UserDots,
  Instance,
};

// Callers word a refused handle themselves, so there is no display text.
struct HandleError {
  HandleErrorKind kind;
  std::size_t count = 0;     // UserLength: characters in the user part
  char32_t ch = 0;           // UserChar: the first character refused
  name::NameError name{};    // Instance: why the instance part was refused
  bool operator==(const HandleError&) const = default;
};

class Handle {
 public:
  const std::string& str() const noexcept { return text_; }
  std::size_t at_index() const noexcept { return at_; }
  bool operator==(const Handle&) const = default;

 private:
  friend std::expected<Handle, HandleError> parse_handle(std::string_view text);
  Handle(std::string text, std::size_t at) : text_(std::move(text)), at_(at) {}
  std::string text_;
  std::size_t at_;
};

std::expected<Handle, HandleError> parse_handle(std::string_view text);

// The user-part rules alone.
std::expected<void, HandleError> check_user(std::string_view user);

std::string_view user_part(const Handle& h);
std::string_view instance_part(const Handle& h);

}  // namespace proto::handle
