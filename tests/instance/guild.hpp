#pragma once
// The guild host side of the test instance: a world of guilds per served
// host name (channels, roles, members, voice states, invites, messages),
// the gateway websocket /guild/v1/gateway (hello, resume, identify with an
// identity token of the account side, ready, heartbeat, nonces,
// re-identification, voice joins, dispatched events) and a small REST API
// under /guild/v1/. Tests change a world through GuildHost; every change is
// dispatched to the gateways of that host as the event a host would send.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instance/media.hpp"
#include "instance/server.hpp"

namespace instance {

class AccountState;

struct GuildOptions {
  // Host names served as guild hosts besides the instance's own name; each
  // has a world of its own and is put into the certificate.
  std::vector<std::string> extra_names;
  std::uint32_t hello_ttl_s = 60;    // ttl_s of the hello's nonce
  std::uint32_t nonce_ttl_s = 60;    // ttl_s of a granted nonce
  std::uint32_t session_ttl_s = 3600;
  std::uint32_t heartbeat_s = 20;    // announced in hello
  // An identified user with no membership becomes a member of every guild.
  bool join_all = true;
  // Every host's creation code at the start (require_create_code).
  std::optional<std::string> create_code;
  // Guilds there from the start, each with one invite of the given code
  // (for the standalone binary, whose tests cannot reach into the world).
  struct SeedGuild {
    std::string host, name, invite;
  };
  std::vector<SeedGuild> seed;
  // /lk forwards to this media room from the start (media().link_room).
  std::optional<MediaRoomLink> media_room;
};

// What a host's gateway does wrong, set per host name at any time.
struct GatewayFaults {
  bool no_hello = false;        // send nothing at all before the client speaks
  bool dispatch_first = false;  // a dispatch frame before the hello
  bool too_old = false;         // answer resume and identify with client_too_old
  bool silent = false;          // after ready: read on, never send anything
  bool no_heartbeat_ack = false;
  std::optional<std::string> refuse_resume;     // answer every resume with this error code
  std::optional<std::string> refuse_identify;   // answer every identify with this error code
  std::optional<std::uint16_t> close_after_ready;  // close with this code right after ready
  std::optional<std::uint32_t> drop_after_frames;  // end the TCP connection after N frames sent
  bool stall_answer = false;    // read identify/resume and never answer
  // After ready: keep the client's frames (heartbeats aside) until this
  // many have come, then answer them all in order.
  std::optional<std::size_t> hold_frames;
  // Identify reads invite_code and does nothing with it: the ready then
  // lacks the invited guild.
  bool ignore_invite = false;
  // voice.join: an error frame with this code (and detail) in place of voice.joined,
  std::optional<std::string> voice_join_error;
  std::optional<std::string> voice_join_error_detail;
  // or a voice.joined naming another guild or channel (the user is still let in),
  std::optional<std::string> voice_joined_guild;
  std::optional<std::string> voice_joined_channel;
  // sent this late (the next frames are answered meanwhile), or never.
  std::optional<std::chrono::milliseconds> voice_join_delay;
  bool voice_join_never = false;
};

// A request's query as the host reads it: parameters split at "&" and "=",
// percent-decoded ("+" stays itself); a bad escape or a repeated parameter
// throws the 400 the host answers.
std::map<std::string, std::string, std::less<>> query_params(std::string_view query);

// The records of a world, in the host's JSON forms (see guild.cpp).
struct GChannel {
  std::string id, guild_id, kind = "text", name;
  std::int32_t position = 0;
  std::optional<std::string> last_message_id, parent_id;
  std::optional<std::string> color;  // a colour name
};
struct GRole {
  std::string id, guild_id, name;
  std::uint32_t color = 0;
  std::int32_t position = 0;
  std::uint64_t perms = 0;
};
struct GMember {
  std::string user_id, guild_id, handle, display_name;
  std::vector<std::string> roles;
  std::int64_t joined_at = 0;
};
struct GVoice {
  std::string guild_id;
  std::optional<std::string> channel_id;
  std::string user_id;
  bool self_mute = false, self_deaf = false, server_mute = false, mic_error = false;
  std::optional<std::uint32_t> rtt_ms{};
};
// An uploaded file as the host keeps it, bytes and all, under its SHA-256.
struct GAttachment {
  std::string sha256, mime, name, guild_id, uploader;
  std::string bytes;
};
struct GMessage {
  std::string id, channel_id, guild_id, author_id, content;
  std::int64_t created_at_ms = 0;
  std::optional<std::int64_t> edited_at_ms;
  std::optional<std::string> nonce;
  std::optional<std::int64_t> pinned_at_ms;
  std::optional<std::string> pinned_by;
  std::vector<std::string> attachments{};  // each an encoded Attachment of the host's uploads
  std::optional<std::string> reply_to{};
  bool reply_mention = false;
  // The members a mention token of the content names, as a host lists them.
  std::vector<std::string> mentions{};
};
// An invite and what it still allows. A revoked invite stays listed, so
// that its code answers invite_revoked rather than invite_not_found.
struct GInvite {
  std::string code;
  std::optional<std::int64_t> expires_at;  // unix seconds
  std::optional<std::uint32_t> max_uses;
  std::uint32_t uses = 0;
  bool revoked = false;
};
struct GGuild {
  std::string id, name, description, owner_id;
  std::vector<GChannel> channels;
  std::vector<GRole> roles;
  std::vector<GMember> members;
  std::vector<GVoice> voice_states;
  std::vector<GInvite> invites;
  std::vector<std::string> banned;  // user ids an invite no longer admits
  std::optional<std::uint32_t> max_upload_mb;
};

// The `limits` of /.well-known/vellum/community.json.
struct CommunityLimits {
  std::uint32_t max_upload_mb = 25;
  std::uint32_t avatar_mb = 8;
  std::uint32_t message_chars = 4000;
  std::uint32_t messages_per_5s = 5;
};

namespace encode {
std::string channel(const GChannel& c);
std::string role(const GRole& r);
std::string member(const GMember& m);
std::string voice(const GVoice& v);
std::string message(const GMessage& m);
std::string attachment(const GAttachment& a);
std::string guild_header(const GGuild& g);
std::string guild_full(const GGuild& g);
}  // namespace encode

// A fresh identifier: 26 characters of the identifier alphabet, growing
// with every call, so later ids sort after earlier ones.
std::string new_id();

class GuildHost {
 public:
  GuildHost(AccountState& accounts, GuildOptions options, std::uint16_t port);
  ~GuildHost();

