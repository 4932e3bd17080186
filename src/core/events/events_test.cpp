/*
 * Pins the JSON text of every event kind and what receivers of the bus see. The JSON tests compare
 * whole strings, so a changed member order or a null that becomes a missing key fails them. The
 * bus tests publish UploadProgress events that carry a running number, and read the number back to
 * tell which event a receiver got. All but the last poll with try_recv and need no event loop.
 */
#include "core/events/events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/events/bus.hpp"

namespace core::events::brindle_case_core_events_events_test {
namespace {

std::string text(const CoreEvent& e) {
  std::string out;
  serialize(e, out);
  return out;
}

// A failed parse is reported but does not stop the test; the empty Content then makes the later
// text comparison fail as well.
json::Content parse(std::string_view s) {
  auto c = json::from_json<json::Content>(s);
  EXPECT_TRUE(c.has_value());
  return c ? *c : json::Content{};
}

TEST(CoreEventJson, EveryKind) {
  const wire::Profile profile{"a@x.org", "A", "", "ab12", 2};
  const view::VoiceSession vs{"ws://127.0.0.1:1/p/t", "lk", "s1", {"https://g.org", "g1"}, "c1"};
  struct Case {
    CoreEvent event;
    const char* type;
    const char* text;
  };
  // Host connection and guild ready come twice, to show both shapes. Without a retry time the key
  // retry_at_ms is gone while error stays null; with one, both are written. The last two members
  // of wire::Guild, given here as {}, do not show in the expected text, whereas the four empty
  // lists of GuildFull do, as [].
  const Case cases[] = {
      {SessionChanged{view::profile_status::BoundLoggedOut{"a@x.org", "https://x.org"}, std::nullopt},
       "session.changed",
       R"({"type":"session.changed","status":{"state":"bound_logged_out","handle":"a@x.org","origin":"https://x.org"},"session":null})"},
      {ProfileUpdated{profile}, "profile.updated",
       R"({"type":"profile.updated","profile":{"handle":"a@x.org","display_name":"A","description_md":"","avatar_sha256":"ab12","pv":2}})"},
      {HostConnection{"https://g.org", view::HostConnState::Ready, std::nullopt, std::nullopt}, "host.connection",
       R"({"type":"host.connection","host":"https://g.org","state":"ready","error":null})"},
      {HostConnection{"https://g.org", view::HostConnState::Reconnecting,
                      CoreError{CoreErrorCode::PinMismatch, std::nullopt, "TLS: pin mismatch"}, 1700000000123},
       "host.connection",
       R"({"type":"host.connection","host":"https://g.org","state":"reconnecting",)"
       R"("error":{"code":"pin_mismatch","server":null,"detail":"TLS: pin mismatch"},"retry_at_ms":1700000000123})"},
      {GuildReady{"https://g.org", "u1", {}}, "guild.ready",
       R"({"type":"guild.ready","host":"https://g.org","user_id":"u1","guilds":[]})"},
      {GuildReady{"https://g.org", "u1", {wire::GuildFull{wire::Guild{"g1", "G", {}, "", "u0", {}, {}}, {}, {}, {}, {}}}},
       "guild.ready",
       R"({"type":"guild.ready","host":"https://g.org","user_id":"u1","guilds":[{"guild":{"id":"g1","name":"G",)"
       R"("icon_sha256":null,"description":"","owner_id":"u0"},"channels":[],"roles":[],"members":[],"voice_states":[]}]})"},
      {GuildEvent{"https://g.org", parse(R"({"t":"typing.start","d":{"guild_id":"g1","channel_id":"c1","user_id":"u1"}})")},
       "guild.event",
       R"({"type":"guild.event","host":"https://g.org","event":{"t":"typing.start","d":{"guild_id":"g1","channel_id":"c1","user_id":"u1"}}})"},
      {VoiceSessionChanged{view::VoiceConnState::Left, std::nullopt}, "voice.session",
       R"({"type":"voice.session","state":"left","error":null})"},
      {VoiceRelay{vs}, "voice.relay",
       R"({"type":"voice.relay","session":{"relay_url":"ws://127.0.0.1:1/p/t","lk_token":"lk","session_id":"s1",)"
       R"("guild":{"host":"https://g.org","guild_id":"g1"},"channel_id":"c1"}})"},
      {MediaReady{view::MediaKind::Attachment, std::string(64, 'a')}, "media.ready",
       R"({"type":"media.ready","kind":"attachment","sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"},
      {UploadProgress{"n1", 10, 100}, "upload.progress", R"({"type":"upload.progress","nonce":"n1","sent":10,"total":100})"},
      {UpdateRequired{"https://x.org"}, "update.required", R"({"type":"update.required","host":"https://x.org"})"},
  };
  for (const auto& c : cases) {
    // Adds the type to a failure message, since the loop's line number is the same for all cases.
    // For the two kinds that occur twice, the compared text tells which case failed.
    SCOPED_TRACE(c.type);
    EXPECT_EQ(type_name(c.event), c.type);
    EXPECT_EQ(text(c.event), c.text);
  }
}

// Covers both sides of the clamp: 150 of 100 is reported as 100, and 40 of 100 stays 40.
TEST(CoreEventJson, UploadProgressNeverPassesTotal) {
  EXPECT_EQ(text(upload_progress("n", 150, 100)), R"({"type":"upload.progress","nonce":"n","sent":100,"total":100})");
  EXPECT_EQ(text(upload_progress("n", 40, 100)), R"({"type":"upload.progress","nonce":"n","sent":40,"total":100})");
}

// The leading x must survive, because serialize adds to the caller's buffer and does not clear it.
TEST(CoreEventJson, AppendsToTheBuffer) {
  std::string out = "x";
  serialize(UpdateRequired{"h"}, out);
  EXPECT_EQ(out, R"(x{"type":"update.required","host":"h"})");
}

// Puts the number in both sent and total.
CoreEvent numbered(std::uint64_t n) { return UploadProgress{"n", n, n}; }

// Alternative 0 is the received event; Empty or Lagged fails the check and gives 0. The tests
// number their events from 1, so 0 cannot be mistaken for a real one.
std::uint64_t number_of(const Receiver::TryRecvResult& r) {
  EXPECT_EQ(r.index(), 0u);
  if (r.index() != 0) return 0;
  return std::get<UploadProgress>(std::get<0>(r)->kind()).sent;
}

TEST(EventBus, NothingBeforeSubscription) {
  EventBus bus;
  emit(bus, numbered(1));  // no receiver: silently dropped
  auto rx = bus.subscribe();
  EXPECT_TRUE(std::holds_alternative<sync::Empty>(rx.try_recv()));
  emit(bus, numbered(2));
  EXPECT_EQ(number_of(rx.try_recv()), 2u);
}

// Sends 1025 events through a ring of 1024 to a receiver that has read none. Event 1 is
// overwritten, so the first read reports a lag of 1 instead of an event, and the next read goes on
// with the oldest one kept, number 2.
TEST(EventBus, LagAfterTheRingIsFull) {
  EventBus bus;
  auto rx = bus.subscribe();
  for (std::uint64_t i = 1; i <= kBusCapacity + 1; ++i) emit(bus, numbered(i));
  EXPECT_EQ(rx.try_recv(), Receiver::TryRecvResult(sync::Lagged{1}));
  EXPECT_EQ(number_of(rx.try_recv()), 2u);
}

TEST(EventBus, ReceiversShareOneImmutableEvent) {
  EventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  emit(bus, UpdateRequired{"h"});
  auto ea = std::get<0>(a.try_recv());
  auto eb = std::get<0>(b.try_recv());
  // Compares addresses, not contents: both receivers must hold the same allocation.
  EXPECT_EQ(ea.get(), eb.get());
  static_assert(std::is_const_v<EventPtr::element_type>);
}

TEST(EventBus, ClosedBusEndsAWaitingReceiver) {
  boost::asio::io_context io;
  // Kept in an optional so that the test can destroy the bus while the receiver still exists.
  std::optional<EventBus> bus(std::in_place);
  auto rx = bus->subscribe();
  std::vector<std::string> seen;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto r = co_await rx.recv();
          if (auto* e = std::get_if<0>(&r)) {
            seen.emplace_back(type_name(**e));
          } else if (std::holds_alternative<sync::Closed>(r)) {
            // Ends the loop; a lag would fall through both branches and simply be read past.
            seen.emplace_back("closed");
            co_return;
          }
        }
      },
      boost::asio::detached);
  // Lets the coroutine run up to its first recv, so that it is already waiting when the event
  // comes.
  io.poll();
  emit(*bus, UpdateRequired{"h"});
  // The context is not run between the emit and this destruction, so the event is still unread
  // when the bus closes. It must arrive ahead of Closed.
  bus.reset();
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"update.required", "closed"}));
}

}  // namespace
}  // namespace core::events
