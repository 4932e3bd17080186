/*
 * Keeps the migration level in a small JSON file. Reading collects the whole file before parsing
 * it, and every failure on the way becomes an empty optional. Writing asks the reader first, so an
 * unchanged level causes no write.
 */
#include "core/update/schema.hpp"

#include "json/tree.hpp"
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace core::update {

namespace {

constexpr const char* kMarker = "schema.json";

// The member `migration` of a JSON object, when it is an integer that fits
// 64 signed bits.
std::optional<std::int64_t> marker_level(std::string_view text) {
  auto v = json::parse_value(text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto* m = v->find("migration");
  if (!m) return std::nullopt;
  if (m->kind() == json::Kind::i64) return m->as_i64();
  // 310 held as u64 passes; 9223372036854775808 is one above INT64_MAX and has no signed 64-bit
  // value, so it gives none.
  if (m->kind() == json::Kind::u64 && m->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(m->as_u64());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> read_schema_marker(const UpdatePaths& paths) {
  const auto file = paths.dir / kMarker;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the call before it read anything, so trying again loses no bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Unreadable (a folder, say): no value.
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return marker_level(text);
}

std::expected<void, std::error_code> write_schema_marker(const UpdatePaths& paths, std::int64_t level) {
  // An empty optional equals no level, so a missing or damaged marker goes on to be written anew.
  if (read_schema_marker(paths) == level) return {};

  std::error_code ec;
  std::filesystem::create_directories(paths.dir, ec);
  if (ec) return std::unexpected(ec);

  const std::string text = "{\"migration\":" + std::to_string(level) + "}";
  if (auto r = platform::write_file_atomic(paths.dir / kMarker, text); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace core::update