  void install(Router& router);

  // The host names served ("localhost" first) and a name's origin.
  std::vector<std::string> names() const;
  std::string origin(std::string_view host) const;

  // --- the world of one host name (any thread) ---
  std::string create_guild(std::string_view host, std::string_view name, bool dispatch = true);
  void update_guild(std::string_view host, std::string_view guild_id, std::string_view name);
  std::string create_channel(std::string_view host, std::string_view guild_id, std::string_view name,
                             std::string_view kind = "text");
  void update_channel(std::string_view host, std::string_view guild_id, std::string_view channel_id,
                      std::string_view name);
  void delete_channel(std::string_view host, std::string_view guild_id, std::string_view channel_id);
  std::string post_message(std::string_view host, std::string_view guild_id, std::string_view channel_id,
                           std::string_view author_id, std::string_view content);
  // The user of that account handle's local part ("alice") on the host.
  std::string user_id(std::string_view host, std::string_view user);
  void add_member(std::string_view host, std::string_view guild_id, std::string_view user_id);
  void update_member(std::string_view host, std::string_view guild_id, std::string_view user_id,
                     std::string_view display_name);
  void remove_member(std::string_view host, std::string_view guild_id, std::string_view user_id);
  void set_role(std::string_view host, const GRole& role);
  void set_voice(std::string_view host, const GVoice& state);
  // An invite of the guild with the terms given (a code is made unless
  // they carry one); its code.
  std::string create_invite(std::string_view host, std::string_view guild_id, GInvite terms = {});
  // The invite as the host holds it now (uses, revoked), none for an unknown code.
  std::optional<GInvite> invite(std::string_view host, std::string_view code) const;
  // Invites of the guild refuse the user with `banned` from now on.
  void ban(std::string_view host, std::string_view guild_id, std::string_view user_id);
  // The `origin` the invite preview names for the host (none: its own).
  void set_preview_origin(std::string_view host, std::optional<std::string> origin);

