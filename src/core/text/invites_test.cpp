// invite.preview and invite.accept through the dispatcher against the test
// instance over pinned TLS: the link forms, the account gate, the first-contact
// pin decision and what it leaves in the pin table; the REST accept on a
// connected host and the first join of a new host through its gateway, with
// the undo of a failed join.
#include "core/text/invites.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/log.hpp"
#include "core/api/dispatch.hpp"
#include "core/guild/access.hpp"
#include "core/guild/instance_rig.hpp"
#include "core/guild/known_hosts.hpp"
#include "core/guild/ops.hpp"
#include "core/guild/session.hpp"
#include "core/guild/stored.hpp"
#include "core/profile/store.hpp"

namespace brindle_case_core_text_invites_test {
namespace {

using namespace core;
using namespace core::guild;
namespace rig = core::guild::testing;
using namespace std::chrono_literals;

constexpr std::string_view kJoined = rig::kHostA;  // connected, with a guild session
constexpr std::string_view kNew = rig::kHostB;     // served, never contacted
constexpr std::string_view kHome = rig::kHostC;    // the build's home instance
// Stands for a pin that a link can carry and that is not the test instance's own. The `Other` and
// `HomeOtherPin` rows rely on that difference.
const std::string kOtherPin = std::string(42, 'B') + "Q";
const std::string kRegCode = "0123456789ABCDEFGHJKMNPQRS";

// Rule and fault values with one part changed.
template <class T, class F>
T with(F change) {
  // Starts from a default value, so a table row spells out just the fields it is about and can
  // still be written in place as an expression.
  T t{};
  change(t);
  return t;
}
// A fault that parks one matching request until `release_held`. As it applies once, a second
// request for the same path passes through, which the overlap test depends on.
instance::Fault held(std::string method, std::string path) {
  return with<instance::Fault>([&](instance::Fault& f) {
    f.method = std::move(method);
    f.path = std::move(path);
    f.times = 1;
    f.hold = true;
  });
}

// The order carries meaning: `enter` compares the values and moves forward only, so tables that
// use it must list their rows in this order.
enum class Profile { Fresh, BoundLoggedOut, Replaced, LoggedIn };
// What the client knows of a host before the call: no pin, the instance's pin, a different pin, or
// a remembered host without a pin.
enum class PinState { None, Equal, Other, WebPki };

// Shared setup for the invite tests: one guild with an invite on the host never contacted and one
// on the home instance, with alice in neither. `enter` and `set_pins` put the client into a given
// state, and `call` sends one request and records what was attempted and what arrived, for the
// assertions that follow it.
class Invites : public rig::GuildRig {
 protected:
  // Without this the instance would put users into guilds by itself, and a join could not be told
  // from a membership that was there before.
  void tweak(instance::InstanceConfig& c) override { c.guild->join_all = false; }
  void adjust(CoreConfig& c) override {
    // The home instance is served by the same test instance, so its port and pin are the right
    // ones for a home link that carries no pin.
    c.home = proto::home_spec::HomeSpec{std::string(kHome), instance().port(), pin(), "Home"};
  }

  void SetUp() override {
    GuildRig::SetUp();
    // A fatal failure in the base setup returns only from that function, so it is checked here
    // before the fixture's hosts are used.
    if (HasFatalFailure()) return;
    // Aaron's communities (a host's first user by handle owns what it
    // makes): alice is in none of them.
    for (const auto name : {kNew, kHome, kJoined}) host().user_id(name, "aaron");
    guild_ = host().create_guild(kNew, "Garden");
    code_ = host().create_invite(kNew, guild_);
    home_guild_ = host().create_guild(kHome, "Hearth");
    home_code_ = host().create_invite(kHome, home_guild_);
    // Both hosts start without a known pin, so what a test later finds in the table came from its
    // own setup or from the operation under test. The pin of the connected host is left alone.
    for (const auto name : {kNew, kHome}) core_->pins.remove(name);
  }

  // The profile moved on to `p`; states come in the order of the enum.
  void enter(Profile p) {
    if (p == profile_) return;
    ASSERT_GT(p, profile_) << "profile states go one way";
    // Binding happens on leaving `Fresh`, whatever the target is. A test that goes straight to
    // `LoggedIn` therefore gets its binding here and its session below.
    if (profile_ == Profile::Fresh) {
      auto store = run(account::restore_session(core_));
      ASSERT_TRUE(store.has_value());
      (*store)->set_binding(profile::Binding{instance().instance_id(), "acct", "alice@localhost", origin()});
    }
    if (p == Profile::Replaced) core_->profile_store()->set_replaced_flag(true);
    if (p == Profile::LoggedIn) {
      // Undoes the flag of the `Replaced` state, which would otherwise still block the profile
      // after logging in.
      core_->profile_store()->set_replaced_flag(false);
      hold_session();
    }
    profile_ = p;
  }

  // Clears both places that `resolve_invite` and `host_known_without_pin` consult, the pin table
  // and the known-hosts file, so that no row inherits the state of the one before.
  void set_pins(std::string_view name, PinState s) {
    std::filesystem::remove(tmp_.path() / "profile" / kKnownHostsFile);
    core_->pins.remove(name);
    switch (s) {
      case PinState::None: break;
      case PinState::Equal: core_->pins.insert(name, pin()); break;
      case PinState::Other: core_->pins.insert(name, kOtherPin); break;
      // A remembered host with an empty pin is what `host_known_without_pin` looks for in the
      // file. The pin table stays empty, as a host used through WebPKI has no pin.
      case PinState::WebPki: remember_known_host(core_->known_hosts_mu, tmp_.path() / "profile", origin_of(name), {});
    }
  }

