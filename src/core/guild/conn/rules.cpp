/*
 * Applies gateway events to the list of guilds held for a host. Both public overloads of
 * apply_event_rules() lead to one template, which picks the rule by the payload's index, changes
 * the list in place and returns what the caller still has to do: save the index or fetch a guild.
 * Guilds may be shared with snapshots, so the code looks before it asks for a mutable entry. Equal
 * texts are made to share storage, and voice lists keep a steady order.
 */
#include "core/guild/conn/rules.hpp"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <utility>

namespace core::guild {

namespace gw = wire::gateway;

namespace {

// The guild to change, unshared from any snapshot that holds it.
GuildFull* find_guild(GuildList& guilds, std::string_view id) {
  // Asking for a mutable entry is what unshares it, so call this only when a change will follow.
  return guilds.find_mut([&](const GuildFull& g) { return g.guild.id == id; });
}
// The read-only search: the entry stays shared with the snapshots.
const GuildFull* peek_guild(const GuildList& guilds, std::string_view id) {
  return guilds.find_if([&](const GuildFull& g) { return g.guild.id == id; });
}

// Overwrites the first element with the same key, or appends. A shared
// chunk is copied with the item in place of the one it replaces.
template <class T, std::size_t N, class Key, class Item>
void replace_or_append(base::SharedList<T, N>& list, Item&& item, Key key) {
  const auto same = [&](const T& e) { return key(e) == key(item); };
  // (replace_first takes the item only when it finds its place)
  if (!list.replace_first(same, std::forward<Item>(item))) list.push_back(std::forward<Item>(item));
}

// The event's own part, moved out when the event is ours to take apart.
template <class E, class P>
decltype(auto) part(P& p) {
  // E decides, not P: a const event yields a const reference, so the assignment copies; any other
  // yields an rvalue, so it moves and the part must not be read again.
  if constexpr (std::is_const_v<std::remove_reference_t<E>>) return std::as_const(p);
  else return std::move(p);
}

// The comparison is by bytes and not by number: "ab" comes before "abc", but "10" comes before
// "9".
bool id_lower(const std::string& a, const std::string& b) {
  // Unsigned byte order; a prefix sorts first.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

// A member from an event takes the blocks of the guild's own texts and of
// the member it replaces where they are equal, so that an update does not
// undo what the ready shared.
void share_member_texts(wire::Member& m, const GuildFull& g, const wire::Member* old) {
  // Every member of a guild repeats its id, so the first member's block can serve the newcomer
  // too.
  if (!g.members.empty() && g.members[0].guild_id == m.guild_id) m.guild_id = g.members[0].guild_id;
  if (!old) return;
  // Assigns only between equal texts: the value stays the same and just the storage behind it
  // changes.
  const auto take = [](base::SharedText& t, const base::SharedText& from) {
    if (t == from) t = from;
  };
  take(m.user_id, old->user_id);
  take(m.handle, old->handle);
  take(m.display_name, old->display_name);
  take(m.description_md, old->description_md);
  if (m.avatar_sha256 && old->avatar_sha256) take(*m.avatar_sha256, *old->avatar_sha256);
  if (m.badge && old->badge) take(*m.badge, *old->badge);
  // Roles may have been reordered, added or dropped, so each one is compared with all the old
  // ones.
  for (auto& r : m.roles) {
    for (const auto& o : old->roles) take(r, o);
  }
}

}  // namespace

// One pool serves the whole span, so a user who is in several of these guilds has the name texts
// shared across them. The guild id needs no pool, as one block per guild is enough.
void share_texts(std::span<GuildFull> guilds) {
  base::TextPool pool;
  for (auto& g : guilds) {
    const base::SharedText id(g.guild.id);
    g.members.for_each_mut([&](wire::Member& m) {
      if (m.guild_id == id) m.guild_id = id;
      pool.share(m.user_id);
      pool.share(m.handle);
      pool.share(m.display_name);
      if (m.avatar_sha256) pool.share(*m.avatar_sha256);
      for (auto& r : m.roles) pool.share(r);
    });
  }
}

void share_texts(GuildFull& guild) { share_texts(std::span<GuildFull>(&guild, 1)); }

// Reorders a fresh voice list to follow the held one. Entries with the same user and channel come
// first in their old order, and the rest follow in the order they arrived. With A, B, C held and
// C, D, A fresh, the result is A, C, D.
void keep_voice_order(const VoiceList& old, VoiceList& fresh) {
  if (old.empty() || fresh.size() < 2) return;
  std::vector<VoiceState> items = std::move(fresh).take();
  std::vector<bool> taken(items.size(), false);
  std::vector<VoiceState> out;
  out.reserve(items.size());
  for (const auto& o : old) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      // `taken` is tested first because a taken item has been moved from and its fields no longer
      // count. It also keeps an item from being used twice.
      if (taken[i] || items[i].user_id != o.user_id || items[i].channel_id != o.channel_id) continue;
      taken[i] = true;
      out.push_back(std::move(items[i]));
      break;
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!taken[i]) out.push_back(std::move(items[i]));
  }
  fresh = VoiceList(std::move(out));
}