  // Any dispatch, as given: `t` and the JSON text of `d`. Answers how many
  // gateways got it.
  std::size_t dispatch_raw(std::string_view host, std::string_view t, std::string_view d);
  // Any frame text to every ready gateway of the host.
  std::size_t send_raw(std::string_view host, const std::string& frame);
  // `times` frames in a row, none of the host's answers between them.
  std::size_t reauth_required(std::string_view host, std::uint32_t grace_s = 30, int times = 1);

  // The guild list the host's ready gives this user now, as JSON text.
  std::string guilds_json(std::string_view host, std::string_view user_id) const;
  std::optional<GGuild> guild(std::string_view host, std::string_view guild_id) const;

  // --- guild operations: creation codes, member lists of a size, the community document ---
  // A creation without this code is refused (guild_code_required, or
  // guild_code_invalid for another code); none: every creation is accepted.
  void require_create_code(std::string_view host, std::optional<std::string> code);
  // Adds members (no events) until the guild's member list is exactly
  // `bytes` long as GET members answers it; throws when it is longer already.
  void fill_members(std::string_view host, std::string_view guild_id, std::size_t bytes);
  // The limits of the host's community document.
  void set_limits(std::string_view host, CommunityLimits limits);

  // --- attachments ---
  // A file uploaded to the host, by its SHA-256.
  std::optional<GAttachment> attachment(std::string_view host, std::string_view sha256) const;
  std::size_t attachment_count(std::string_view host) const;
  // Uploads are kept and answered under this SHA-256 instead of their own (none: their own).
  void answer_upload_sha256(std::string_view host, std::optional<std::string> sha256);
  // The messages posted to a channel, oldest first.
  std::vector<GMessage> messages(std::string_view host, std::string_view channel_id) const;

  // --- media: GET attachments/{sha256} (the uploads, and what put_attachment
  // put there) and avatars/{sha256} answer a guild session; any bytes under
  // any name, so that tests can serve mismatches and other types (a missing
  // name: 404 not_found) ---
  void put_attachment(std::string_view host, std::string_view sha256, std::string bytes);
  void put_avatar(std::string_view host, std::string_view sha256, std::string bytes);
  // `size` bytes drawn from `seed`, put as an attachment under their own
  // SHA-256, which is answered.
  std::string put_generated_attachment(std::string_view host, std::size_t size, std::uint32_t seed);

  // --- connections ---
  void set_faults(std::string_view host, GatewayFaults faults);
  GatewayFaults faults(std::string_view host) const;
  std::size_t close_gateways(std::string_view host, std::uint16_t code);
  std::size_t drop_gateways(std::string_view host);
  std::size_t stall_gateways(std::string_view host);
  // Open gateways of the host, and those past their ready.
  std::size_t gateway_count(std::string_view host) const;
  std::size_t ready_count(std::string_view host) const;
  // Every text frame the clients sent to the host's gateway, in order.
  std::vector<std::string> received(std::string_view host) const;
  // Counts per op the clients sent to the host ("identify", "resume", ...).
  std::size_t received_count(std::string_view host, std::string_view op) const;
  // Makes every guild session of the host unknown (a resume then fails).
  void forget_sessions(std::string_view host);
  // Sessions issued so far, for a test that resumes with one.
  std::size_t session_count(std::string_view host) const;

  // The media server under /lk; its tokens are the ones voice.joined hands out.
  MediaServer& media();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace instance
