/*
 * Each struct carries one `json_record`, which drives reading from text, reading from a tree, and
 * writing. Attachments and the reply reference nest inside a message, and messages nest inside a
 * search page, so a fault in an inner record fails the whole outer one. The listed order fixes the
 * array form and the order of written keys.
 */
#pragma once
// Messages, their attachments and the message a reply refers to, and one page
// of search hits: host answers read straight from text, gateway payloads read
// from buffered trees, one declaration each.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace core::wire {

// The strings are taken as they come: an empty `sha256` or `name` still reads. No member is
// defaulted, so the array form needs all six elements.
struct Attachment {
  std::string sha256;
  std::string mime;
  // Holds the full unsigned 64-bit range, up to 18446744073709551615; negative and fractional
  // numbers are refused.
  std::uint64_t size = 0;
  std::optional<std::uint32_t> w;
  std::optional<std::uint32_t> h;
  std::string name;
  friend bool operator==(const Attachment&, const Attachment&) = default;
  friend constexpr auto json_record(json::tag<Attachment>) {
    return json::record("Attachment", json::field("sha256", &Attachment::sha256),
                        json::field("mime", &Attachment::mime), json::field("size", &Attachment::size),
                        json::field("w", &Attachment::w), json::field("h", &Attachment::h),
                        json::field("name", &Attachment::name));
  }
};

// The message that a reply refers to.
struct MessageRef {
  std::string message_id;
  // Missing and null both read as none. In the array form null must hold the place, because
  // `deleted` comes after.
  std::optional<std::string> author_id;
  std::optional<std::string> snippet;
  // Required in every form: the false here is just the state of a fresh struct, and a reference
  // without the key is refused.
  bool deleted = false;
  friend bool operator==(const MessageRef&, const MessageRef&) = default;
  friend constexpr auto json_record(json::tag<MessageRef>) {
    return json::record("MessageRef", json::field("message_id", &MessageRef::message_id),
                        json::field("author_id", &MessageRef::author_id),
                        json::field("snippet", &MessageRef::snippet), json::field("deleted", &MessageRef::deleted));
  }
};

// Thirteen members, of which the last four are defaulted, so an array of 9 to 13 elements reads. A
// new required member placed among or after those four would change which short arrays are
// accepted.
struct Message {
  std::string id;
  std::string channel_id;
  std::string guild_id;
  std::string author_id;
  std::string content;
  std::vector<Attachment> attachments;
  // Signed 64-bit; 9223372036854775808 is one too many and is refused.
  std::int64_t created_at_ms = 0;
  // Written as null when empty, like `nonce`, whereas the four optional members from `mentions` on
  // are left out of the text.
  std::optional<std::int64_t> edited_at_ms;
  std::optional<std::string> nonce;  // the sender's own nonce
  std::optional<std::vector<std::string>> mentions;  // none is not an empty list
  std::optional<MessageRef> reference;
  std::optional<std::int64_t> pinned_at_ms;
  std::optional<std::string> pinned_by;
  friend bool operator==(const Message&, const Message&) = default;
  // `defaulted` lets a member be cut off the end of an array, and `omit_if_none` drops its key on
  // writing. An engaged but empty `mentions` is still written, as `[]`.
  friend constexpr auto json_record(json::tag<Message>) {
    return json::record("Message", json::field("id", &Message::id), json::field("channel_id", &Message::channel_id),
                        json::field("guild_id", &Message::guild_id), json::field("author_id", &Message::author_id),
                        json::field("content", &Message::content), json::field("attachments", &Message::attachments),
                        json::field("created_at_ms", &Message::created_at_ms),
                        json::field("edited_at_ms", &Message::edited_at_ms), json::field("nonce", &Message::nonce),
                        json::field("mentions", &Message::mentions, json::defaulted(), json::omit_if_none),
                        json::field("reference", &Message::reference, json::defaulted(), json::omit_if_none),
                        json::field("pinned_at_ms", &Message::pinned_at_ms, json::defaulted(), json::omit_if_none),
                        json::field("pinned_by", &Message::pinned_by, json::defaulted(), json::omit_if_none));
  }
};

// One page of message search hits.
struct SearchResp {
  std::vector<Message> messages;
  // Must be present in the answer; without it the page is refused rather than taken as the last
  // one.
  bool has_more = false;
  friend bool operator==(const SearchResp&, const SearchResp&) = default;
  friend constexpr auto json_record(json::tag<SearchResp>) {
    return json::record("SearchResp", json::field("messages", &SearchResp::messages),
                        json::field("has_more", &SearchResp::has_more));
  }
};

}  // namespace core::wire