  // The pin travels in the fragment. Without `link_pin` the link has the same form but leaves
  // trust to the pin table or to WebPKI.
  std::string full_link(std::string_view name, std::string_view code, std::optional<std::string> link_pin) {
    std::string l = origin_of(name) + "/i/" + std::string(code);
    if (link_pin) l += "#pin=" + *link_pin;
    return l;
  }
  // The short form is host, port and code, such as "g2.localhost:8443/CODE". It has neither a
  // scheme nor room for a pin.
  std::string short_link(std::string_view name, std::string_view code) {
    return std::string(name) + ":" + std::to_string(instance().port()) + "/" + std::string(code);
  }

  // One request as the pages send it; what the hosts were sent meanwhile.
  api::Answer call(std::string_view op, const std::string& text) {
    // The text goes through the JSON writer, so quotes or backslashes in a link are escaped and
    // the request stays well formed.
    const std::string request = R"({"op":")" + std::string(op) + R"(","text":)" + json::to_json(json::Value(text)) + "}";
    auto parsed = view::CoreRequest::from_text(request);
    EXPECT_TRUE(parsed.has_value()) << request;
    if (!parsed) return std::unexpected(CoreError::internal("bad test request"));
    // Reset and capture start right before the dispatch, so the recorded traffic and log records
    // belong to this call alone and not to the test's setup.
    instance().traffic().reset();
    base::log::ScopedCapture cap;
    auto answer = spawn(api::dispatch(core_, std::move(*parsed))).get();
    sent_.clear();
    for (const auto& seen : instance().traffic().log()) {
      // Keeps the guild API requests in the order they arrived. The gateway's own path is left
      // out, since its connection is checked through the received frames.
      if (seen.path.starts_with("/guild/v1/") && seen.path != "/guild/v1/gateway") {
        sent_.push_back(seen.method + " " + seen.path);
      }
    }
    dialled_.clear();
    // The log shows attempts made by the client, even those that end in the TLS handshake before
    // the host sees a request. Comparing `dialled_` with `sent_` thus separates "tried and refused
    // the certificate" from "never tried".
    for (const auto& rec : cap->with_message("outbound https")) {
      const auto purpose = rec.field("purpose");
      if (purpose.starts_with("invite") || purpose == "guild-get") dialled_.push_back(purpose);
    }
    records_ = cap->records();
    return answer;
  }
  std::size_t records(std::string_view message) const {
    return std::count_if(records_.begin(), records_.end(), [&](const auto& r) { return r.message == message; });
  }

  static std::string text(const api::Answer& a) { return a ? json::to_json(*a) : "error " + to_string(a.error()); }
  // Walks the keys one by one and throws on an absent one, with the whole answer in the message,
  // so a wrong reply fails the test instead of dereferencing null.
  static const json::Value& at(const json::Value& v, std::initializer_list<std::string_view> path) {
    const json::Value* p = &v;
    for (const auto key : path) {
      p = p->find(key);
      if (!p) throw std::runtime_error("no member " + std::string(key) + " in " + json::to_json(v));
    }
    return *p;
  }

