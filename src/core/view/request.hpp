#pragma once
// CoreRequest: the one request type the pages send to the core, tagged `op`.
//
// A request is an object whose member `op` (anywhere among the members) names
// the operation and whose other members are the operation's arguments, or an
// array of the op text followed by the arguments in declaration order. It is
// decoded as a decoding of its json::Value sees it (members in byte order of
// their keys, a repeated key keeping its last value, unknown members skipped),
// also when it is read straight from text, which is how large requests (a
// message with its attachments) avoid a second copy of their content.
//
// Passwords are base::SecretString from the first byte read; the files of an
// upload are decoded from base64url while the request is read, straight into
// the buffer that the operation sends.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/secret.hpp"
#include "core/view/common.hpp"
#include "core/wire/guild.hpp"
#include "json/tagged.hpp"
#include "json/error.hpp"
#include "json/record.hpp"
#include "json/secret.hpp"
#include "json/tree.hpp"
#include "proto/links.hpp"

namespace core::view {

// The bytes of a file the page hands over, decoded from `bytes_b64`: padded or
// unpadded base64url (trailing "=" ignored, the standard alphabet refused).
// A text that does not decode is kept as `valid == false`, so that the
// operation refuses it with its own error rather than the decoding.
struct UploadBytes {
  std::vector<std::uint8_t> bytes;
  bool valid = true;
  friend bool operator==(const UploadBytes&, const UploadBytes&) = default;
};

}  // namespace core::view

namespace json {
// bytes_b64 of an UploadFile: decoded while read; written back unpadded (a
// text that did not decode is written as "!", which reads back the same way).
template <>
struct Codec<core::view::UploadBytes> {
  using type = core::view::UploadBytes;
  static void decode(std::string_view text, core::view::UploadBytes& out);
  static bool read(Reader& r, core::view::UploadBytes& out);
  template <bool S>
  static bool read(BasicTree<S>&& v, core::view::UploadBytes& out, Error& e) {
    if (!v.is_string()) {
      e = Error::invalid_type(v.describe(), "a string");
      return false;
    }
    decode(v.as_string(), out);
    std::string().swap(v.as_string());  // the text is not needed twice
    return true;
  }
  static void write(Writer& w, const core::view::UploadBytes& v);
  static Value to_value(const core::view::UploadBytes& v);
};
}  // namespace json

