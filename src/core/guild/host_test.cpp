// The host table, origins and ids, the state writers and the voice order.
#include "core/guild/host.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "core/events/events.hpp"
#include "core/guild/test_util.hpp"
#include "json/record.hpp"

namespace core::guild::brindle_case_core_guild_host_test {
namespace {

using view::HostConnState;
using testing::TestCore;

// The guild id is the constant "G" whichever guild() the value is put into, so expected and stored
// voice states can differ only in user, channel and mute.
wire::VoiceState voice(std::string user, std::optional<std::string> channel, bool mute = false) {
  wire::VoiceState v;
  v.guild_id = "G";
  v.user_id = std::move(user);
  v.channel_id = std::move(channel);
  v.self_mute = mute;
  return v;
}

// The voice states go in exactly as listed, so a test can hand them over shuffled and see which
// order the state writers leave behind.
wire::GuildFull guild(std::string id, std::string name = "g", std::vector<wire::VoiceState> voices = {}) {
  wire::GuildFull g;
  g.guild.id = std::move(id);
  g.guild.name = std::move(name);
  g.voice_states = std::move(voices);
  return g;
}

// Keeps the order of the state's list, so a comparison with it checks the position of each guild
// as well as its presence.
std::vector<std::string> ids(const GuildState& s) {
  std::vector<std::string> out;
  for (const auto& g : s.guilds) out.push_back(g.guild.id);
  return out;
}

TEST(ParseOrigin, Normalises) {
  struct Case {
    const char* text;
    const char* origin;
  };
  // The first case takes all steps at once: scheme and host become lower case, the default port
  // 443 goes, and path, query and fragment are cut. A port is read as a number, so 08443 comes out
  // as 8443, and a non-ASCII host turns into its punycode form.
  const Case cases[] = {
      {"HTTPS://Guild.Example:443/some/path?q=1#frag", "https://guild.example"},
      {"https://guild.example", "https://guild.example"},
      {"https://guild.example/", "https://guild.example"},
      {"https://GUILD.example:8443", "https://guild.example:8443"},
      {"https://guild.example:08443/x", "https://guild.example:8443"},
      {"  https://guild.example  ", "https://guild.example"},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"https://bücher.example", "https://xn--bcher-kva.example"},
  };
  for (const auto& c : cases) {
    auto got = parse_origin(c.text);
    // Has to be an ASSERT, because the next line dereferences got and an expected that holds an
    // error has no value to read.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.origin) << c.text;
  }
}

TEST(ParseOrigin, RefusesWhatIsNoHttpsOriginOfAnInstance) {
  // Apart from the empty text, these are refused for another scheme or none, a missing host, user
  // info (even with an empty user name), an IP literal, an underscore in the host name, or a port
  // above 65535.
  const char* refused[] = {
      "",
      "http://guild.example",
      "wss://guild.example",
      "https://",
      "https://user@guild.example",
      "https://user:pw@guild.example",
      "https://:pw@guild.example",
      "https://127.0.0.1",
      "https://[::1]:8443",
      "https://guild_x.example",
      "guild.example",
      "https://guild.example:99999",
  };
  for (const char* text : refused) {
    auto got = parse_origin(text);
    // The streamed *got is evaluated only when the assertion fails, which is just the case in
    // which a value is there.
    ASSERT_FALSE(got.has_value()) << text << " gave " << *got;
    EXPECT_EQ(got.error(), CoreError::bad_request("origin")) << text;
    EXPECT_FALSE(got.error().server.has_value());
  }
}

TEST(SameOrigin, ComparesNormalisedOrigins) {
  EXPECT_TRUE(same_origin("https://G.example:443/", "https://g.example"));
  EXPECT_FALSE(same_origin("https://g.example:8443", "https://g.example"));
  // Both texts are identical and still do not match: what parse_origin refuses has no origin, so
  // it equals nothing, not even itself.
  EXPECT_FALSE(same_origin("http://g.example", "http://g.example"));
}

// A ULID is 26 characters of Crockford's base 32, in capitals here. 26 times 5 bits make 130 for a
// 128 bit value, so the first character goes no higher than 7 and a leading 8 would overflow. The
// other refusals are lower case, a wrong length, the letter I, which that alphabet leaves out, and
// a path.
TEST(CheckId, TakesUlidsOnly) {
  EXPECT_EQ(check_id("01HZZZZZZZZZZZZZZZZZZZZZZZ").value(), "01HZZZZZZZZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(check_id("7ZZZZZZZZZZZZZZZZZZZZZZZZZ").value(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  for (const char* bad : {"", "8ZZZZZZZZZZZZZZZZZZZZZZZZZ", "01hzzzzzzzzzzzzzzzzzzzzzzz", "01HZZZZZZZZZZZZZZZZZZZZZZ",
                          "01HZZZZZZZZZZZZZZZZZZZZZZZZ", "01HZZZZZZZZZZZZZZZZZZZZZZI", "../../guilds/x"}) {
    EXPECT_EQ(check_id(bad).error(), CoreError::bad_request("id")) << bad;
  }
}

