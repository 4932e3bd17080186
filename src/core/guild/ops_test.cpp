// guild.create, guild.members, host.limits and host.retry_now through the
// core's dispatcher against the test instance's guild hosts.
#include "core/guild/ops.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/api/dispatch.hpp"
#include "core/guild/index.hpp"
#include "core/guild/instance_rig.hpp"
#include "core/guild/known_hosts.hpp"
#include "core/guild/session.hpp"

namespace brindle_case_core_guild_ops_test {
namespace {

using namespace core;
using namespace core::guild;
using namespace std::chrono_literals;
namespace rig = core::guild::testing;
using rig::eventually;

constexpr std::string_view kJoined = rig::kHostA;
constexpr std::string_view kOther = rig::kHostB;

// Fixture that sends requests as JSON text through the dispatcher, so that parsing, routing and
// the operation are tested together. The helpers read back what an operation leaves behind:
// connection events, the stored session and the host entry.
class GuildOps : public rig::GuildRig {
 protected:
  void SetUp() override {
    GuildRig::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it is checked here
    // before the session is used.
    if (HasFatalFailure()) return;
    hold_session();
  }

  // One request as the pages send it.
  api::Answer call(const std::string& text) { return call_async(text).get(); }
  // Returns before the answer is there, for tests that must act, such as advance the clock, while
  // the request is pending.
  Later<api::Answer> call_async(const std::string& text) {
    auto request = view::CoreRequest::from_text(text);
    EXPECT_TRUE(request.has_value()) << text;
    return spawn(api::dispatch(core_, std::move(*request)));
  }
  // Turns an answer or its error into text for failure messages, so a failed assertion shows what
  // the core replied.
  static std::string text(const api::Answer& a) { return a ? json::to_json(*a) : "error " + to_string(a.error()); }

  // Starts the host's task and waits for it to be ready; the returned pointer also lets a test
  // check later that the entry is still the same one.
  HostPtr ready_entry(std::string_view name) {
    auto h = started(name);
    EXPECT_TRUE(ready(h));
    return h;
  }

  // Keeps the order in which the events were seen, so back() is the last state the pages were told
  // for this origin.
  std::vector<events::HostConnection> connection_events(const std::string& origin) {
    std::vector<events::HostConnection> out;
    for (const auto& e : seen<events::HostConnection>())
      if (e.host == origin) out.push_back(e);
    return out;
  }

  // An absent session reads as an empty string, so one comparison covers "nothing stored".
  std::string stored_session(const std::string& origin) {
    auto s = load_session(*store_, core_->profile_store()->id(), origin);
    return s ? std::string(s->guild_session.view()) : std::string();
  }
};

// Live guilds of a ready host, then the stored ones of a host in the table
// that has not been ready since its reset, and of a host only remembered.
TEST_F(GuildOps, ListShowsLiveHostsThenStoredOnesMarkedStale) {
  core_->guilds_started.store(true);  // as the module's start leaves it
  const std::string live_g = host().create_guild(kJoined, "live");
  const std::string table_g = host().create_guild(kOther, "in the table");
  const std::string own_g = host().create_guild("localhost", "remembered");
  auto live = ready_entry(kJoined);
  auto table = ready_entry(kOther);
  auto own = ready_entry("localhost");
  // The two hosts that are about to go stale are saved explicitly, and the loop polls the known
  // hosts in the profile directory until each shows up. Tearing a host down earlier could leave
  // the list with nothing stored to show.
  for (const auto& h : {table, own}) {
    run(index::save(core_, h->origin));
    ASSERT_TRUE(eventually([&] {
      for (const auto& k : read_known_hosts(core_->profile.dir))
        if (k.origin == h->origin) return true;
      return false;
    }));
  }
  // As after a logout and a login whose host does not answer.
  run(conn::stop_task(3s, table));
  // The task is stopped before the reset, so it cannot fill the state again; the entry itself
  // stays in the table.
  state_reset(*table);
  instance::GatewayFaults down;
  // The gateway drops the connection before any frame, so the task restarted below runs without
  // becoming ready.
  down.drop_after_frames = 0;
  host().set_faults(kOther, down);
  ensure_task(table, core_, rt_.executor());
  run(conn::stop_task(3s, own));
  // This host leaves the table altogether, so its guild can only come from the index.
  remove_host(*core_, own->origin);

  const auto got = call(R"({"op":"guild.list"})");
  ASSERT_TRUE(got.has_value()) << text(got);
  auto views = json::from_json<std::vector<view::GuildView>>(json::to_json(*got));
  ASSERT_TRUE(views.has_value());
  std::vector<std::string> lines;
  // Each view is flattened to one line, such as origin, guild id, "stale", "pinned", so a single
  // comparison checks content and order and prints readably when it fails.
  for (const auto& v : *views)
    lines.push_back(v.host + " " + v.full.guild.id + (v.stale ? " stale" : "") + (v.host_pinned ? " pinned" : ""));
  // The order is part of the expectation: the live host first, then the stale one still in the
  // table, then the one only remembered.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       live->origin + " " + live_g + " pinned",
                       table->origin + " " + table_g + " stale pinned",
                       own->origin + " " + own_g + " stale pinned",
                   }));
  const std::map<std::string, std::string> users = {{live->origin, host().user_id(kJoined, "alice")},
                                                    {table->origin, host().user_id(kOther, "alice")},
                                                    {own->origin, host().user_id("localhost", "alice")}};
  // Stale rows must carry the user id of their own host too, although no ready connection supplies
  // it.
  for (const auto& v : *views) EXPECT_EQ(v.my_user_id, users.at(v.host));
}