namespace core::view {

struct UploadFile {
  std::string name;
  UploadBytes bytes;  // member `bytes_b64`
  friend bool operator==(const UploadFile&, const UploadFile&) = default;
  friend constexpr auto json_record(json::tag<UploadFile>) {
    return json::record("UploadFile", json::field("name", &UploadFile::name),
                        json::field("bytes_b64", &UploadFile::bytes));
  }
};

// A stored avatar or attachment on a host.
struct MediaSource {
  MediaKind kind = MediaKind::Avatar;
  std::string host;
  std::string sha256;
  friend bool operator==(const MediaSource&, const MediaSource&) = default;
  friend constexpr auto json_record(json::tag<MediaSource>) {
    return json::record("MediaSource", json::field("kind", &MediaSource::kind),
                        json::field("host", &MediaSource::host), json::field("sha256", &MediaSource::sha256));
  }
};

// What settings.set changes; a member not given leaves its setting alone.
struct SettingsPatch {
  std::optional<Language> language;
  std::optional<std::string> mic_device_id;      // the empty text clears the choice
  std::optional<std::string> speaker_device_id;  // the empty text clears the choice
  friend bool operator==(const SettingsPatch&, const SettingsPatch&) = default;
  friend constexpr auto json_record(json::tag<SettingsPatch>) {
    return json::record("SettingsPatch", json::field("language", &SettingsPatch::language),
                        json::field("mic_device_id", &SettingsPatch::mic_device_id),
                        json::field("speaker_device_id", &SettingsPatch::speaker_device_id));
  }
};

// The arguments of each operation, one record per op (a struct without
// fields for the ops that take none). Fields marked "left off" may be left
// off the end of the array form.
namespace request {

using base::SecretString;
using proto::links::HostRef;

#define BRINDLE_UNIT_OP(Name)                                    \
  struct Name {                                                  \
    friend bool operator==(const Name&, const Name&) = default; \
  }

BRINDLE_UNIT_OP(AppStatus);
BRINDLE_UNIT_OP(SettingsGet);
BRINDLE_UNIT_OP(ProfileGet);
BRINDLE_UNIT_OP(ProfileRemoveAvatar);
BRINDLE_UNIT_OP(ProfileForget);
BRINDLE_UNIT_OP(ProfileNew);
BRINDLE_UNIT_OP(GuildList);
BRINDLE_UNIT_OP(VoiceLeave);
BRINDLE_UNIT_OP(VoiceRejoin);
BRINDLE_UNIT_OP(SystemWerStatus);
BRINDLE_UNIT_OP(UpdateCheck);
BRINDLE_UNIT_OP(UpdateDownload);
BRINDLE_UNIT_OP(UpdateInstall);
BRINDLE_UNIT_OP(UpdateStatus);
BRINDLE_UNIT_OP(UpdateAck);
#undef BRINDLE_UNIT_OP

#define BRINDLE_LEFT_OFF json::defaulted()

struct SettingsSet {
  SettingsPatch patch;
  friend constexpr auto json_record(json::tag<SettingsSet>) {
    return json::variant_record("CoreRequest::SettingsSet", BRINDLE_F(SettingsSet, patch));
  }
};

struct LinkParse {
  std::string text;
  friend constexpr auto json_record(json::tag<LinkParse>) {
    return json::variant_record("CoreRequest::LinkParse", BRINDLE_F(LinkParse, text));
  }
};

struct AccountRegister {
  HostRef host;
  std::string code;
  std::string handle;
  SecretString password;
  friend constexpr auto json_record(json::tag<AccountRegister>) {
    return json::variant_record("CoreRequest::AccountRegister", BRINDLE_F(AccountRegister, host),
                                BRINDLE_F(AccountRegister, code), BRINDLE_F(AccountRegister, handle),
                                BRINDLE_F(AccountRegister, password));
  }
};

struct AccountLogin {
  std::string handle;
  SecretString password;
  bool replace_device = false;
  std::optional<HostRef> host;  // left off
  friend constexpr auto json_record(json::tag<AccountLogin>) {
    return json::variant_record("CoreRequest::AccountLogin", BRINDLE_F(AccountLogin, handle),
                                BRINDLE_F(AccountLogin, password), BRINDLE_F(AccountLogin, replace_device),
                                BRINDLE_F(AccountLogin, host, BRINDLE_LEFT_OFF));
  }
};

struct AccountLogout {
  bool all = false;
  friend constexpr auto json_record(json::tag<AccountLogout>) {
    return json::variant_record("CoreRequest::AccountLogout", BRINDLE_F(AccountLogout, all));
  }
};

struct AccountChangePassword {
  SecretString old_password;
  SecretString new_password;
  friend constexpr auto json_record(json::tag<AccountChangePassword>) {
    return json::variant_record("CoreRequest::AccountChangePassword",
                                BRINDLE_F(AccountChangePassword, old_password),
                                BRINDLE_F(AccountChangePassword, new_password));
  }
};

struct ProfileUpdate {
  std::string display_name;
  std::string description_md;
  friend constexpr auto json_record(json::tag<ProfileUpdate>) {
    return json::variant_record("CoreRequest::ProfileUpdate", BRINDLE_F(ProfileUpdate, display_name),
                                BRINDLE_F(ProfileUpdate, description_md));
  }
};

struct ProfileSetAvatar {
  UploadFile file;
  friend constexpr auto json_record(json::tag<ProfileSetAvatar>) {
    return json::variant_record("CoreRequest::ProfileSetAvatar", BRINDLE_F(ProfileSetAvatar, file));
  }
};

struct GuildCreate {
  std::optional<std::string> host;
  std::string name;
  std::optional<std::string> code;  // left off
  friend constexpr auto json_record(json::tag<GuildCreate>) {
    return json::variant_record("CoreRequest::GuildCreate", BRINDLE_F(GuildCreate, host),
                                BRINDLE_F(GuildCreate, name), BRINDLE_F(GuildCreate, code, BRINDLE_LEFT_OFF));
  }
};

// The ops whose one argument is the guild.
template <int Which>
struct OnGuild {
  GuildRef guild;
  static constexpr std::string_view names[] = {"CoreRequest::GuildMembers", "CoreRequest::GuildLeave",
                                               "CoreRequest::GuildDelete"};
  friend constexpr auto json_record(json::tag<OnGuild>) {
    return json::variant_record(names[Which], BRINDLE_F(OnGuild, guild));
  }
};
using GuildMembers = OnGuild<0>;
using GuildLeave = OnGuild<1>;
using GuildDelete = OnGuild<2>;

// max_upload_mb: none leaves the limit unchanged, an inner none clears it
// (written back, an unchanged limit is left out so that it reads back the same).
struct GuildUpdate {
  GuildRef guild;
  std::optional<std::string> name;                          // left off
  std::optional<std::optional<std::uint32_t>> max_upload_mb;  // left off (unchanged)
  friend constexpr auto json_record(json::tag<GuildUpdate>) {
    return json::variant_record("CoreRequest::GuildUpdate", BRINDLE_F(GuildUpdate, guild),
                                BRINDLE_F(GuildUpdate, name, BRINDLE_LEFT_OFF),
                                BRINDLE_F(GuildUpdate, max_upload_mb, BRINDLE_LEFT_OFF, json::omit_if_none));
  }
};

// The ops whose one argument is a text.
template <int Which>
struct OneText {
  static constexpr std::string_view names[] = {"CoreRequest::InvitePreview", "CoreRequest::InviteAccept"};
  std::string text;
  friend constexpr auto json_record(json::tag<OneText>) {
    return json::variant_record(names[Which], BRINDLE_F(OneText, text));
  }
};
using InvitePreview = OneText<0>;
using InviteAccept = OneText<1>;

struct InviteCreate {
  GuildRef guild;
  std::optional<std::uint64_t> expires_in_s;
  bool never = false;
  std::optional<std::uint32_t> max_uses;
  friend constexpr auto json_record(json::tag<InviteCreate>) {
    return json::variant_record("CoreRequest::InviteCreate", BRINDLE_F(InviteCreate, guild),
                                BRINDLE_F(InviteCreate, expires_in_s), BRINDLE_F(InviteCreate, never),
                                BRINDLE_F(InviteCreate, max_uses));
  }
};

struct InviteRevoke {
  GuildRef guild;
  std::string code;
  friend constexpr auto json_record(json::tag<InviteRevoke>) {
    return json::variant_record("CoreRequest::InviteRevoke", BRINDLE_F(InviteRevoke, guild),
                                BRINDLE_F(InviteRevoke, code));
  }
};

struct ChannelCreate {
  GuildRef guild;
  wire::ChannelKind kind = wire::ChannelKind::Text;
  std::string name;
  std::optional<bool> read_only;         // left off
  std::optional<std::string> parent_id;  // left off
  std::optional<std::string> color;      // left off
  friend constexpr auto json_record(json::tag<ChannelCreate>) {
    return json::variant_record("CoreRequest::ChannelCreate", BRINDLE_F(ChannelCreate, guild),
                                BRINDLE_F(ChannelCreate, kind), BRINDLE_F(ChannelCreate, name),
                                BRINDLE_F(ChannelCreate, read_only, BRINDLE_LEFT_OFF),
                                BRINDLE_F(ChannelCreate, parent_id, BRINDLE_LEFT_OFF),
                                BRINDLE_F(ChannelCreate, color, BRINDLE_LEFT_OFF));
  }
};

struct ChannelUpdate {
  GuildRef guild;
  std::string channel_id;
  std::optional<std::string> name;
  std::optional<std::int32_t> position;
  std::optional<bool> read_only;  // left off
  friend constexpr auto json_record(json::tag<ChannelUpdate>) {
    return json::variant_record("CoreRequest::ChannelUpdate", BRINDLE_F(ChannelUpdate, guild),
                                BRINDLE_F(ChannelUpdate, channel_id), BRINDLE_F(ChannelUpdate, name),
                                BRINDLE_F(ChannelUpdate, position),
                                BRINDLE_F(ChannelUpdate, read_only, BRINDLE_LEFT_OFF));
  }
};

struct ChannelMove {
  GuildRef guild;
  std::string channel_id;
  std::optional<std::string> category_id;
  std::optional<std::int32_t> position;
  friend constexpr auto json_record(json::tag<ChannelMove>) {
    return json::variant_record("CoreRequest::ChannelMove", BRINDLE_F(ChannelMove, guild),
                                BRINDLE_F(ChannelMove, channel_id), BRINDLE_F(ChannelMove, category_id),
                                BRINDLE_F(ChannelMove, position));
  }
};

struct ChannelColor {
  GuildRef guild;
  std::string channel_id;
  std::optional<std::string> color;
  friend constexpr auto json_record(json::tag<ChannelColor>) {
    return json::variant_record("CoreRequest::ChannelColor", BRINDLE_F(ChannelColor, guild),
                                BRINDLE_F(ChannelColor, channel_id), BRINDLE_F(ChannelColor, color));
  }
};

// The ops whose arguments are the guild and one channel.
template <int Which>
struct InChannel {
  static constexpr std::string_view names[] = {"CoreRequest::ChannelDelete", "CoreRequest::MessagePins",
                                               "CoreRequest::TypingStart", "CoreRequest::VoiceJoin"};
  GuildRef guild;
  std::string channel_id;
  friend constexpr auto json_record(json::tag<InChannel>) {
    return json::variant_record(names[Which], BRINDLE_F(InChannel, guild), BRINDLE_F(InChannel, channel_id));
  }
};
using ChannelDelete = InChannel<0>;
using MessagePins = InChannel<1>;
using TypingStart = InChannel<2>;
using VoiceJoin = InChannel<3>;

struct MessageList {
  GuildRef guild;
  std::string channel_id;
  std::optional<std::string> before;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> after;   // left off
  std::optional<std::string> around;  // left off
  friend constexpr auto json_record(json::tag<MessageList>) {
    return json::variant_record("CoreRequest::MessageList", BRINDLE_F(MessageList, guild),
                                BRINDLE_F(MessageList, channel_id), BRINDLE_F(MessageList, before),
                                BRINDLE_F(MessageList, limit), BRINDLE_F(MessageList, after, BRINDLE_LEFT_OFF),
                                BRINDLE_F(MessageList, around, BRINDLE_LEFT_OFF));
  }
};

// The ops whose arguments are the guild and one message.
template <int Which>
struct OnMessage {
  static constexpr std::string_view names[] = {"CoreRequest::MessagePin", "CoreRequest::MessageUnpin",
                                               "CoreRequest::MessageDelete"};
  GuildRef guild;
  std::string message_id;
  friend constexpr auto json_record(json::tag<OnMessage>) {
    return json::variant_record(names[Which], BRINDLE_F(OnMessage, guild), BRINDLE_F(OnMessage, message_id));
  }
};
using MessagePin = OnMessage<0>;
using MessageUnpin = OnMessage<1>;
using MessageDelete = OnMessage<2>;

struct MessageSearch {
  GuildRef guild;
  std::string q;
  std::optional<std::string> channel_id;  // left off, as every field after q
  std::optional<std::string> author_id;
  std::optional<std::string> has;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::uint32_t> limit;
  friend constexpr auto json_record(json::tag<MessageSearch>) {
    return json::variant_record(
        "CoreRequest::MessageSearch", BRINDLE_F(MessageSearch, guild), BRINDLE_F(MessageSearch, q),
        BRINDLE_F(MessageSearch, channel_id, BRINDLE_LEFT_OFF), BRINDLE_F(MessageSearch, author_id, BRINDLE_LEFT_OFF),
        BRINDLE_F(MessageSearch, has, BRINDLE_LEFT_OFF), BRINDLE_F(MessageSearch, before, BRINDLE_LEFT_OFF),
        BRINDLE_F(MessageSearch, after, BRINDLE_LEFT_OFF), BRINDLE_F(MessageSearch, limit, BRINDLE_LEFT_OFF));
  }
};

struct MessageSend {
  GuildRef guild;
  std::string channel_id;
  std::string content;
  std::vector<UploadFile> attachments;  // required; empty sends no files
  std::optional<std::string> nonce;
  std::optional<std::string> reply_to;  // left off
  std::optional<bool> reply_mention;    // left off
  friend constexpr auto json_record(json::tag<MessageSend>) {
    return json::variant_record("CoreRequest::MessageSend", BRINDLE_F(MessageSend, guild),
                                BRINDLE_F(MessageSend, channel_id), BRINDLE_F(MessageSend, content),
                                BRINDLE_F(MessageSend, attachments), BRINDLE_F(MessageSend, nonce),
                                BRINDLE_F(MessageSend, reply_to, BRINDLE_LEFT_OFF),
                                BRINDLE_F(MessageSend, reply_mention, BRINDLE_LEFT_OFF));
  }
};

struct MessageCancelSend {
  std::string nonce;
  friend constexpr auto json_record(json::tag<MessageCancelSend>) {
    return json::variant_record("CoreRequest::MessageCancelSend", BRINDLE_F(MessageCancelSend, nonce));
  }
};

struct MessageEdit {
  GuildRef guild;
  std::string message_id;
  std::string content;
  friend constexpr auto json_record(json::tag<MessageEdit>) {
    return json::variant_record("CoreRequest::MessageEdit", BRINDLE_F(MessageEdit, guild),
                                BRINDLE_F(MessageEdit, message_id), BRINDLE_F(MessageEdit, content));
  }
};

struct MediaFetch {
  MediaSource source;
  friend constexpr auto json_record(json::tag<MediaFetch>) {
    return json::variant_record("CoreRequest::MediaFetch", BRINDLE_F(MediaFetch, source));
  }
};

struct VoiceSetState {
  bool self_mute = false;
  bool self_deaf = false;
  bool mic_error = false;
  friend constexpr auto json_record(json::tag<VoiceSetState>) {
    return json::variant_record("CoreRequest::VoiceSetState", BRINDLE_F(VoiceSetState, self_mute),
                                BRINDLE_F(VoiceSetState, self_deaf), BRINDLE_F(VoiceSetState, mic_error));
  }
};

struct VoiceSpeaking {
  bool on = false;
  friend constexpr auto json_record(json::tag<VoiceSpeaking>) {
    return json::variant_record("CoreRequest::VoiceSpeaking", BRINDLE_F(VoiceSpeaking, on));
  }
};

struct VoiceRtt {
  std::uint32_t rtt_ms = 0;
  friend constexpr auto json_record(json::tag<VoiceRtt>) {
    return json::variant_record("CoreRequest::VoiceRtt", BRINDLE_F(VoiceRtt, rtt_ms));
  }
};

// The ops whose one argument is a host's origin.
template <int Which>
struct OnHost {
  static constexpr std::string_view names[] = {"CoreRequest::HostRtt", "CoreRequest::HostRetryNow",
                                               "CoreRequest::HostLimits"};
  std::string host;
  friend constexpr auto json_record(json::tag<OnHost>) {
    return json::variant_record(names[Which], BRINDLE_F(OnHost, host));
  }
};
using HostRtt = OnHost<0>;
using HostRetryNow = OnHost<1>;
using HostLimits = OnHost<2>;

struct AttachmentExport {
  std::string host;
  std::string sha256;
  std::string name;
  friend constexpr auto json_record(json::tag<AttachmentExport>) {
    return json::variant_record("CoreRequest::AttachmentExport", BRINDLE_F(AttachmentExport, host),
                                BRINDLE_F(AttachmentExport, sha256), BRINDLE_F(AttachmentExport, name));
  }
};

struct SystemWerSet {
  bool exclude = false;
  friend constexpr auto json_record(json::tag<SystemWerSet>) {
    return json::variant_record("CoreRequest::SystemWerSet", BRINDLE_F(SystemWerSet, exclude));
  }
};

#undef BRINDLE_LEFT_OFF

}  // namespace request

// The variants in their fixed order: the index is the op's position in
// the list of op names below.
using CoreRequestVariant = std::variant<
    request::AppStatus, request::SettingsGet, request::SettingsSet, request::LinkParse, request::AccountRegister,
    request::AccountLogin, request::AccountLogout, request::AccountChangePassword, request::ProfileGet,
    request::ProfileUpdate, request::ProfileSetAvatar, request::ProfileRemoveAvatar, request::ProfileForget,
    request::ProfileNew, request::GuildList, request::GuildCreate, request::GuildMembers, request::GuildLeave,
    request::GuildUpdate, request::GuildDelete, request::InvitePreview, request::InviteAccept,
    request::InviteCreate, request::InviteRevoke, request::ChannelCreate, request::ChannelUpdate,
    request::ChannelMove, request::ChannelColor, request::ChannelDelete, request::MessageList, request::MessagePin,
    request::MessageUnpin, request::MessagePins, request::MessageSearch, request::MessageSend,
    request::MessageCancelSend, request::MessageEdit, request::MessageDelete, request::TypingStart,
    request::MediaFetch, request::VoiceJoin, request::VoiceLeave, request::VoiceSetState, request::VoiceSpeaking,
    request::VoiceRtt, request::VoiceRejoin, request::HostRtt, request::HostRetryNow, request::HostLimits,
    request::AttachmentExport, request::SystemWerStatus, request::SystemWerSet, request::UpdateCheck,
    request::UpdateDownload, request::UpdateInstall, request::UpdateStatus, request::UpdateAck>;

struct CoreRequest : CoreRequestVariant {
  using CoreRequestVariant::CoreRequestVariant;