TEST(HostTable, OneEntryPerOriginWhateverItsSpelling) {
  TestCore t;
  auto first = host_entry(*t.core, "https://guild.example", std::string(43, 'A'));
  ASSERT_TRUE(first.has_value());
  auto second = host_entry(*t.core, "HTTPS://Guild.Example/", std::string(43, 'B'));
  ASSERT_TRUE(second.has_value());
  // The second member of the pair tells whether this call created the entry; the first is the
  // entry itself, the same object for both spellings.
  EXPECT_TRUE(first->second);
  EXPECT_FALSE(second->second);
  EXPECT_EQ(first->first, second->first);
  EXPECT_EQ(second->first->pin, std::string(43, 'A')) << "an existing entry keeps its pin";
  EXPECT_EQ(first->first->origin, "https://guild.example");

  // A refused origin must leave the table as it was, hence the size check after it.
  EXPECT_EQ(host_entry(*t.core, "http://guild.example", std::nullopt).error(), CoreError::bad_request("origin"));
  EXPECT_EQ(t.core->hosts->size(), 1u);

  EXPECT_EQ(find_host_conn(*t.core, "https://guild.example"), first->first);
  // host_entry normalises its argument but find_host_conn compares it as given, so the capital
  // letters of the scheme alone make it miss an entry that exists.
  EXPECT_EQ(find_host_conn(*t.core, "HTTPS://guild.example"), nullptr) << "look-ups take normalised origins";
  EXPECT_EQ(find_host_conn(*t.core, "https://other.example"), nullptr);
  EXPECT_EQ(t.core->hosts->size(), 1u) << "a look-up never creates";

  // Only the table's reference goes; first still owns the entry, which is why its origin can be
  // read below.
  remove_host(*t.core, "https://guild.example");
  EXPECT_EQ(find_host_conn(*t.core, "https://guild.example"), nullptr);
  EXPECT_EQ(first->first->origin, "https://guild.example") << "holders keep a removed entry alive";
}

TEST(HostTable, NewEntriesTakeThePinTablesPinUnlessGivenOne) {
  TestCore t;
  const std::string table_pin(43, 'Q');
  // The pin table is keyed by the bare host name, so one pin serves every port of that host: the
  // origin with :8443 below finds it.
  t.core->pins.insert("pinned.example", table_pin);
  auto from_table = host_entry(*t.core, "https://pinned.example:8443", std::nullopt);
  EXPECT_EQ(from_table->first->pin, table_pin);
  // Without a port this is another origin than the one with :8443, so a new entry is made and the
  // given pin wins over the table's. With the same origin the existing entry would have kept its
  // old pin.
  auto given = host_entry(*t.core, "https://PINNED.example", std::string(43, 'g'));
  EXPECT_EQ(given->first->pin, std::string(43, 'g'));
  auto none = host_entry(*t.core, "https://plain.example", std::nullopt);
  EXPECT_EQ(none->first->pin, std::nullopt);
}

