#include "core/update/swap.hpp"

#include <array>
#include <cstddef>

namespace core::update::swap {
namespace {

constexpr std::size_t kMaxPathBytes = 256;
// Deep enough for the program's own layout, shallow enough to stay readable.
constexpr std::size_t kMaxParts = 4;
constexpr std::size_t kMaxPartBytes = 64;

// Names that Windows opens as devices whatever follows their first dot; kept
// on every system so that one package installs the same everywhere.
constexpr std::array<std::string_view, 24> kDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3",   "com4",   "com5", "com6", "com7", "com8",
    "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6",   "lpt7",   "lpt8", "lpt9", "conin$", "conout$"};

// The folders beside the program that belong to the data and to the updater.
constexpr std::array<std::string_view, 9> kReservedFirstParts = {
    "data",        "updates",     "webview2",     "previous",        "previous.new",
    "previous.rb", "previous.old", "previous.stuck", "previous.foreign"};

constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_no_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool safe_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool part_allowed(std::string_view part) noexcept {
  if (part.empty() || part.size() > kMaxPartBytes) return false;
  if (part.front() == '.' || part.back() == '.') return false;
  for (char c : part)
    if (!safe_char(c)) return false;
  auto stem = part.substr(0, part.find('.'));
  for (auto d : kDeviceNames)
    if (equals_no_case(stem, d)) return false;
  return true;
}

}  // namespace

std::optional<std::string_view> check_relative_path(std::string_view path) noexcept {
  if (path.empty() || path.size() > kMaxPathBytes) return std::nullopt;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    auto end = path.find('/', start);
    auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (++parts > kMaxParts || !part_allowed(part)) return std::nullopt;
    if (parts == 1)
      for (auto r : kReservedFirstParts)
        if (equals_no_case(part, r)) return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return path;
}

}  // namespace core::update::swap
