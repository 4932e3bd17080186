/*
 * Splits a handle at its single at sign, checks the user part here and leaves the instance part to
 * the name parser. The first rule broken decides the error, so the order of the checks is part of
 * the behaviour.
 */
#include "proto/handle.hpp"

#include "proto/text.hpp"

namespace proto::handle {

namespace {

// Lower case only; capitals are refused, not folded.
bool alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::expected<void, HandleError> check_user(std::string_view user) {
  using K = HandleErrorKind;
  // Counts characters, not bytes, so a two-byte letter alone has length 1. The minimum also
  // ensures that front() and back() below have something to read.
  std::size_t n = text::scalar_count(user);
  if (n < kMinUserChars || n > kMaxUserChars) return std::unexpected(HandleError{K::UserLength, n});
  for (std::size_t pos = 0; pos < user.size();) {
    char32_t c = text::next_scalar(user, pos);
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return std::unexpected(HandleError{K::UserChar, 0, c});
  }
  // Every character is ASCII from here on.
  if (!alnum(static_cast<unsigned char>(user.front())) || !alnum(static_cast<unsigned char>(user.back())))
    return std::unexpected(HandleError{K::UserEdge});
  if (user.find("..") != std::string_view::npos) return std::unexpected(HandleError{K::UserDots});
  return {};
}

std::expected<Handle, HandleError> parse_handle(std::string_view text) {
  auto at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos)
    return std::unexpected(HandleError{HandleErrorKind::AtSign});
  if (auto ok = check_user(text.substr(0, at)); !ok) return std::unexpected(ok.error());
  if (auto inst = name::parse_instance_name(text.substr(at + 1)); !inst)
    return std::unexpected(HandleError{HandleErrorKind::Instance, 0, 0, inst.error()});
  // The index splits the stored text: for alice@example it is 5, and the instance starts at 6.
  return Handle(std::string(text), at);
}

std::string_view user_part(const Handle& h) { return std::string_view(h.str()).substr(0, h.at_index()); }

std::string_view instance_part(const Handle& h) { return std::string_view(h.str()).substr(h.at_index() + 1); }

}  // namespace proto::handle