  // From the text of the `req` argument, read straight (no tree is built).
  // Failures of the text's syntax carry their position; decoding failures
  // carry none, as from a Value.
  static std::expected<CoreRequest, json::Error> from_text(std::string_view text);
  // From `req` already parsed (its strings are consumed; passwords wiped).
  static std::expected<CoreRequest, json::Error> deserialize(json::Value&& req);

  // "message.send" for a MessageSend: the op text the request was read from.
  std::string_view op_name() const noexcept;
};

inline constexpr std::size_t kOpCount = std::variant_size_v<CoreRequestVariant>;

constexpr auto json_union(json::tag<CoreRequest>) {
  return json::tagged("op", {"app.status",
                             "settings.get",
                             "settings.set",
                             "link.parse",
                             "account.register",
                             "account.login",
                             "account.logout",
                             "account.change_password",
                             "profile.get",
                             "profile.update",
                             "profile.set_avatar",
                             "profile.remove_avatar",
                             "profile.forget",
                             "profile.new",
                             "guild.list",
                             "guild.create",
                             "guild.members",
                             "guild.leave",
                             "guild.update",
                             "guild.delete",
                             "invite.preview",
                             "invite.accept",
                             "invite.create",
                             "invite.revoke",
                             "channel.create",
                             "channel.update",
                             "channel.move",
                             "channel.color",
                             "channel.delete",
                             "message.list",
                             "message.pin",
                             "message.unpin",
                             "message.pins",
                             "message.search",
                             "message.send",
                             "message.cancel_send",
                             "message.edit",
                             "message.delete",
                             "typing.start",
                             "media.fetch",
                             "voice.join",
                             "voice.leave",
                             "voice.set_state",
                             "voice.speaking",
                             "voice.rtt",
                             "voice.rejoin",
                             "host.rtt",
                             "host.retry_now",
                             "host.limits",
                             "attachment.export",
                             "system.wer_status",
                             "system.wer_set",
                             "update.check",
                             "update.download",
                             "update.install",
                             "update.status",
                             "update.ack"})
      .named("CoreRequest");
}

inline std::string_view CoreRequest::op_name() const noexcept { return json::variant_name(*this); }

}  // namespace core::view