  std::string guild_, code_, home_guild_, home_code_;
  Profile profile_ = Profile::Fresh;
  std::vector<std::string> sent_, dialled_;
  std::vector<base::log::Record> records_;
};

// Which host a link names, in which form, with which pin.
enum class Link { Full, FullNoPin, Short, SignupInvite, SignupOnly, Home, HomeOtherPin, NoLink };

// Crosses the link forms with the profile and pin states. Each row gives the expected error or a
// preview, and how far the request got: not attempted, attempted but stopped before the host
// received it, or answered.
TEST_F(Invites, LinkProfileAndPinState) {
  struct Row {
    const char* name;
    Profile profile;
    PinState pins;
    Link link;
    std::optional<CoreErrorCode> code;  // none: previewed
    std::optional<std::string> detail;  // compared when given
    bool dialled;                       // the preview was attempted
    bool received;                      // ... and the host answered it
  };
  const std::string differs = "the link's pin differs from the known one";
  const std::string webpki = "this host is already used without a pin (WebPKI): the link's pin is refused";
  const std::string needs_full = "the short form needs a WebPKI host";
  const std::string account = "an account is needed first (registration code from the host)";
  const std::string no_invite = "a sign-up link without an invite joins no server";
  using C = CoreErrorCode;
  // Rows are sorted by profile state because `enter` cannot go back. Within one state they are
  // independent, as `set_pins` resets what is known of the host each time.
  const Row rows[] = {
      // The gate, before anything is sent.
      {"no link, no account", Profile::Fresh, PinState::None, Link::NoLink, C::LinkInvalid, "not a vellum link", false, false},
      {"sign-up without invite, no account", Profile::Fresh, PinState::None, Link::SignupOnly, C::NeedsSignup, no_invite, false, false},
      {"fresh profile", Profile::Fresh, PinState::None, Link::Full, C::NeedsSignup, account, false, false},
      {"fresh profile, short form", Profile::Fresh, PinState::Equal, Link::Short, C::NeedsSignup, account, false, false},
      {"fresh profile, home instance", Profile::Fresh, PinState::None, Link::Home, C::NeedsSignup, account, false, false},
      {"fresh profile, home link with another pin", Profile::Fresh, PinState::None, Link::HomeOtherPin, C::PinMismatch,
       "a link for the home instance with a pin that is not the home pin", false, false},
      {"bound, logged out", Profile::BoundLoggedOut, PinState::None, Link::Full, C::NotLoggedIn, std::nullopt, false, false},
      {"bound, logged out, sign-up link", Profile::BoundLoggedOut, PinState::None, Link::SignupInvite, C::NotLoggedIn, std::nullopt, false, false},
      {"replaced", Profile::Replaced, PinState::None, Link::Full, C::ProfileReplaced, std::nullopt, false, false},
      // Logged in: the pin decision, then the preview.
      {"pinned link, new host", Profile::LoggedIn, PinState::None, Link::Full, {}, {}, true, true},
      {"pinned link, the same pin known", Profile::LoggedIn, PinState::Equal, Link::Full, {}, {}, true, true},
      {"pinned link, another pin known", Profile::LoggedIn, PinState::Other, Link::Full, C::PinMismatch, differs, false, false},
      {"pinned link, host used through WebPKI", Profile::LoggedIn, PinState::WebPki, Link::Full, C::PinMismatch, webpki, false, false},
      {"no pin, new self-signed host", Profile::LoggedIn, PinState::None, Link::FullNoPin, C::TlsUntrusted, {}, true, false},
      {"no pin, the pin known", Profile::LoggedIn, PinState::Equal, Link::FullNoPin, {}, {}, true, true},
      {"no pin, another pin known", Profile::LoggedIn, PinState::Other, Link::FullNoPin, C::PinMismatch, {}, true, false},
      {"short form, new self-signed host", Profile::LoggedIn, PinState::None, Link::Short, C::NeedsFullLink, needs_full, true, false},
      {"short form, the pin known", Profile::LoggedIn, PinState::Equal, Link::Short, {}, {}, true, true},
      {"short form, another pin known", Profile::LoggedIn, PinState::Other, Link::Short, C::PinMismatch, {}, true, false},
      {"short form, host used through WebPKI", Profile::LoggedIn, PinState::WebPki, Link::Short, C::NeedsFullLink, needs_full, true, false},
      {"sign-up link with invite and pin", Profile::LoggedIn, PinState::None, Link::SignupInvite, {}, {}, true, true},
      {"sign-up link without invite", Profile::LoggedIn, PinState::None, Link::SignupOnly, C::NeedsSignup, no_invite, false, false},
      {"home instance, under the home pin", Profile::LoggedIn, PinState::None, Link::Home, {}, {}, true, true},
      {"home instance, the pin known", Profile::LoggedIn, PinState::Equal, Link::Home, {}, {}, true, true},
      {"home instance, another pin known", Profile::LoggedIn, PinState::Other, Link::Home, C::PinMismatch, {}, true, false},
      {"home link with another pin", Profile::LoggedIn, PinState::None, Link::HomeOtherPin, C::PinMismatch,
       "a link for the home instance with a pin that is not the home pin", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    enter(row.profile);
    if (HasFatalFailure()) return;
    const bool home = row.link == Link::Home || row.link == Link::HomeOtherPin;
    const std::string_view name = home ? kHome : kNew;
    const std::string& code = home ? home_code_ : code_;
    set_pins(name, row.pins);
    // Taken after `set_pins` and compared after each call, so it holds the state the row asked for
    // and not that of the row before.
    const auto pins_before = core_->pins.get(name);
    std::string link;
    switch (row.link) {
      case Link::Full: link = full_link(kNew, code, pin()); break;
      case Link::FullNoPin: link = full_link(kNew, code, std::nullopt); break;
      case Link::Short: link = short_link(kNew, code); break;
      case Link::SignupInvite:
        link = origin_of(kNew) + "/signup#code=" + kRegCode + "&invite=" + code + "&pin=" + pin();
        break;
      case Link::SignupOnly: link = origin_of(kNew) + "/signup#code=" + kRegCode; break;
      case Link::Home: link = full_link(kHome, code, std::nullopt); break;
      case Link::HomeOtherPin: link = full_link(kHome, code, kOtherPin); break;
      case Link::NoLink: link = "not a link at all"; break;
    }
    // A refusal before the preview holds for an accept as well.
    const bool gated = !row.dialled;
    // Both operations share the link check, the account gate and the pin decision, so a row that
    // stops there must give the same error for each. Rows that get further are previewed only,
    // since an accept would join the host and change the state for the next row.
    for (const auto op : gated ? std::vector<std::string_view>{"invite.preview", "invite.accept"}
                               : std::vector<std::string_view>{"invite.preview"}) {
      SCOPED_TRACE(op);
      const auto got = call(op, link);
      if (row.code) {
        ASSERT_FALSE(got.has_value()) << text(got);
        EXPECT_EQ(got.error().code, *row.code) << to_string(got.error());
        if (row.detail) {
          EXPECT_EQ(got.error().detail, row.detail);
        }
      } else {
        ASSERT_TRUE(got.has_value()) << text(got);
        EXPECT_EQ(at(*got, {"preview", "guild_id"}).as_string(), home ? home_guild_ : guild_);
        EXPECT_EQ(at(*got, {"preview", "code"}).as_string(), code);
        EXPECT_EQ(at(*got, {"host", "origin"}).as_string(), origin_of(name));
        // The reply shows the pin the host is reached with: the link's, or the home pin filled in.
        // (The home pin only when the table knew no pin for the host.)
        const bool pinned_link = row.link == Link::Full || row.link == Link::SignupInvite ||
                                 (row.link == Link::Home && row.pins == PinState::None);
        // A home link shows the home pin only if the table had none. When the pin is already
        // known, `resolve_invite` skips the home rule, nothing is filled in and the reply says
        // null, although the connection is still checked against the table's pin.
        EXPECT_EQ(json::to_json(at(*got, {"host", "pin"})), pinned_link ? json::to_json(json::Value(pin())) : "null");
        EXPECT_FALSE(at(*got, {"already_member"}).as_bool());
      }
      // For "no pin, new self-signed host" this expects one "invite preview" here and an empty
      // `sent_` on the next line: the client dialled, but the certificate stopped it before a
      // request was delivered.
      EXPECT_EQ(dialled_, row.dialled ? std::vector<std::string>{"invite preview"} : std::vector<std::string>{});
      EXPECT_EQ(sent_, row.received ? std::vector<std::string>{"GET /guild/v1/invites/" + code} : std::vector<std::string>{});
      // Holds for refusals as well: an `Other` pin must still be there after a mismatch, and the
      // trial pin of a new host must be gone after a preview that worked.
      EXPECT_EQ(core_->pins.get(name), pins_before) << "a preview never keeps a pin";
    }
  }
}

// The host's own description of the invite, as the preview passes it on.
TEST_F(Invites, PreviewOriginCodesAndMembership) {
  enter(Profile::LoggedIn);
  const std::string dialled = origin_of(kNew);
  const std::string port = std::to_string(instance().port());
  struct Row {
    const char* name;
    std::optional<std::string> named;  // what the host's preview names (none: its own origin)
    std::string shown;
    bool warned;
  };
  // The host is free to name whatever it likes. The rows change one part at a time, the host,
  // port, scheme or whole form, and expect the dialled origin with a warning. The last row differs
  // in spelling alone and must pass unchanged without one.
  const Row rows[] = {
      {"its own origin", std::nullopt, dialled, false},
      {"another host", "https://elsewhere.localhost", dialled, true},
      {"another port", "https://g2.localhost:1", dialled, true},
      {"not an origin", "g2.localhost", dialled, true},
      {"plain http", "http://g2.localhost:" + port, dialled, true},
      // The same origin spelt otherwise: the host's own text stays.
      {"upper case and a path", "HTTPS://G2.LocalHost:" + port + "/x", "HTTPS://G2.LocalHost:" + port + "/x", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host().set_preview_origin(kNew, row.named);
    const auto got = call("invite.preview", full_link(kNew, code_, pin()));
    ASSERT_TRUE(got.has_value()) << text(got);
    EXPECT_EQ(at(*got, {"preview", "origin"}).as_string(), row.shown);
    // The link's own host does not follow what the preview claims, so the user sees where the
    // request really went.
    EXPECT_EQ(at(*got, {"host", "origin"}).as_string(), dialled);
    EXPECT_EQ(records("the host's preview names another origin: the dialled one is shown"), row.warned ? 1u : 0u);
    EXPECT_EQ(records("invite previewed"), 1u);
  }
  // The setting outlasts a request, so it is cleared before the later parts of the test preview
  // this host again.
  host().set_preview_origin(kNew, std::nullopt);

  // The code as people type it goes normalised into the path.
  const std::string typed = [&] {
    // Lower case with a dash after the fifth character: "ABCDEFGHJK" would be typed as
    // "abcde-fghjk". The request below must still carry the plain upper-case code.
    std::string t = code_;
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t.substr(0, 5) + "-" + t.substr(5);
  }();
  ASSERT_TRUE(call("invite.preview", full_link(kNew, typed, pin())).has_value());
  EXPECT_EQ(sent_, std::vector<std::string>{"GET /guild/v1/invites/" + code_});
  // Nine characters, eleven characters, and ten ending in U. They are refused while the link is
  // read, which the empty `sent_` confirms.
  for (const auto* bad : {"ABCDEFGHJ", "ABCDEFGHJKM", "ABCDEFGHJU"}) {
    SCOPED_TRACE(bad);
    const auto refused = call("invite.preview", full_link(kNew, bad, pin()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, CoreErrorCode::LinkInvalid);
    EXPECT_TRUE(sent_.empty());
  }

  // A guild of the guild list is told apart by host and id.
  const std::string ours = host().create_guild(kJoined, "Ours");
  // Added before the host is started, so that the connection's first ready already lists this
  // guild as one of alice's.
  host().add_member(kJoined, ours, host().user_id(kJoined, "alice"));
  const std::string ours_code = host().create_invite(kJoined, ours);
  const std::string other = host().create_guild(kJoined, "Theirs");
  const std::string other_code = host().create_invite(kJoined, other);
  ASSERT_TRUE(ready(started(kJoined)));
  // The three cases are a guild alice is in, another guild of the same connected host, and a guild
  // of a host that was never contacted. Only the first may be marked as joined, so being connected
  // to the host is not enough.
  for (const auto& [c, member] : {std::pair{ours_code, true}, std::pair{other_code, false}, std::pair{code_, false}}) {
    const std::string_view name = c == code_ ? kNew : kJoined;
    const auto got = call("invite.preview", full_link(name, c, pin()));
    ASSERT_TRUE(got.has_value()) << text(got);
    EXPECT_EQ(at(*got, {"already_member"}).as_bool(), member) << c;
  }
  // The last preview used a pinned link to a new host, and its trial pin must be gone again.
  EXPECT_EQ(core_->pins.get(kNew), std::nullopt);
}

// An invite's own state, as the host answers its preview and its accept.
TEST_F(Invites, RefusedInvites) {
  enter(Profile::LoggedIn);
  const std::string alice = host().user_id(kJoined, "alice");
  const std::string g = host().create_guild(kJoined, "Closed");
  // The host is connected first, so the accepts below go over REST and the refusal is the host's
  // own answer to the POST rather than a failed gateway join.
  ASSERT_TRUE(ready(started(kJoined)));
  struct Row {
    const char* name;
    instance::GInvite terms;
    bool ban = false;
    std::string server;
    bool previews = true;  // a preview does not know the user
  };
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // The ban comes last because it is not lifted between rows and concerns the guild they all use.
  // The other rows change nothing but the terms of their own invite.
  const Row rows[] = {
      {"expired", with<instance::GInvite>([&](auto& i) { i.expires_at = now - 10; }), false, "invite_expired", false},
      {"used up", with<instance::GInvite>([](auto& i) { i.max_uses = 2, i.uses = 2; }), false, "invite_exhausted", false},
      {"revoked", with<instance::GInvite>([](auto& i) { i.revoked = true; }), false, "invite_revoked", false},
      {"banned", {}, true, "banned", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.ban) host().ban(kJoined, g, alice);
    const std::string c = host().create_invite(kJoined, g, row.terms);
    const auto preview = call("invite.preview", full_link(kJoined, c, pin()));
    // The preview is sent without a session, so the host can judge the invite but not the user. A
    // ban therefore shows up only at the accept.
    if (row.previews) {
      EXPECT_TRUE(preview.has_value()) << text(preview);
    } else {
      ASSERT_FALSE(preview.has_value());
      EXPECT_EQ(preview.error().code, CoreErrorCode::Server);
      EXPECT_EQ(preview.error().server, net::api_error_code_from(row.server));
    }
    const auto accepted = call("invite.accept", full_link(kJoined, c, pin()));
    ASSERT_FALSE(accepted.has_value()) << text(accepted);
    EXPECT_EQ(accepted.error().code, CoreErrorCode::Server);
    EXPECT_EQ(accepted.error().server, net::api_error_code_from(row.server));
    // The POST stands alone: after a refusal there is no fetch of the guild and no second attempt
    // by another path.
    EXPECT_EQ(sent_, std::vector<std::string>{"POST /guild/v1/invites/" + c + "/accept"});
    // A refused accept must not use up the invite: the "used up" row stays at 2 and the others
    // keep the count they were created with.
    EXPECT_EQ(host().invite(kJoined, c)->uses, row.terms.uses);
  }
}

// The accept on a connected host: one POST, one GET, one guild.create, and
// nothing remembered anew.
TEST_F(Invites, AcceptOnAConnectedHost) {
  enter(Profile::LoggedIn);
  const std::string alice = host().user_id(kJoined, "alice");
  const std::string g = host().create_guild(kJoined, "Club");
  const std::string c = host().create_invite(kJoined, g);
  auto h = started(kJoined);
  ASSERT_TRUE(ready(h));
  // Written beforehand so that the file has content to compare. If the accept remembered the host
  // again in another form, the comparison at the end would show it.
  remember_known_host(core_->known_hosts_mu, tmp_.path() / "profile", origin_of(kJoined), pin());
  const auto hosts_file = [&] {
    std::ifstream f(tmp_.path() / "profile" / kKnownHostsFile);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string before = hosts_file();
  (void)seen<events::GuildEvent>();

  const auto got = call("invite.accept", full_link(kJoined, c, pin()));
  ASSERT_TRUE(got.has_value()) << text(got);
  // The order matters: the guild is fetched after the host has accepted, since the user is not a
  // member before that.
  EXPECT_EQ(sent_, (std::vector<std::string>{"POST /guild/v1/invites/" + c + "/accept", "GET /guild/v1/guilds/" + g}));
  EXPECT_EQ(dialled_, (std::vector<std::string>{"invite accept", "guild-get"}));
  const auto post = instance().traffic().log().front();
  EXPECT_EQ(post.body, "{}");
  const auto auth = std::find_if(post.headers.begin(), post.headers.end(),
                                  [](const auto& hd) { return hd.name == "Authorization"; });
  ASSERT_NE(auth, post.headers.end());
  // The accept must carry the guild session of this host, taken from its live state. An anonymous
  // request, as the preview makes, would not tell the host who is joining.
  EXPECT_EQ(auth->value, "Bearer " + std::string(h->state.read([](const GuildState& s) { return s.guild_session; })->view()));
  EXPECT_EQ(at(*got, {"host"}).as_string(), origin_of(kJoined));
  EXPECT_EQ(at(*got, {"my_user_id"}).as_string(), alice);
  EXPECT_EQ(at(*got, {"full", "guild", "id"}).as_string(), g);
  EXPECT_TRUE(at(*got, {"host_pinned"}).as_bool());
  EXPECT_EQ(got->find("stale"), nullptr);
  EXPECT_EQ(records("invite accepted"), 1u);
  // Events are filtered by host and type, as the connection may publish others. The earlier `seen`
  // call dropped those from before the accept.
  std::size_t creates = 0;
  for (const auto& e : seen<events::GuildEvent>()) {
    const auto* t = e.event.find("t");
    if (e.host == origin_of(kJoined) && t && t->as_string() == "guild.create") ++creates;
  }
  EXPECT_EQ(creates, 1u) << "published by the accept, before its answer";
  EXPECT_EQ(hosts_file(), before);
}

// The fallback when the guild cannot be fetched after the host accepted:
// the accept's own guild, and the user's id from wherever it can be had.
TEST_F(Invites, AcceptedButNotFetched) {
  // Covers the path of `accept_through_host` where the fetch fails after a good accept. The
  // operation still succeeds in each row, and only the source of `my_user_id` differs.
  enter(Profile::LoggedIn);
  const std::string alice = host().user_id(kJoined, "alice");
  auto h = started(kJoined);
  ASSERT_TRUE(ready(h));
  struct Row {
    const char* name;
    std::string handle;  // the session's
    bool listed;         // alice has another guild of the host in the guild list
    bool found;          // the id is found
  };
  // The listed row has to be last: its guild stays in the guild list, and from then on the id
  // would be found there. The first three rows need the list to be empty of this host to reach the
  // comparison of handles.
  const Row rows[] = {
      {"the handle as the host knows it", "alice@localhost", false, true},
      {"a bare handle, completed with the instance's host (no port)", "alice", false, true},
      {"nobody of that handle", "carol@localhost", false, false},
      {"from the guild list first", "carol@localhost", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.listed) {
      const std::string first = host().create_guild(kJoined, "Listed");
      host().add_member(kJoined, first, alice);  // fetched into the host's state by its member event
      // Waits for the member event to arrive. Without it the accept could run before the guild is
      // in the client's state, and the lookup would fall through to the handle, which matches
      // nobody in this row.
      ASSERT_TRUE(rig::eventually([&] { return h->state.read([](const GuildState& s) { return !s.guilds.empty(); }); }));
    }
    {
      // Operations run on other threads and read the session too, so the handle is changed under
      // its mutex.
      std::unique_lock lock(core_->session_mu);
      core_->session->view.handle = row.handle;
    }
    // Not announced: the gateway would put it into the host's guilds.
    const std::string g = host().create_guild(kJoined, row.name, false);
    const std::string c = host().create_invite(kJoined, g);
    // Bound to the path of this one guild, so the accept's POST still works and just the fetch
    // after it fails.
    instance().traffic().add_fault(instance::Fault::error("/guild/v1/guilds/" + g, 500, "internal"));
    const auto got = call("invite.accept", full_link(kJoined, c, pin()));
    ASSERT_TRUE(got.has_value()) << text(got);
    EXPECT_EQ(at(*got, {"full", "guild", "id"}).as_string(), g);
    EXPECT_EQ(at(*got, {"host"}).as_string(), origin_of(kJoined));
    EXPECT_TRUE(at(*got, {"host_pinned"}).as_bool());
    // For "nobody of that handle" the id is empty and the answer is still a success. The bare
    // "alice" is completed to "alice@localhost", which matches the member's handle.
    EXPECT_EQ(at(*got, {"my_user_id"}).as_string(), row.found ? alice : "");
    EXPECT_EQ(got->find("stale"), nullptr);
    EXPECT_EQ(records("invite accepted"), 1u);
  }
}

// The first contact with a host through its gateway.
TEST_F(Invites, JoinANewHost) {
  // Follows a first join from the pinned link to the connected host, and checks what must remain:
  // the remembered host, the pin and the connection entry. A second invite then shows that the
  // host now counts as known.
  enter(Profile::LoggedIn);
  const auto got = call("invite.accept", full_link(kNew, code_, pin()));
  ASSERT_TRUE(got.has_value()) << text(got);
  EXPECT_EQ(at(*got, {"host"}).as_string(), origin_of(kNew));
  EXPECT_TRUE(at(*got, {"host_pinned"}).as_bool());
  EXPECT_EQ(at(*got, {"my_user_id"}).as_string(), host().user_id(kNew, "alice"));
  EXPECT_EQ(at(*got, {"full", "guild", "id"}).as_string(), guild_);
  // The preview over REST, no accept: the identify carried the code.
  EXPECT_EQ(sent_, std::vector<std::string>{"GET /guild/v1/invites/" + code_});
  const auto frames = host().received(kNew);
  // Exactly one identify: a repeated one could hide that the first did not carry the code.
  ASSERT_EQ(host().received_count(kNew, "identify"), 1u);
  const auto identify = std::find_if(frames.begin(), frames.end(),
                                     [](const std::string& f) { return f.find("\"identify\"") != std::string::npos; });
  EXPECT_NE(identify->find("\"invite_code\":\"" + code_ + "\""), std::string::npos) << *identify;
  // The invite was used once although no accept was posted, so the host did take the code from the
  // identify.
  EXPECT_EQ(host().invite(kNew, code_)->uses, 1u);
  // Remembered with its pin, which stays.
  const auto known = read_known_hosts(tmp_.path() / "profile");
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].origin, origin_of(kNew));
  // The pin is checked in the file, the shared table and the host's entry. A host missing it in
  // the file would be remembered as one without a pin, and later pinned links to it would be
  // refused.
  EXPECT_EQ(known[0].pin, pin());
  EXPECT_EQ(core_->pins.get(kNew), pin());
  auto entry = find_host_conn(*core_, origin_of(kNew));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->pin, pin());
  // `join_through_gateway` clears the code itself only after a failure, so on success it must have
  // been consumed by the connection. A leftover would be offered again on the next identify.
  EXPECT_FALSE(has_pending_invite(*entry));
  EXPECT_EQ(records("invite accepted"), 1u);

  // Joined now: the next invite of that host goes over REST.
  const std::string more = host().create_guild(kNew, "More");
  const std::string more_code = host().create_invite(kNew, more);
  // This link has no pin. It reaches the self-signed host because the first accept left the pin in
  // the table.
  ASSERT_TRUE(call("invite.accept", full_link(kNew, more_code, std::nullopt)).has_value());
  EXPECT_EQ(sent_, (std::vector<std::string>{"POST /guild/v1/invites/" + more_code + "/accept",
                                             "GET /guild/v1/guilds/" + more}));
  // Still one, so the second accept used the existing connection and opened no other gateway
  // session.
  EXPECT_EQ(host().received_count(kNew, "identify"), 1u);
}

// A join that fails after the host's entry was made takes all of it back.
TEST_F(Invites, FailedJoinIsUndone) {
  // Lets the join fail at two points after the identify was sent, then checks each thing the
  // attempt made. The second row runs on the same host, which also shows that the first undo left
  // nothing in its way.
  enter(Profile::LoggedIn);
  const std::string origin = origin_of(kNew);
  const std::string profile_id = core_->profile_store()->id();
  struct Row {
    const char* name;
    instance::GatewayFaults faults;
    CoreErrorCode code;
    std::optional<std::string> detail;
    bool clock;  // the wait for the host's ready ends on the core's clock
  };
  // In the first row the host answers but leaves the guild out. In the second it stays silent, so
  // nothing but the deadline can end the wait.
  const Row rows[] = {
      {"the ready lacks the guild", with<instance::GatewayFaults>([](auto& f) { f.ignore_invite = true; }),
       CoreErrorCode::Internal, "the joined guild is missing from the host's ready", false},
      {"the host never answers the identify", with<instance::GatewayFaults>([](auto& f) { f.stall_answer = true; }),
       CoreErrorCode::Timeout, std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host().set_faults(kNew, row.faults);
    (void)seen<events::HostConnection>();
    log_.clear();
    // The host's counter runs on across rows, so the wait below compares with this value and not
    // with zero.
    const auto identified = host().received_count(kNew, "identify");
    base::log::ScopedCapture cap;
    // Dispatched without waiting, unlike `call`, because the clock has to be moved while the
    // accept is still in progress.
    auto pending = spawn(api::dispatch(core_, *view::CoreRequest::from_text(
        R"({"op":"invite.accept","text":")" + full_link(kNew, code_, pin()) + "\"}")));
    if (row.clock) {
      ASSERT_TRUE(rig::eventually([&] { return host().received_count(kNew, "identify") > identified; }));
      // The clock may be advanced only once the accept sleeps on it. Moving it earlier would start
      // the deadline from the later time, and the accept would then wait for an advance that does
      // not come.
      ASSERT_TRUE(clock_->wait_for_sleepers(1));
      clock_->advance(kHostReadyDeadline);
    }
    const auto got = pending.get();
    ASSERT_FALSE(got.has_value()) << text(got);
    EXPECT_EQ(got.error().code, row.code) << to_string(got.error());
    if (row.detail) {
      EXPECT_EQ(got.error().detail, row.detail);
    }
    EXPECT_EQ(find_host_conn(*core_, origin), nullptr) << "the entry made for the join is gone";
    EXPECT_FALSE(load_session(*store_, profile_id, origin).has_value()) << "and the session its gateway stored";
    // Polled, because the host notices the closed connection a little after the client has
    // answered.
    EXPECT_TRUE(rig::eventually([&] { return host().gateway_count(kNew) == 0; })) << "its task stopped";
    const auto states = seen<events::HostConnection>();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().host, origin);
    EXPECT_EQ(states.back().state, view::HostConnState::Closed);
    // The trial pin goes back with the dropped guard, a separate step from the undo of the host's
    // state.
    EXPECT_EQ(core_->pins.get(kNew), std::nullopt);
    EXPECT_TRUE(read_known_hosts(tmp_.path() / "profile").empty());
    const auto undone = cap->with_message("join through identify failed: host state removed");
    ASSERT_EQ(undone.size(), 1u);
    EXPECT_EQ(undone[0].field("host"), origin);
    EXPECT_EQ(undone[0].field("error"), to_string(got.error()));
  }
}

// An entry that was there before a failed contact stays, with its session;
// only its task is stopped.
TEST_F(Invites, UndoKeepsAnEntryItDidNotMake) {
  enter(Profile::LoggedIn);
  auto h = started(kJoined);
  ASSERT_TRUE(ready(h));
  const std::string profile_id = core_->profile_store()->id();
  ASSERT_TRUE(load_session(*store_, profile_id, h->origin).has_value());
  // Called directly with `made` as false, the value `join_through_gateway` passes on when the
  // host's entry existed before. A join cannot easily be steered into that case from outside.
  run(undo_first_contact(core_, h, false, "join through identify failed: host state removed",
                         CoreError::make(CoreErrorCode::Timeout)));
  // The same object must still be registered, not a new one for the same origin, as other code may
  // hold on to it.
  EXPECT_EQ(find_host_conn(*core_, h->origin), h);
  EXPECT_TRUE(load_session(*store_, profile_id, h->origin).has_value());
  EXPECT_FALSE(task_running(*h));
  EXPECT_EQ(seen<events::HostConnection>().back().state, view::HostConnState::Closed);
}

// Two accepts of one new host: one gateway task; the second, finding it
// starting, accepts over REST once the host is ready.
TEST_F(Invites, SecondAcceptWhileTheHostStarts) {
  enter(Profile::LoggedIn);
  // The first join's task waits for its identity token until released.
  instance().traffic().add_fault(held("POST", "/acct/v1/identity/token"));
  const std::string link = full_link(kNew, code_, pin());
  const auto request = [&] {
    return *view::CoreRequest::from_text(R"({"op":"invite.accept","text":")" + link + "\"}");
  };
  auto first = spawn(api::dispatch(core_, request()));
  // The parked request proves that the host's entry exists and its task has started. Sending the
  // second accept before that could let both begin a first contact.
  ASSERT_TRUE(rig::eventually([&] { return instance().traffic().held() == 1; }));
  auto second = spawn(api::dispatch(core_, request()));
  // The second reaches the host's entry and waits for its ready.
  ASSERT_TRUE(rig::eventually([&] { return clock_->sleepers() >= 2; }));
  instance().traffic().release_held();
  const auto a = first.get(), b = second.get();
  ASSERT_TRUE(a.has_value()) << text(a);
  ASSERT_TRUE(b.has_value()) << text(b);
  EXPECT_EQ(at(*a, {"full", "guild", "id"}).as_string(), guild_);
  EXPECT_EQ(at(*b, {"full", "guild", "id"}).as_string(), guild_);
  EXPECT_EQ(host().received_count(kNew, "identify"), 1u);
  // The one POST is the second accept's; the first joined through its identify. By then alice is a
  // member already, and the second must still get the guild.
  EXPECT_EQ(instance().traffic().count("POST", "/guild/v1/invites/" + code_ + "/accept"), 1u);
  EXPECT_EQ(core_->pins.get(kNew), pin());
}

// A preview held open by the host while an accept of the same pinned link
// joins: whichever ends first, the accept succeeds and its pin stays.
TEST_F(Invites, PreviewAndAcceptOfOneLinkOverlap) {
  enter(Profile::LoggedIn);
  const std::string origin = origin_of(kNew);
  const std::string alice = host().user_id(kNew, "alice");
  const std::string link = full_link(kNew, code_, pin());
  const auto request = [&](std::string_view op) {
    return *view::CoreRequest::from_text(R"({"op":")" + std::string(op) + R"(","text":")" + link + "\"}");
  };
  const std::string preview_path = "/guild/v1/invites/" + code_;
  // The two operations race on the shared pin table, so one pass proves little. A hundred runs
  // alternate between releasing the preview before and after the accept's result is taken, fifty
  // of each.
  for (int run_no = 0; run_no < 100; ++run_no) {
    SCOPED_TRACE(run_no);
    // A fresh start: the host unknown, alice not a member.
    if (auto h = find_host_conn(*core_, origin)) {
      // The task is stopped before its host is removed, so it cannot go on working for an entry
      // that is no longer registered.
      run(conn::stop_task(3s, h));
      remove_host(*core_, origin);
    }
    core_->pins.remove(kNew);
    // Alice is taken out of the guild as well, so each run is a real join through the gateway and
    // not a repeat by a member.
    host().remove_member(kNew, guild_, alice);
    instance().traffic().add_fault(held("GET", preview_path));
    auto preview = spawn(api::dispatch(core_, request("invite.preview")));
    // The accept makes a preview request of its own to the same path. Waiting until the first one
    // is parked uses up the fault, so the accept's request passes.
    ASSERT_TRUE(rig::eventually([&] { return instance().traffic().held() == 1; }));
    auto accept = spawn(api::dispatch(core_, request("invite.accept")));
    const bool preview_first = run_no % 2 == 0;
    // On even runs the preview is let go while the accept is under way, so either may finish
    // first. On odd runs it ends after the accept has already kept the pin.
    if (preview_first) instance().traffic().release_held();
    const auto joined = accept.get();
    if (!preview_first) instance().traffic().release_held();
    const auto previewed = preview.get();
    ASSERT_TRUE(joined.has_value()) << text(joined);
    ASSERT_TRUE(previewed.has_value()) << text(previewed);
    // When the preview ends last, dropping its guard must not restore the table to the time before
    // the accept, or the joined host would lose its pin.
    ASSERT_EQ(core_->pins.get(kNew), pin());
  }
}

