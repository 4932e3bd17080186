#pragma once
// shell.json: the shell's own settings for this installation (language of
// its texts, page zoom, the main window's last placement, trusted sites).
// Reading is lenient field by field; the file is always rewritten whole.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/view/common.hpp"
#include "json/writer.hpp"

namespace app {

using core::view::Language;

inline constexpr std::uint16_t kDefaultZoom = 100;
// The zoom steps the pages offer: 80 % to 200 % by tens.
inline constexpr std::uint16_t kMinZoom = 80;
inline constexpr std::uint16_t kMaxZoom = 200;
inline constexpr std::uint16_t kZoomStep = 10;
// A list this long is already more than anyone keeps by hand.
inline constexpr std::size_t kMaxTrustedSites = 200;
// A host name of 253 bytes, a colon and a port, with room to spare.
inline constexpr std::size_t kMaxSiteKeyBytes = 260;
// A saved window smaller than this is not worth restoring.
inline constexpr std::int32_t kMinPlacementSide = 200;
inline constexpr std::int32_t kMaxPlacementSide = 32768;
// Farther than any desktop of monitors reaches.
inline constexpr std::int32_t kMaxPlacementOffset = 1'000'000;

inline constexpr std::string_view kShellConfigFile = "shell.json";

struct PlacementRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  void serialize(json::Writer& w) const;
  bool operator==(const PlacementRect&) const = default;
};

// A rectangle worth keeping and restoring: sides of 200 to 32768, a
// position within ±1,000,000, and right and bottom edges that fit 32 bits.
bool usable_placement(const PlacementRect& r);

struct WindowPlacement {
  std::optional<PlacementRect> rect;
  bool maximized = false;
  void serialize(json::Writer& w) const;
  bool operator==(const WindowPlacement&) const = default;
};

struct ShellConfig {
  Language lang = Language::System;
  std::uint16_t zoom = kDefaultZoom;
  std::optional<WindowPlacement> window;
  std::vector<std::string> trusted_sites;

  // Never fails: what cannot be read takes its default.
  static ShellConfig load(const std::filesystem::path& data_dir);
  // Replaces shell.json atomically; on failure the old file stays.
  static std::expected<void, std::error_code> save(const std::filesystem::path& data_dir, const ShellConfig& config);

  void remove_trusted_site(std::string_view site);
  // The compact JSON text shell.json holds.
  std::string serialize() const;
  bool operator==(const ShellConfig&) const = default;
};

// A host of lower-case letters, digits, "-" and "." with at least one dot,
// and an optional ":port" (1 to 65535); 1 to 260 bytes.
bool is_site_key(std::string_view text);

// Adds a valid key that is not there yet while the list has room.
bool trusted_sites_add(std::vector<std::string>& sites, std::string_view site);

}  // namespace app