TEST_F(GuildOps, CreateConnectsANewHostAndAnswersTheGuild) {
  host().require_create_code(kJoined, "CODE-1");
  const std::string joined = host().origin(kJoined);
  // The host written loosely; the code with blanks around it; the name as given.
  std::string loose = joined;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : loose) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case origin with a trailing slash must lead to the same host as the normalised one
  // checked below.
  const auto got = call(R"({"op":"guild.create","name":" Garden ","host":")" + loose + R"(/","code":" CODE-1\t"})");
  ASSERT_TRUE(got.has_value()) << text(got);
  const auto view = json::from_json<view::GuildView>(json::to_json(*got));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->host, joined);
  EXPECT_TRUE(view->host_pinned);
  EXPECT_EQ(view->my_user_id, host().user_id(kJoined, "alice"));
  EXPECT_EQ(view->full.guild.name, " Garden ");
  EXPECT_FALSE(view->stale.has_value());
  // An unset `stale` must be left out of the JSON, not written as null, so the raw text is
  // searched as well as the parsed view.
  EXPECT_EQ(json::to_json(*got).find("stale"), std::string::npos);

  // One request with the guild session as bearer and the body as written.
  const auto sent = instance().traffic().last("/guild/v1/guilds");
  ASSERT_TRUE(sent.has_value());
  // Only the code is trimmed: the name keeps its blanks, while " CODE-1\t" arrives as "CODE-1".
  EXPECT_EQ(sent->body, R"({"name":" Garden ","code":"CODE-1"})");
  auto h = find_host_conn(*core_, joined);
  ASSERT_TRUE(h);
  EXPECT_TRUE(task_running(*h));
  const auto state = h->state.borrow();
  ASSERT_TRUE(state->guild_session);
  // The header is compared with the session in the host's state, which proves that the request
  // used this connection's guild session.
  bool bearer = false;
  for (const auto& [k, v] : sent->headers)
    if (k == "Authorization") bearer = v == "Bearer " + std::string(state->guild_session->view());
  EXPECT_TRUE(bearer);
  // The host dispatched the new guild too: it is listed once.
  EXPECT_EQ(std::count_if(state->guilds.begin(), state->guilds.end(),
                          [&](const wire::GuildFull& g) { return g.guild.id == view->full.guild.id; }),
            1);
}

