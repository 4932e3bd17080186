#pragma once
// ULIDs: 48 bits of milliseconds since the UNIX epoch, then 80 random bits,
// written as 26 characters of Crockford base32.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proto::ulid {

inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kTextChars = 26;

class Ulid {
 public:
  constexpr Ulid() = default;
  constexpr Ulid(std::uint64_t high, std::uint64_t low) : high_(high), low_(low) {}

  // A new value for the current time; random bits from the system's CSPRNG.
  // Values made within one millisecond are not ordered among themselves.
  static Ulid generate();

  // The value of a text that passes is_ulid.
  static std::optional<Ulid> from_text(std::string_view text);

  constexpr std::uint64_t high() const { return high_; }
  constexpr std::uint64_t low() const { return low_; }
  constexpr std::uint64_t time_ms() const { return high_ >> 16; }

  std::string to_text() const;

  auto operator<=>(const Ulid&) const = default;

 private:
  std::uint64_t high_ = 0;
  std::uint64_t low_ = 0;
};

// 26 upper-case characters of the alphabet, the first one 0 to 7. Nothing is
// normalised: lower case, I, L, O and U are refused.
bool is_ulid(std::string_view text);

}  // namespace proto::ulid
