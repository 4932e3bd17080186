#pragma once
// The home instance a build may name: one line of key=value parts, e.g.
// "host=chat.example.org; pin=...; label=Our place".
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proto/links.hpp"

namespace proto::home_spec {

inline constexpr std::size_t kMaxSpecBytes = 512;
inline constexpr std::size_t kMaxLabelChars = 40;

struct HomeSpec {
  std::string host;
  std::uint16_t port = links::kDefaultPort;
  std::optional<std::string> pin;
  std::string label;
  bool operator==(const HomeSpec&) const = default;
};

// The home instance as the pages see it: the friendly label and the host
// (never with a LAN hint).
struct HomeView {
  std::string label;
  links::HostRef host;
  bool operator==(const HomeView&) const = default;
};

std::expected<HomeSpec, std::string> parse(std::string_view spec);
std::expected<HomeView, std::string> base_url(std::string_view spec);

std::expected<void, std::string> check_host(std::string_view host);
std::expected<void, std::string> check_pin(std::string_view pin);
std::expected<void, std::string> check_label(std::string_view label, std::string_view host);

// The specification this build carries (the BRINDLE_HOME_SPEC build setting);
// empty when the build names no home instance.
std::string_view builtin_spec();

}  // namespace proto::home_spec
