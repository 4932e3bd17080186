#include "app/launchcheck.hpp"

#include <algorithm>
#include <cstdlib>

namespace app::launchcheck {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ieq_prefix(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i)
    if (ascii_lower(s[i]) != lower_prefix[i]) return false;
  return true;
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

std::string_view to_string(LaunchRefusal r) {
  switch (r) {
    case LaunchRefusal::InsideZip: return "InsideZip";
    case LaunchRefusal::InTemp: return "InTemp";
  }
  return "InTemp";
}

std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  const std::string& text = path.native();
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = std::min(text.find('/', i), text.size());
    std::string_view part(text.data() + i, end - i);
    if (!part.empty() && part != "." && part != "..") out.emplace_back(part);
    i = end + 1;
  }
  return out;
}

bool is_opened_zip(std::string_view c) {
  constexpr std::string_view kHead = "temp", kTail = ".zip";
  if (!ieq_prefix(c, kHead)) return false;
  std::size_t i = kHead.size();
  const std::size_t digits_from = i;
  while (i < c.size() && c[i] >= '0' && c[i] <= '9') ++i;
  if (i == digits_from || i >= c.size() || c[i] != '_') return false;
  const std::string_view rest = c.substr(i + 1);
  if (rest.size() < kTail.size()) return false;
  return ieq_prefix(rest.substr(rest.size() - kTail.size()), kTail);
}

std::vector<std::filesystem::path> temp_candidates(const Getenv& getenv) {
  std::vector<std::filesystem::path> out;
  const char* tmpdir = getenv("TMPDIR");
  if (tmpdir && *tmpdir == '/' && !blank(tmpdir)) out.emplace_back(tmpdir);
  else out.emplace_back("/tmp");
  out.emplace_back("/var/tmp");
  out.emplace_back("/dev/shm");
  return out;
}

std::optional<LaunchRefusal> check(const std::filesystem::path& exe_folder, const Getenv& getenv) {
  const auto parts = path_components(exe_folder);
  if (std::any_of(parts.begin(), parts.end(), [](const std::string& c) { return is_opened_zip(c); }))
    return LaunchRefusal::InsideZip;
  for (const auto& candidate : temp_candidates(getenv)) {
    const auto temp = path_components(candidate);
    // A candidate of no components (TMPDIR=/) would hold every folder.
    if (temp.empty() || parts.size() < temp.size()) continue;
    if (std::equal(temp.begin(), temp.end(), parts.begin())) return LaunchRefusal::InTemp;
  }
  return std::nullopt;
}

std::optional<LaunchRefusal> check(const std::filesystem::path& exe_folder) {
  return check(exe_folder, [](const char* name) { return std::getenv(name); });
}

}  // namespace app::launchcheck