// The short form carries no pin: it reaches a host whose certificate a
// public root vouches for (here a test CA the core is given as a root).
class InvitesWebPki : public Invites {
 protected:
  // A name served by a second instance, apart from the self-signed hosts of the base fixture.
  static constexpr std::string_view kPublic = "w1.localhost";

  void SetUp() override {
    instance::InstanceConfig c;
    c.cert_mode = instance::CertMode::TestCa;
    instance::GuildOptions g;
    g.extra_names = {std::string(kPublic)};
    g.join_all = false;
    c.guild = g;
    // Started before the base setup, because that calls `adjust`, which reads this instance's
    // certificate and port.
    auto started = instance::TestInstance::start(std::move(c));
    ASSERT_TRUE(started.has_value()) << started.error();
    public_ = std::move(*started);
    Invites::SetUp();
  }
  void TearDown() override {
    // The core goes first, so it no longer holds connections when the server stops. The check
    // covers a setup that failed before the instance was there.
    Invites::TearDown();
    if (public_) public_->stop();
  }
  void adjust(CoreConfig& c) override {
    Invites::adjust(c);
    // Adds the test CA to the core's roots, so the certificate passes ordinary validation and no
    // pin is involved. The name is then mapped to this instance on the loopback address.
    c.net.extra_roots.push_back(public_->certs().ca_der);
    (*c.net.test_map)[std::string(kPublic)] = {boost::asio::ip::address_v4::loopback(), public_->port()};
  }