TEST_F(GuildOps, CreateWithoutAHostUsesTheAccountInstance) {
  // Both fallbacks at once: no host member selects the account's instance, and a code of blanks is
  // dropped, so the body below has no code member at all.
  const auto got = call(R"({"op":"guild.create","name":"Home","code":"   "})");
  ASSERT_TRUE(got.has_value()) << text(got);
  const auto view = json::from_json<view::GuildView>(json::to_json(*got));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->host, origin());
  EXPECT_EQ(instance().traffic().last("/guild/v1/guilds")->body, R"({"name":"Home"})");
  EXPECT_TRUE(find_host_conn(*core_, origin()));
}

// A creation that fails takes back the host entry it made; an entry that
// was there before stays, with its task.
TEST_F(GuildOps, AFailedCreateUndoesTheHostItEntered) {
  host().require_create_code(kJoined, "CODE-1");
  const std::string joined = host().origin(kJoined);
  struct Case {
    const char* name;
    std::string code;  // JSON member, or empty
    net::ApiErrorCode server;
  };
  // An empty `code` adds no member to the request and draws GuildCodeRequired; a wrong one draws
  // GuildCodeInvalid. Both refusals come from the host, after the connection was made.
  const Case cases[] = {
      {"no code", "", net::ApiErrorCode::GuildCodeRequired},
      {"another code", R"(,"code":"CODE-2")", net::ApiErrorCode::GuildCodeInvalid},
  };
  // Both rounds use the same host. The second is a first contact again only because the first took
  // its entry back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is new in each round, so the count of one record below covers this round alone.
    base::log::ScopedCapture logs(base::log::Level::info);
    const auto got = call(R"({"op":"guild.create","name":"G","host":")" + joined + "\"" + c.code + "}");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), (CoreError{CoreErrorCode::Server, c.server, std::nullopt}));
    // The host was ready (its session stored) before the host refused.
    EXPECT_FALSE(find_host_conn(*core_, joined)) << "the entry stays";
    EXPECT_EQ(stored_session(joined), "") << "the stored session stays";
    // The host notices the closed gateway in its own time, so this is polled, while the entry and
    // the session must be gone by the time the answer arrives.
    EXPECT_TRUE(eventually([&] { return host().gateway_count(kJoined) == 0; })) << "the gateway stays open";
    const auto states = connection_events(joined);
    ASSERT_FALSE(states.empty());
    // The host was connected in between, so only the last event is compared.
    EXPECT_EQ(states.back().state, view::HostConnState::Closed);
    std::size_t told = 0;
    for (const auto& r : logs->records())
      if (r.message == "guild create failed: host state removed" && r.field("host") == joined) ++told;
    EXPECT_EQ(told, 1u);
  }

  // Known before: the failure leaves the entry and its connection alone.
  auto h = ready_entry(kJoined);
  // No code is sent, so the host refuses this creation as well; the entry was there before, so
  // `made` is false and no undo runs.
  const auto got = call(R"({"op":"guild.create","name":"G","host":")" + joined + "\"}");
  ASSERT_FALSE(got.has_value());
  // Compares pointers: an entry removed and made anew under the same origin would fail here.
  EXPECT_EQ(find_host_conn(*core_, joined), h);
  EXPECT_TRUE(task_running(*h));
  EXPECT_NE(stored_session(joined), "");
}

// A host that never becomes ready: the stored error after 15 s (of the
// core's clock), and the entry taken back.
TEST_F(GuildOps, ACreateOnAnUntrustedHostFailsWithItsErrorAndLeavesNothing) {
  // The pin planted for this host makes the contact end in PinMismatch, so the host never becomes
  // ready.
  core_->pins.insert(std::string(kOther), "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
  const std::string other = host().origin(kOther);
  // Sent without waiting, because the creation sleeps on the core's clock and only this test moves
  // that clock.
  auto pending = call_async(R"({"op":"guild.create","name":"G","host":")" + other + "\"}");
  // The error must be in the state before time moves on, as it is what the creation reports when
  // its wait runs out.
  ASSERT_TRUE(eventually([&] {
    auto h = find_host_conn(*core_, other);
    return h && h->state.read([](const GuildState& s) { return s.error.has_value(); });
  }));
  // Advancing before the creation sleeps would be lost on it: a sleep begun afterwards would need
  // another 15 s.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(15s);
  const auto got = pending.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, CoreErrorCode::PinMismatch) << to_string(got.error());
  EXPECT_FALSE(find_host_conn(*core_, other));
  EXPECT_EQ(connection_events(other).back().state, view::HostConnState::Closed);
  // The creation gave up in its wait for readiness, so the host was never asked to create
  // anything.
  EXPECT_EQ(instance().traffic().count("/guild/v1/guilds"), 0u);
}