void upsert_guild_entry(GuildList& guilds, GuildFull guild) {
  share_texts(guild);
  if (GuildFull* old = find_guild(guilds, guild.guild.id)) {
    // Must run before the assignment below, which overwrites the old order.
    keep_voice_order(old->voice_states, guild.voice_states);
    *old = std::move(guild);
  } else {
    guilds.push_back(std::move(guild));
  }
}

namespace {

// Keeps at most one entry for the user of an event. A first join is appended, a leave is erased, a
// change within the same channel keeps its place, and a switch of channel goes to the end. With A
// and B in one channel, A moving to another leaves B, A.
template <class V>
void merge_voice(VoiceList& states, V&& incoming) {
  const auto same_user = [&](const VoiceState& s) { return s.user_id == incoming.user_id; };
  const VoiceState* held = states.find_if(same_user);
  if (!held) {
    // A leave for a user who is not held changes nothing.
    if (incoming.channel_id) states.push_back(std::forward<V>(incoming));
    return;
  }
  if (!incoming.channel_id) {
    states.erase_first(same_user);
  } else if (held->channel_id && *held->channel_id == *incoming.channel_id) {
    states.replace_first(same_user, std::forward<V>(incoming));
  } else {
    // The erase compares against `incoming`, so it has to come before the push, which may move it
    // away.
    states.erase_first(same_user);
    states.push_back(std::forward<V>(incoming));
  }
}

}  // namespace

void merge_voice_state(VoiceList& states, const VoiceState& incoming) { merge_voice(states, incoming); }
void merge_voice_state(VoiceList& states, VoiceState&& incoming) { merge_voice(states, std::move(incoming)); }

// Moves a channel's last message id forward, never back: a late or repeated message with a lower
// or equal id is ignored, as is one for an unknown guild or channel.
void note_last_message(GuildList& guilds, const wire::Message& message) {
  // Look before touching: a message that does not move the id forward
  // must not unshare the guild or its channels.
  const GuildFull* seen = peek_guild(guilds, message.guild_id);
  if (!seen) return;
  const auto same = [&](const wire::Channel& ch) { return ch.id == message.channel_id; };
  const wire::Channel* c = seen->channels.find_if(same);
  if (!c || (c->last_message_id && !id_lower(*c->last_message_id, message.id))) return;
  // Both searches succeed without a check, since the same guild and channel were found just above.
  find_guild(guilds, message.guild_id)->channels.find_mut(same)->last_message_id = message.id;
}