// Finding and inserting have to be one step for the table. Were they two, several threads could
// miss the entry and each create one, and created would exceed 1.
TEST(HostTable, ConcurrentFindOrCreateMakesOneEntry) {
  TestCore t;
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own element, so the vector needs no
  // lock and never reallocates under them.
  std::vector<HostPtr> got(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Odd and even threads use different spellings, so the race also covers the normalising.
      auto e = host_entry(*t.core, i % 2 ? "https://race.example" : "https://RACE.example/", std::nullopt);
      got[i] = e->first;
      if (e->second) ++created;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(created.load(), 1);
  for (auto& g : got) EXPECT_EQ(g, got[0]);
}

// Three outcomes are kept apart: an error for text that is no origin, null for a host without
// entry or measurement, and the number once one is set.
TEST(HostRtt, NullUntilMeasured) {
  TestCore t;
  EXPECT_EQ(host_rtt(*t.core, "https://guild.example").value(), std::nullopt) << "no entry";
  auto e = host_entry(*t.core, "https://guild.example", std::nullopt)->first;
  EXPECT_EQ(host_rtt(*t.core, "https://guild.example").value(), std::nullopt) << "no measurement";
  state_set_rtt(*e, 42);
  // Found under another spelling, so host_rtt normalises what it is given, unlike find_host_conn.
  EXPECT_EQ(host_rtt(*t.core, "https://Guild.Example/").value(), 42u);
  EXPECT_EQ(host_rtt(*t.core, "guild.example").error(), CoreError::bad_request("origin"));
}

TEST(StateWriters, EachTouchesOnlyItsFields) {
  TestCore t;
  auto h = host_entry(*t.core, "https://guild.example", std::nullopt)->first;
  // Borrows anew on each call. One snapshot kept for the whole test would go on showing the fields
  // as they were before the later writers ran.
  auto s = [&] { return h->state.borrow(); };
  EXPECT_EQ(s()->state, std::nullopt);

  publish_host_state(*h, HostConnState::Failed, 1234, CoreError::make(CoreErrorCode::Network, "down"));
  // The two nulls mean different things: a null retry time replaces the 1234, whereas a null error
  // leaves the earlier error in place.
  publish_host_state(*h, HostConnState::Reconnecting, std::nullopt, std::nullopt);
  EXPECT_EQ(s()->state, HostConnState::Reconnecting);
  EXPECT_EQ(s()->retry_at_ms, std::nullopt);
  EXPECT_EQ(s()->error, CoreError::make(CoreErrorCode::Network, "down")) << "no new error keeps the old one";

  wire::gateway::Ready ready;
  ready.guild_session = base::SecretString("gs-1");
  ready.session_expires_at = 2000000000;
  ready.user_id = "U1";
  ready.guilds = {guild("G1", "one", {voice("a", "c1"), voice("b", "c1")}), guild("G2")};
  // Guilds, session and user id are taken over from the message, ready_count rises by one and
  // ready_once is set, but the connection state is left for another call to publish.
  state_apply_ready(*h, std::move(ready));
  EXPECT_EQ(s()->error, std::nullopt) << "a ready clears the error";
  EXPECT_EQ(s()->state, HostConnState::Reconnecting) << "the session publishes ready itself";
  EXPECT_EQ(ids(*s()), (std::vector<std::string>{"G1", "G2"}));
  EXPECT_EQ(s()->guild_session->view(), "gs-1");
  EXPECT_EQ(s()->user_id, "U1");
  EXPECT_EQ(s()->ready_count, 1u);
  EXPECT_TRUE(s()->ready_once);

  wire::gateway::Ready again;
  again.guild_session = base::SecretString("gs-2");
  again.user_id = "U1";
  // The guild list follows the new message, so G2 is gone and G3 comes first. Voice states do not:
  // G1 held a, b and now gets b, c, a, yet the result is a, b, c, so members do not jump about
  // after a reconnect.
  again.guilds = {guild("G3"), guild("G1", "one", {voice("b", "c1"), voice("c", "c1"), voice("a", "c1")})};
  state_apply_ready(*h, std::move(again));
  EXPECT_EQ(ids(*s()), (std::vector<std::string>{"G3", "G1"}));
  EXPECT_EQ(s()->guilds[1].voice_states,
            (std::vector<wire::VoiceState>{voice("a", "c1"), voice("b", "c1"), voice("c", "c1")}));
  EXPECT_EQ(s()->ready_count, 2u);

  // Values are set first so that the reset has something to clear (77 becomes 0) and something to
  // keep (12 stays).
  state_set_rtt(*h, 12);
  state_set_session_expiry(*h, 77);
  publish_host_state(*h, HostConnState::Ready, std::nullopt, std::nullopt);
  state_reset(*h);
  EXPECT_TRUE(s()->guilds.empty());
  EXPECT_EQ(s()->user_id, std::nullopt);
  EXPECT_EQ(s()->session_expires_at, 0);
  // index::save looks at ready_once, so after a reset nothing is saved until the next ready.
  // ready_count is no substitute for it, as it stays at 2.
  EXPECT_FALSE(s()->ready_once);
  EXPECT_EQ(s()->state, HostConnState::Ready) << "reset keeps the state";
  ASSERT_TRUE(s()->guild_session) << "reset keeps the session";
  EXPECT_EQ(s()->rtt_ms, 12u);
  EXPECT_EQ(s()->ready_count, 2u);

  state_set_error(*h, CoreError::make(CoreErrorCode::Timeout));
  state_mark_closed(*h);
  EXPECT_EQ(s()->state, HostConnState::Closed);
  // Here closing differs from a reset, which leaves the session in place.
  EXPECT_EQ(s()->guild_session, nullptr);
  EXPECT_EQ(s()->error, CoreError::make(CoreErrorCode::Timeout)) << "closing keeps the error";

  state_mark_join_refused(*h);
  EXPECT_TRUE(s()->join_refused);
  state_clear_join_refused(*h);
  EXPECT_FALSE(s()->join_refused);
}

TEST(StateWriters, UpsertReplacesInPlaceOrAppendsAndAddKeepsTheListed) {
  TestCore t;
  auto h = host_entry(*t.core, "https://guild.example", std::nullopt)->first;
  state_add_guild(*h, guild("G1", "first", {voice("a", "c1"), voice("b", "c1")}));
  state_add_guild(*h, guild("G2"));
  // Subscribed after the first two adds, so the refused one is the only write that follows before
  // has_changed is asked.
  auto rx = h->state.subscribe();
  // An id already listed makes the add a no-op for the data, though not for the receivers: a
  // wake-up does not prove that anything differs.
  state_add_guild(*h, guild("G1", "renamed"));
  EXPECT_TRUE(rx.has_changed()) << "a refused add still wakes the receivers";
  EXPECT_EQ(h->state.borrow()->guilds[0].guild.name, "first");

  // G1 keeps index 0 while its contents are replaced, and its voice states stay a, b although they
  // arrive as b, a.
  state_upsert_guild(*h, guild("G1", "second", {voice("b", "c1"), voice("a", "c1")}));
  state_upsert_guild(*h, guild("G3"));
  auto s = h->state.borrow();
  EXPECT_EQ(ids(*s), (std::vector<std::string>{"G1", "G2", "G3"}));
  EXPECT_EQ(s->guilds[0].guild.name, "second");
  EXPECT_EQ(s->guilds[0].voice_states, (std::vector<wire::VoiceState>{voice("a", "c1"), voice("b", "c1")}));
}

TEST(StateWriters, ASnapshotHeldByAReaderNeverChanges) {
  TestCore t;
  auto h = host_entry(*t.core, "https://guild.example", std::nullopt)->first;
  state_add_guild(*h, guild("G1", "before"));
  // Holding this pointer makes the snapshot shared, which forces the next writer to work on a
  // copy.
  auto held = h->state.borrow();
  state_upsert_guild(*h, guild("G1", "after"));
  EXPECT_EQ(held->guilds[0].guild.name, "before");
  EXPECT_EQ(h->state.borrow()->guilds[0].guild.name, "after");
  EXPECT_NE(h->state.borrow().get(), held.get()) << "a held snapshot is copied before it changes";

  held.reset();
  // A raw pointer, taken from a borrow that ends with this statement. Keeping the borrow itself
  // would make the state shared again, and the upsert would copy it instead of changing it in
  // place.
  const GuildState* now = h->state.borrow().get();
  state_upsert_guild(*h, guild("G1", "again"));
  EXPECT_EQ(h->state.borrow().get(), now) << "an unshared state changes in place";
  EXPECT_EQ(h->state.borrow()->guilds[0].guild.name, "again");
}

TEST(GuildView, ShowsTheHostPinAndUserOfEveryGuild) {
  TestCore t;
  auto pinned = host_entry(*t.core, "https://p.example", std::string(43, 'A'))->first;
  state_add_guild(*pinned, guild("G1"));
  state_add_guild(*pinned, guild("G2"));
  json::Value::Array values;
  append_guild_values(values, *pinned, *pinned->state.borrow());
  // Going through JSON and back checks that the appended values have the shape a GuildView is
  // decoded from.
  auto views = json::from_value<std::vector<view::GuildView>>(json::Value(std::move(values)));
  ASSERT_TRUE(views.has_value());
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0].host, "https://p.example");
  EXPECT_TRUE((*views)[0].host_pinned);
  // A missing user id shows as empty text, not as null.
  EXPECT_EQ((*views)[0].my_user_id, "") << "no user id yet";
  EXPECT_EQ((*views)[1].full.guild.id, "G2");
  EXPECT_EQ((*views)[1].stale, std::nullopt);

  wire::gateway::Ready ready;
  ready.user_id = "U9";
  state_apply_ready(*pinned, std::move(ready));
  auto plain = host_entry(*t.core, "https://plain.example", std::nullopt)->first;
  // Entry and state come from different hosts on purpose: the pin flag follows the entry (plain
  // has none) and the user id follows the state (U9), which shows where each is read.
  auto v = guild_view(*plain, *pinned->state.borrow(), guild("G7"));
  EXPECT_FALSE(v.host_pinned);
  EXPECT_EQ(v.my_user_id, "U9");
}