  std::unique_ptr<instance::TestInstance> public_;
};

TEST_F(InvitesWebPki, ShortFormToAPubliclyTrustedHost) {
  enter(Profile::LoggedIn);
  // Aaron is created first and so owns the guild, which keeps alice outside it as in the base
  // fixture.
  public_->guilds().user_id(kPublic, "aaron");
  const std::string g = public_->guilds().create_guild(kPublic, "Open");
  const std::string c = public_->guilds().create_invite(kPublic, g);
  std::string typed = c;
  for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The short link to a self-signed host ends in `NeedsFullLink` in the table above. Here the same
  // form has to succeed, with the code typed in lower case.
  const auto got = call("invite.preview", std::string(kPublic) + ":" + std::to_string(public_->port()) + "/" + typed);
  ASSERT_TRUE(got.has_value()) << text(got);
  EXPECT_EQ(at(*got, {"preview", "guild_id"}).as_string(), g);
  EXPECT_EQ(json::to_json(at(*got, {"host", "pin"})), "null");
  // The request carries the code in its original upper case, so normalising works for the short
  // form too.
  EXPECT_EQ(public_->traffic().count("GET", "/guild/v1/invites/" + c), 1u);
  // Success through WebPKI must not create a pin, or a later renewal of the host's certificate
  // could lock the client out.
  EXPECT_EQ(core_->pins.get(kPublic), std::nullopt);
}

}  // namespace
}  // namespace brindle_case_core_text_invites_test