TEST_F(GuildOps, CreateRefusesAnAddressThatIsNoOrigin) {
  // The first three are an address without TLS, one with a user part and one without a scheme;
  // each must be refused as an origin.
  for (const char* h : {"http://g1.localhost", "https://user@g1.localhost", "g1.localhost", ""}) {
    SCOPED_TRACE(h);
    const auto got = call(R"({"op":"guild.create","name":"G","host":")" + std::string(h) + "\"}");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), CoreError::bad_request("origin"));
  }
  // The address is parsed before host_entry is called, so a refused one leaves no entry behind.
  EXPECT_TRUE(core_->hosts->empty());
}

TEST_F(GuildOps, MembersUpToTwoMebibytes) {
  // The limit is 2 * 1024 * 1024 = 2097152 bytes, the number in the error text below.
  constexpr std::size_t kLimit = 2 * 1024 * 1024;
  const std::string at = host().create_guild(kJoined, "at the limit");
  const std::string over = host().create_guild(kJoined, "one byte over");
  ready_entry(kJoined);
  // One list is filled to exactly the limit and the other one byte past it, so the pair pins the
  // comparison: the limit itself is still accepted.
  host().fill_members(kJoined, at, kLimit);
  host().fill_members(kJoined, over, kLimit + 1);
  const std::string ref = R"({"op":"guild.members","guild":{"host":")" + host().origin(kJoined) + R"(","guild_id":")";

  auto got = call(ref + at + "\"}}");
  ASSERT_TRUE(got.has_value()) << text(got).substr(0, 200);
  ASSERT_TRUE(got->is_array());
  // Compared with the host's own list, so a shortened answer would be noticed.
  EXPECT_EQ(got->as_array().size(), host().guild(kJoined, at)->members.size());
  EXPECT_EQ(got->as_array()[0].find("user_id")->as_string(), host().user_id(kJoined, "alice"));

  got = call(ref + over + "\"}}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, CoreErrorCode::Network);
  EXPECT_EQ(got.error().detail, "response larger than 2097152 bytes");
}

TEST_F(GuildOps, MembersRefusesWhatItCannotAsk) {
  const std::string g = host().create_guild(kJoined, "small");
  ready_entry(kJoined);
  const std::string joined = host().origin(kJoined);
  // Ids are case-sensitive: the same id in lower case must be refused.
  std::string lower = g;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string host, id;
    CoreError error;
  };
  // The first three cases spoil the id: wrong case, one character short, and a path climb that
  // keeps the full length, so length alone cannot catch it. The last two have a good id and spoil
  // the host: one that is not in the table and one that is no origin.
  const Case cases[] = {
      {joined, lower, CoreError::bad_request("id")},
      {joined, g.substr(1), CoreError::bad_request("id")},
      {joined, "../" + g.substr(3), CoreError::bad_request("id")},
      {host().origin(kOther), g, CoreError::make(CoreErrorCode::HostUnknown)},
      {"http://g1.localhost", g, CoreError::bad_request("origin")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto got = call(R"({"op":"guild.members","guild":{"host":")" + c.host + R"(","guild_id":")" + c.id + "\"}}");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
  // No request for members may have left the core: each case is refused locally.
  for (const auto& seen : instance().traffic().log()) EXPECT_EQ(seen.path.find("/members"), std::string::npos);
}