TEST(EmitHostConnection, PublishesTheStateAndTellsThePages) {
  TestCore t;
  auto h = host_entry(*t.core, "https://guild.example", std::nullopt)->first;
  emit_host_connection(*t.core, *h, HostConnState::Connecting, std::nullopt);  // nobody listens: dropped
  auto rx = t.core->bus.subscribe();
  emit_host_connection_at(*t.core, *h, HostConnState::Failed, 99, CoreError::make(CoreErrorCode::Network, "x"));
  emit_host_connection(*t.core, *h, HostConnState::Reconnecting, std::nullopt);
  std::vector<events::HostConnection> got;
  for (int i = 0; i < 2; ++i) {
    auto r = rx.try_recv();
    // Index 0 is a received event. With any other alternative the std::get below would throw, so
    // the test stops here.
    ASSERT_EQ(r.index(), 0u);
    got.push_back(std::get<events::HostConnection>(std::get<0>(r)->kind()));
  }
  EXPECT_EQ(got[0], (events::HostConnection{"https://guild.example", HostConnState::Failed,
                                            CoreError::make(CoreErrorCode::Network, "x"), 99}));
  // The event reports just what this call was given, so its error is null, while the state checked
  // below still carries the error of the failure before it.
  EXPECT_EQ(got[1], (events::HostConnection{"https://guild.example", HostConnState::Reconnecting, std::nullopt,
                                            std::nullopt}));
  auto s = h->state.borrow();
  EXPECT_EQ(s->state, HostConnState::Reconnecting);
  EXPECT_EQ(s->error, CoreError::make(CoreErrorCode::Network, "x"));
  EXPECT_EQ(s->retry_at_ms, std::nullopt);
}

}  // namespace
}  // namespace core::guild
