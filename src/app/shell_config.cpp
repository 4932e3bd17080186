/*
 * Turns shell.json into a ShellConfig and back, and decides which placements and site keys are
 * acceptable. Loading reads the bytes, checks that they are UTF-8, parses them, then picks out
 * fields one by one, so a bad field costs only itself while unparsable text costs everything.
 * Saving writes the struct as it stands without checking it, so a value outside the limits reaches
 * the file and is dropped by the next load.
 */
#include "app/shell_config.hpp"

#include <fstream>
#include <iterator>
#include <limits>

#include "json/tree.hpp"
#include "platform/atomic_file.hpp"
#include "proto/text.hpp"

namespace app {
namespace {

// Takes either integer kind of the parser. An unsigned value above the int64 maximum gives none
// instead of turning negative in the cast.
std::optional<std::int64_t> integer_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->kind() == json::Kind::u64) {
    if (v->as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v->as_u64());
  }
  if (v->kind() == json::Kind::i64) return v->as_i64();
  return std::nullopt;  // a number written with a fraction or exponent is not an integer here
}

// The range is checked before narrowing: 4294967296 would otherwise wrap to 0 and pass for a real
// coordinate.
std::optional<std::int32_t> int32_of(const json::Value* v) {
  auto i = integer_of(v);
  if (!i || *i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*i);
}

// All or nothing: one missing, fractional or out-of-range member discards the whole rectangle.
std::optional<PlacementRect> rect_of(const json::Value* v) {
  if (!v || !v->is_object()) return std::nullopt;
  auto x = int32_of(v->find("x")), y = int32_of(v->find("y"));
  auto w = int32_of(v->find("width")), h = int32_of(v->find("height"));
  if (!x || !y || !w || !h) return std::nullopt;
  const PlacementRect r{*x, *y, *w, *h};
  if (!usable_placement(r)) return std::nullopt;
  return r;
}

ShellConfig from_value(const json::Value& v) {
  ShellConfig c;
  if (!v.is_object()) return c;
  if (const auto* lang = v.find("lang"); lang && lang->is_string()) {
    // Any other text, "system" included, leaves the default Language::System in place.
    if (lang->as_string() == "fr") c.lang = Language::Fr;
    else if (lang->as_string() == "en") c.lang = Language::En;
  }
  // The range test makes the 16-bit cast lossless. 95 lies between 80 and 200 but leaves 5 when
  // divided by 10, so the default of 100 stays.
  if (auto z = integer_of(v.find("zoom")); z && *z >= kMinZoom && *z <= kMaxZoom && *z % kZoomStep == 0)
    c.zoom = static_cast<std::uint16_t>(*z);
  if (const auto* w = v.find("window"); w && w->is_object()) {
    const auto* m = w->find("maximized");
    const bool maximized = m && m->is_bool() && m->as_bool();
    auto rect = rect_of(w->find("rect"));
    // The maximized flag outlives an unusable rectangle; with neither of them the window stays
    // empty.
    if (rect || maximized) c.window = WindowPlacement{rect, maximized};
  }
  if (const auto* sites = v.find("trusted_sites"); sites && sites->is_array()) {
    // Malformed, repeated and surplus entries are skipped silently, so file order decides which
    // keys fill the list.
    for (const auto& s : sites->as_array())
      if (s.is_string()) trusted_sites_add(c.trusted_sites, s.as_string());
  }
  return c;
}

std::string_view language_name(Language l) {
  switch (l) {
    case Language::Fr: return "fr";
    case Language::En: return "en";
    case Language::System: break;
  }
  return "system";
}

}  // namespace

bool usable_placement(const PlacementRect& r) {
  const auto side = [](std::int32_t s) { return s >= kMinPlacementSide && s <= kMaxPlacementSide; };
  const auto offset = [](std::int32_t o) { return o >= -kMaxPlacementOffset && o <= kMaxPlacementOffset; };
  // The edges are summed in 64 bits so that the comparison itself cannot overflow, whatever the
  // limits are.
  constexpr auto kMax = std::int64_t{std::numeric_limits<std::int32_t>::max()};
  return side(r.width) && side(r.height) && offset(r.x) && offset(r.y) && std::int64_t{r.x} + r.width <= kMax &&
         std::int64_t{r.y} + r.height <= kMax;
}

void PlacementRect::serialize(json::Writer& w) const {
  w.begin_object();
  w.key("x");
  w.number(x);
  w.key("y");
  w.number(y);
  w.key("width");
  w.number(width);
  w.key("height");
  w.number(height);
  w.end_object();
}

void WindowPlacement::serialize(json::Writer& w) const {
  w.begin_object();
  w.key("rect");
  if (rect) rect->serialize(w);
  else w.null();
  w.key("maximized");
  w.boolean(maximized);
  w.end_object();
}

std::string ShellConfig::serialize() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("lang");
  w.string(language_name(lang));
  w.key("zoom");
  w.number(zoom);
  if (window) {
    w.key("window");
    window->serialize(w);
  }
  if (!trusted_sites.empty()) {
    w.key("trusted_sites");
    w.begin_array();
    for (const auto& s : trusted_sites) w.string(s);
    w.end_array();
  }
  w.end_object();
  return out;
}

ShellConfig ShellConfig::load(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / kShellConfigFile, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !proto::text::is_utf8(text)) return {};
  auto v = json::parse_value(text);
  if (!v) return {};
  return from_value(*v);
}

std::expected<void, std::error_code> ShellConfig::save(const std::filesystem::path& data_dir,
                                                       const ShellConfig& config) {
  return platform::write_file_atomic(data_dir / kShellConfigFile, config.serialize());
}

// Removes every equal entry and does nothing when there is none. The argument must not view a
// string in this list, because erasing moves the strings while it still compares.
void ShellConfig::remove_trusted_site(std::string_view site) { std::erase(trusted_sites, site); }

bool is_site_key(std::string_view text) {
  if (text.empty() || text.size() > kMaxSiteKeyBytes) return false;
  std::string_view host = text;
  // Splits at the first colon, so "a.org:80:80" leaves the port "80:80", which fails the digit
  // test.
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (port.empty()) return false;
    std::uint32_t value = 0;
    // Checking the limit after each digit keeps the value at 65535 or less before the next
    // multiplication, so 32 bits suffice for any number of digits.
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return false;  // leading zeros never reach here; a long number does
    }
    if (value == 0) return false;
  }
  // This must precede the front() and back() calls below: the empty host of ":80" has no dot and
  // is turned away here.
  if (host.find('.') == std::string_view::npos || host.find("..") != std::string_view::npos) return false;
  for (char edge : {host.front(), host.back()})
    if (edge == '-' || edge == '.') return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return true;
}

// Keys are compared as text, so "a.org:80" and "a.org:080" count as two different sites.
bool trusted_sites_add(std::vector<std::string>& sites, std::string_view site) {
  if (sites.size() >= kMaxTrustedSites || !is_site_key(site)) return false;
  for (const auto& s : sites)
    if (s == site) return false;
  sites.emplace_back(site);
  return true;
}

}  // namespace app
