#pragma once
// The bodies the core sends to guild hosts, written compact with their
// members in declaration order. Which members are left out and which are
// written as null is part of each body: a PATCH member that may also clear is
// a std::optional<std::optional<T>> (outer none: left out, no change; inner
// none: null, clear; a value: set).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/guild.hpp"
#include "json/record.hpp"

namespace core::wire {

// POST /guild/v1/guilds
struct GuildCreateReq {
  std::string name;
  std::optional<std::string> code;  // a creation code, when the host asks for one
  friend bool operator==(const GuildCreateReq&, const GuildCreateReq&) = default;
  friend constexpr auto json_record(json::tag<GuildCreateReq>) {
    return json::record("GuildCreateReq", json::field("name", &GuildCreateReq::name),
                        json::field("code", &GuildCreateReq::code, json::defaulted(), json::omit_if_none));
  }
};

// PATCH /guild/v1/guilds/{guild id}
struct GuildUpdateReq {
  std::optional<std::string> name;                            // null: keep the name
  std::optional<std::optional<std::uint32_t>> max_upload_mb;  // three states
  friend bool operator==(const GuildUpdateReq&, const GuildUpdateReq&) = default;
  friend constexpr auto json_record(json::tag<GuildUpdateReq>) {
    return json::record("GuildUpdateReq", json::field("name", &GuildUpdateReq::name),
                        json::field("max_upload_mb", &GuildUpdateReq::max_upload_mb, json::defaulted(),
                                    json::omit_if_none));
  }
};

// POST /guild/v1/guilds/{guild id}/channels
struct ChannelCreateReq {
  ChannelKind kind = ChannelKind::Text;
  std::string name;
  std::optional<bool> read_only;
  std::optional<std::string> parent_id;
  std::optional<std::string> color;
  friend bool operator==(const ChannelCreateReq&, const ChannelCreateReq&) = default;
  friend constexpr auto json_record(json::tag<ChannelCreateReq>) {
    return json::record("ChannelCreateReq", json::field("kind", &ChannelCreateReq::kind),
                        json::field("name", &ChannelCreateReq::name),
                        json::field("read_only", &ChannelCreateReq::read_only, json::defaulted(), json::omit_if_none),
                        json::field("parent_id", &ChannelCreateReq::parent_id, json::defaulted(), json::omit_if_none),
                        json::field("color", &ChannelCreateReq::color, json::defaulted(), json::omit_if_none));
  }
};

// PATCH /guild/v1/channels/{channel id}
struct ChannelPatch {
  std::optional<std::string> name;    // null: no change
  std::optional<std::int32_t> position;  // null: no change
  std::optional<bool> read_only;
  std::optional<std::optional<std::string>> parent_id;  // three states
  std::optional<std::optional<std::string>> color;      // three states
  friend bool operator==(const ChannelPatch&, const ChannelPatch&) = default;
  friend constexpr auto json_record(json::tag<ChannelPatch>) {
    return json::record("ChannelPatch", json::field("name", &ChannelPatch::name),
                        json::field("position", &ChannelPatch::position),
                        json::field("read_only", &ChannelPatch::read_only, json::defaulted(), json::omit_if_none),
                        json::field("parent_id", &ChannelPatch::parent_id, json::defaulted(), json::omit_if_none),
                        json::field("color", &ChannelPatch::color, json::defaulted(), json::omit_if_none));
  }
};

// POST /guild/v1/channels/{channel id}/messages
struct SendMessageReq {
  std::string content;
  std::vector<std::string> attachments;  // the uploaded files' sha256
  std::optional<std::string> nonce;
  std::optional<std::string> reply_to;  // the message replied to
  std::optional<bool> reply_mention;
  friend bool operator==(const SendMessageReq&, const SendMessageReq&) = default;
  friend constexpr auto json_record(json::tag<SendMessageReq>) {
    return json::record("SendMessageReq", json::field("content", &SendMessageReq::content),
                        json::field("attachments", &SendMessageReq::attachments),
                        json::field("nonce", &SendMessageReq::nonce),
                        json::field("reply_to", &SendMessageReq::reply_to, json::defaulted(), json::omit_if_none),
                        json::field("reply_mention", &SendMessageReq::reply_mention, json::defaulted(),
                                    json::omit_if_none));
  }
};

// PATCH /guild/v1/messages/{message id}
struct EditMessageReq {
  std::string content;
  friend bool operator==(const EditMessageReq&, const EditMessageReq&) = default;
  friend constexpr auto json_record(json::tag<EditMessageReq>) {
    return json::record("EditMessageReq", json::field("content", &EditMessageReq::content));
  }
};

// POST /guild/v1/guilds/{guild id}/invites
struct InviteCreateReq {
  std::optional<std::uint64_t> expires_in_s;
  bool never = false;  // the invite never expires
  std::optional<std::uint32_t> max_uses;
  friend bool operator==(const InviteCreateReq&, const InviteCreateReq&) = default;
  friend constexpr auto json_record(json::tag<InviteCreateReq>) {
    return json::record("InviteCreateReq", json::field("expires_in_s", &InviteCreateReq::expires_in_s),
                        json::field("never", &InviteCreateReq::never),
                        json::field("max_uses", &InviteCreateReq::max_uses));
  }
};

}  // namespace core::wire