namespace {

// E is a const event (its parts are copied in) or one to take apart.
template <class E>
EventEffect apply_rules(GuildList& guilds, E& event, const std::optional<std::string>& user_id) {
  EventEffect effect;
  auto& p = event.payload;
  namespace ev = gw::event;
  // The payload is chosen by position and not by type, because some events, such as channel create
  // and update, are handled as the same kind of value.
  switch (p.index()) {
    case ev::GuildCreate: {
      upsert_guild_entry(guilds, GuildFull(part<E>(std::get<ev::GuildCreate>(p).guild)));
      effect.save_index = true;
      break;
    }
    case ev::GuildUpdate: {  // the header only
      auto& header = std::get<ev::GuildUpdate>(p);
      // Channels, members and voice states of the held guild stay as they are. An update for a
      // guild not held adds nothing, yet still asks for a save.
      if (GuildFull* g = find_guild(guilds, header.id)) g->guild = part<E>(header);
      effect.save_index = true;
      break;
    }
    case ev::ChannelCreate:
    // An update for a channel not held adds it, and a create for one already held replaces it, so
    // repeated events leave no duplicates.
    case ev::ChannelUpdate: {
      auto& ch = p.index() == ev::ChannelCreate ? std::get<ev::ChannelCreate>(p) : std::get<ev::ChannelUpdate>(p);
      if (GuildFull* g = find_guild(guilds, ch.guild_id)) {
        replace_or_append(g->channels, part<E>(ch), [](const wire::Channel& c) -> std::string_view { return c.id; });
      }
      effect.save_index = true;
      break;
    }
    case ev::ChannelDelete: {
      const auto& d = std::get<ev::ChannelDelete>(p);
      if (GuildFull* g = find_guild(guilds, d.guild_id)) {
        g->channels.erase_if([&](const wire::Channel& c) { return c.id == d.id; });
      }
      effect.save_index = true;
      break;
    }
    case ev::MessageCreate:
      note_last_message(guilds, std::get<ev::MessageCreate>(p));
      break;
    case ev::MemberAdd:
    case ev::MemberUpdate: {
      auto& m = p.index() == ev::MemberAdd ? std::get<ev::MemberAdd>(p) : std::get<ev::MemberUpdate>(p);
      if (GuildFull* g = find_guild(guilds, m.guild_id)) {
        // Taken out before the search, so from here on `item` is read and not `m`, which may have
        // been moved from.
        wire::Member item = part<E>(m);
        const auto same = [&](const wire::Member& x) { return x.user_id == item.user_id; };
        if (wire::Member* held = g->members.find_mut(same)) {
          // The held member lends its texts here and is overwritten on the next line, so the order
          // matters.
          share_member_texts(item, *g, held);
          *held = std::move(item);
        } else {
          share_member_texts(item, *g, nullptr);
          g->members.push_back(std::move(item));
        }
      } else if (user_id && m.user_id == *user_id) {
        // The user's own membership in a guild not held: a member event lacks the guild itself, so
        // the caller is told to fetch it. Other users' events for such a guild are dropped.
        effect.refresh_guild = m.guild_id;
      }
      break;
    }
    case ev::MemberRemove: {
      const auto& r = std::get<ev::MemberRemove>(p);
      // When the user is the one removed, the whole guild leaves the list and the index must be
      // saved; for anyone else only the member entry goes.
      if (user_id && r.user_id == *user_id) {
        guilds.erase_if([&](const GuildFull& g) { return g.guild.id == r.guild_id; });
        effect.save_index = true;
      } else if (GuildFull* g = find_guild(guilds, r.guild_id)) {
        g->members.erase_if([&](const wire::Member& m) { return m.user_id == r.user_id; });
      }
      break;
    }
    case ev::RoleUpdate: {
      auto& role = std::get<ev::RoleUpdate>(p);
      if (GuildFull* g = find_guild(guilds, role.guild_id)) {
        replace_or_append(g->roles, part<E>(role), [](const wire::RoleInfo& x) -> const std::string& { return x.id; });
      }
      break;
    }
    case ev::VoiceStateChange: {
      auto& v = std::get<ev::VoiceStateChange>(p);
      if (GuildFull* g = find_guild(guilds, v.guild_id)) merge_voice(g->voice_states, part<E>(v));
      break;
    }
    default:  // the rest changes nothing held here
      break;
  }
  return effect;
}

}  // namespace

EventEffect apply_event_rules(GuildList& guilds, const gw::WireGuildEvent& event,
                              const std::optional<std::string>& user_id) {
  // E is deduced as const here, so the parts are copied and the caller's event stays whole.
  return apply_rules(guilds, event, user_id);
}
EventEffect apply_event_rules(GuildList& guilds, gw::WireGuildEvent&& event,
                              const std::optional<std::string>& user_id) {
  // A named rvalue reference is an lvalue, so E is deduced as non-const and the parts are moved
  // out of the event.
  return apply_rules(guilds, event, user_id);
}

}  // namespace core::guild
