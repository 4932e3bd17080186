/*
 * guild_full takes its random choices from one generator with a fixed start state, building the
 * guild first, then its roles, channels, members and voice states. Role references and voice-state
 * users name records built earlier, while a channel's parent id is random and need not match a
 * channel. All draws share one sequence, so adding, removing or moving one changes the values that
 * follow. typical_message is a fixed literal and draws nothing.
 */
#pragma once
// Deterministic sample guilds (and one message) for the tests and the
// benchmarks: the same shape always gives the same records.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/guild.hpp"
#include "core/wire/message.hpp"

namespace core::wire::sample {
namespace detail {

class Gen {
 public:
  explicit Gen(bool tricky) : tricky_(tricky) {}
  std::uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  // n must be at least 1, since it is the divisor; the result lies in 0 to n - 1.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool coin() { return next() & 1; }
  std::string id() {
    static const char* alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string s(26, '0');
    for (auto& c : s) c = alphabet[next() % 32];
    return s;
  }
  // With `tricky`, texts that stress the writer: escapes, control bytes, two-
  // to four-byte UTF-8, the line separators JavaScript minds; else words.
  std::string text() {
    static const char* tricky[] = {"general", "caf\xC3\xA9", "\xE2\x9C\x93", "\xF0\x9F\x8E\x89", "\"quoted\"",
                                   "back\\slash", "tab\there", "line\nbreak", "\x01\x1F", "\xE2\x80\xA8",
                                   "/slash/", "\x7F", "", "Zed"};
    static const char* plain[] = {"general", "random", "Lobby", "caf\xC3\xA9", "dev", "music", "Rooms", "ops",
                                  "Ann", "Bo", "Chidi", "team", "notes"};
    std::string s;
    // One to three pieces, as below(3) gives 0, 1 or 2. Plain words are joined by spaces; tricky
    // pieces run together, and the text is empty when only the empty piece is drawn.
    for (std::size_t n = 1 + below(3); n > 0; --n) {
      if (!s.empty() && !tricky_) s += ' ';
      s += tricky_ ? tricky[below(std::size(tricky))] : plain[below(std::size(plain))];
    }
    return s;
  }
  template <class T>
  std::optional<T> maybe(T v) {
    // The argument is drawn before the coin, so g.maybe(g.id()) uses 27 draws, 26 for the id and
    // one here, whether or not the id is kept.
    return coin() ? std::optional<T>(std::move(v)) : std::nullopt;
  }

 private:
  // Must not be 0, or the shifts and xors in next() would return 0 forever.
  std::uint64_t s_ = 0x2545F4914F6CDD1Dull;
  bool tricky_;
};

}  // namespace detail

struct Shape {
  std::size_t channels = 0;
  std::size_t roles = 1;
  std::size_t members = 1;
  std::size_t voice_states = 0;
  bool tricky = true;
};

// A shape with channels or members needs at least one role to pick from, and one with voice states
// at least one member.
inline GuildFull guild_full(const Shape& shape) {
  // Binds by position: the four counts share a type, so reordering Shape's fields would swap them
  // without a compile error.
  const auto [channels, roles, members, voices, tricky] = shape;
  detail::Gen g(tricky);
  GuildFull f;
  // Braced initializers run left to right, which fixes the order of the draws; function arguments
  // in parentheses would not.
  f.guild = Guild{g.id(), g.text(), g.maybe(g.id()), g.text(), g.id(), g.maybe(g.coin()),
                  g.maybe<std::uint32_t>(4294967295u)};
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a road through double would
  // change it. The overrides index this table with below(5), which must match its length.
  static const std::uint64_t masks[] = {0, 1, 8, 9007199254740993u, 18446744073709551615u};
  static const std::int64_t times[] = {0, -1, 1700000000000, 9007199254740993, INT64_MIN, INT64_MAX};
  std::vector<std::string> role_ids;
  for (std::size_t i = 0; i < roles; ++i) {
    RoleInfo r{g.id(), f.guild.id, g.text(), static_cast<std::uint32_t>(g.next()),
               static_cast<std::int32_t>(g.next()), masks[g.below(std::size(masks))]};
    role_ids.push_back(r.id);
    f.roles.push_back(std::move(r));
  }
  static const ChannelKind kinds[] = {ChannelKind::Text, ChannelKind::Voice, ChannelKind::Category,
                                      ChannelKind::Unknown};
  for (std::size_t i = 0; i < channels; ++i) {
    Channel c{g.id(), f.guild.id, kinds[g.below(4)], g.text(), static_cast<std::int32_t>(g.next()), {}, {}, {}, {}};
    c.last_message_id = g.maybe(g.id());
    // Covers three forms: no list, an empty list when below(4) gives 0, and one to three entries.
    if (g.coin()) {
      c.overrides.emplace();
      for (std::size_t n = g.below(4); n > 0; --n)
        c.overrides->push_back({role_ids[g.below(role_ids.size())], masks[g.below(5)], masks[g.below(5)]});
    }
    c.parent_id = g.maybe(g.id());
    c.color = g.maybe(g.text());
    f.channels.push_back(std::move(c));
  }
  for (std::size_t i = 0; i < members; ++i) {
    Member m{g.id(), f.guild.id, g.text() + "@example.org", g.text(), g.text(), g.maybe(g.id()), {},
             times[g.below(std::size(times))], g.maybe(g.text())};
    // Picks may repeat, so a member can hold the same role id twice.
    for (std::size_t n = g.below(4); n > 0; --n) m.roles.push_back(role_ids[g.below(role_ids.size())]);
    f.members.push_back(std::move(m));
  }
  for (std::size_t i = 0; i < voices; ++i) {
    VoiceState v{f.guild.id, g.maybe(g.id()), f.members[g.below(f.members.size())].user_id,
                 g.coin(), g.coin(), g.coin(), g.coin(), g.maybe(static_cast<std::uint32_t>(g.next())), {}};
    if (g.coin()) v.streaming = VoiceStreaming{g.coin(), g.coin()};
    f.voice_states.push_back(std::move(v));
  }
  return f;
}

// A message as a host sends it: one image, a reply, a mention, a nonce.
inline Message typical_message() {
  return Message{"01JH8Z4M3X6T2Q9R5B7C1D0E2F",
                 "01JH8Z4M3X6T2Q9R5B7C1D0E3G",
                 "01JH8Z4M3X6T2Q9R5B7C1D0E4H",
                 "01JH8Z4M3X6T2Q9R5B7C1D0E5J",
                 "Pushed the fix for the upload limit, see the screenshot: caf\xC3\xA9 works again. "
                 "@bo can you check on your side before tomorrow's release?",
                 {Attachment{"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "image/png", 482133,
                             1920, 1080, "screenshot.png"}},
                 1765792800123,
                 {},
                 "01JH8Z4M3X6T2Q9R5B7C1D0E6K",
                 std::vector<std::string>{"01JH8Z4M3X6T2Q9R5B7C1D0E7M"},
                 MessageRef{"01JH8Z4M3X6T2Q9R5B7C1D0E8N", "01JH8Z4M3X6T2Q9R5B7C1D0E7M", "did the upload limit change?",
                            false},
                 {},
                 {}};
}

}  // namespace core::wire::sample