TEST_F(GuildOps, LimitsOfAHostInTheTableOnly) {
  // Four different numbers, so that two limits swapped in parsing would show.
  host().set_limits(kJoined, {100, 4, 2000, 9});
  ready_entry(kJoined);
  auto got = call(R"({"op":"host.limits","host":")" + host().origin(kJoined) + "\"}");
  ASSERT_TRUE(got.has_value()) << text(got);
  EXPECT_EQ(json::from_json<wire::Limits>(json::to_json(*got)), (wire::Limits{100, 4, 2000, 9}));

  // The second host exists in the rig but has no entry in the table; asking for limits must not
  // connect it.
  got = call(R"({"op":"host.limits","host":")" + host().origin(kOther) + "\"}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), CoreError::make(CoreErrorCode::HostUnknown));
}

TEST_F(GuildOps, RetryNowCutsTheWaitOfARunningTask) {
  instance::GatewayFaults f;
  f.too_old = true;  // the longest wait of the back-off
  host().set_faults(kJoined, f);
  // The entry is made by hand and its task started only after the log capture is in place, so the
  // first reconnect record cannot be missed.
  auto h = host_entry(*core_, host().origin(kJoined), pin())->first;
  auto logs = base::log::Capture::install(base::log::Level::info);
  ensure_task(h, core_, rt_.executor());
  // The first record shows that the task has failed once and reached its back-off, which is the
  // wait the command has to cut.
  ASSERT_TRUE(eventually([&] { return logs->with_message("guild host reconnect scheduled").size() == 1; }));

  const auto got = call(R"({"op":"host.retry_now","host":")" + host().origin(kJoined) + "\"}");
  ASSERT_TRUE(got.has_value()) << text(got);
  EXPECT_TRUE(got->is_null());
  // This test never advances the clock, so a second record means that the command, not elapsed
  // time, led to the new attempt.
  ASSERT_TRUE(eventually([&] { return logs->with_message("guild host reconnect scheduled").size() == 2; }));
  EXPECT_EQ(logs->with_message("guild host retry now").size(), 1u);
  // One identify for each attempt: the first, and the one after the retry.
  EXPECT_EQ(host().received_count(kJoined, "identify"), 2u);
}

TEST_F(GuildOps, RetryNowStartsAStoppedTaskOnlyWhileTheModuleIsStarted) {
  const std::string joined = host().origin(kJoined);
  auto h = ready_entry(kJoined);
  run(conn::stop_task(3s, h));
  // Marks the stopped host as refused, so that the restart below can be seen to clear the mark.
  state_mark_join_refused(*h);
  ASSERT_FALSE(task_running(*h));

  core_->guilds_started.store(false);
  // The call succeeds with the module stopped, but it must not start a task.
  ASSERT_TRUE(call(R"({"op":"host.retry_now","host":")" + joined + "\"}").has_value());
  EXPECT_FALSE(task_running(*h));

  core_->guilds_started.store(true);
  ASSERT_TRUE(call(R"({"op":"host.retry_now","host":")" + joined + "\"}").has_value());
  EXPECT_TRUE(task_running(*h));
  EXPECT_FALSE(h->state.read([](const GuildState& s) { return s.join_refused; }));
  // The first ready came from ready_entry, so a count above 1 proves that the restarted task
  // connected again.
  EXPECT_TRUE(eventually([&] { return h->state.read([](const GuildState& s) { return s.ready_count > 1; }); }));
}

TEST_F(GuildOps, RetryNowOnAHostItDoesNotKnow) {
  struct Case {
    std::string host;
    std::optional<CoreError> error;
  };
  // The first two addresses parse to origins that are not in the table and answer null; the second
  // also shows that upper case and a path are accepted. The last two fail in parsing.
  const Case cases[] = {
      {host().origin(kJoined), std::nullopt},
      {"HTTPS://G1.localhost:1/x", std::nullopt},
      {"http://g1.localhost", CoreError::bad_request("origin")},
      {"not an address", CoreError::bad_request("origin")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto got = call(R"({"op":"host.retry_now","host":")" + c.host + "\"}");
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << text(got);
      EXPECT_TRUE(got->is_null());
    }
  }
  // A retry only looks hosts up, so none of the four calls may have entered one.
  EXPECT_TRUE(core_->hosts->empty());
}

}  // namespace
}  // namespace brindle_case_core_guild_ops_test
