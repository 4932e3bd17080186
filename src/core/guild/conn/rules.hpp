#pragma once
// What each dispatched guild event does to a host's guild list. Pure
// functions over the list; the caller holds the state's write lock.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/shared_list.hpp"

#include "core/wire/gateway.hpp"
#include "core/wire/guild.hpp"
#include "core/wire/message.hpp"

namespace core::guild {

using wire::GuildFull;
using wire::VoiceState;

// A host's guilds, each its own chunk: a state copy shares every guild, and
// an event copies only the guild it changes (whose lists share in turn).
using GuildList = base::SharedList<GuildFull, 1>;
using VoiceList = wire::VoiceStateList;

// Puts `fresh` in the order `old` had: old entries in turn take the first
// fresh entry of the same user and channel; unmatched fresh ones follow.
void keep_voice_order(const VoiceList& old, VoiceList& fresh);

// Makes the guilds' members share one block for each repeated text: the
// guild's id, role ids, and a user's id, handle, name and avatar across the
// guilds given together (a host's ready).
void share_texts(std::span<GuildFull> guilds);
void share_texts(GuildFull& guild);

// Replaces the guild of the same id (voice order kept) or appends it.
void upsert_guild_entry(GuildList& guilds, GuildFull guild);

// One user's voice presence into a guild's list, keeping join order; a user
// who moves channel goes to the end, one who leaves is removed.
void merge_voice_state(VoiceList& states, const VoiceState& incoming);
void merge_voice_state(VoiceList& states, VoiceState&& incoming);

// The channel's last message id moves forward only (byte-wise comparison).
void note_last_message(GuildList& guilds, const wire::Message& message);

struct EventEffect {
  std::optional<std::string> refresh_guild;  // a guild the user joined that the list lacks
  bool save_index = false;                   // the guild index rows must be saved
};

// Applies one event; `user_id` is the user's id on this host when known.
// Given the event to keep, the parts it stores are moved out of it.
EventEffect apply_event_rules(GuildList& guilds, const wire::gateway::WireGuildEvent& event,
                              const std::optional<std::string>& user_id);
EventEffect apply_event_rules(GuildList& guilds, wire::gateway::WireGuildEvent&& event,
                              const std::optional<std::string>& user_id);

}  // namespace core::guild
