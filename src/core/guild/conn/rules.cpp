#include "core/guild/conn/rules.hpp"

#include <algorithm>

namespace core::guild {

namespace gw = wire::gateway;

namespace {

GuildFull* find_guild(std::vector<GuildFull>& guilds, const std::string& id) {
  auto it = std::find_if(guilds.begin(), guilds.end(), [&](const GuildFull& g) { return g.guild.id == id; });
  return it == guilds.end() ? nullptr : &*it;
}

// Overwrites the first element with the same key in place, or appends.
template <class T, class Key>
void replace_or_append(std::vector<T>& list, const T& item, Key key) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& e) { return key(e) == key(item); });
  if (it != list.end()) {
    *it = item;
  } else {
    list.push_back(item);
  }
}

bool id_lower(const std::string& a, const std::string& b) {
  // Unsigned byte order; a prefix sorts first.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

}  // namespace

void keep_voice_order(const std::vector<VoiceState>& old, std::vector<VoiceState>& fresh) {
  if (old.empty() || fresh.size() < 2) return;
  std::vector<bool> taken(fresh.size(), false);
  std::vector<VoiceState> out;
  out.reserve(fresh.size());
  for (const auto& o : old) {
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      if (taken[i] || fresh[i].user_id != o.user_id || fresh[i].channel_id != o.channel_id) continue;
      taken[i] = true;
      out.push_back(std::move(fresh[i]));
      break;
    }
  }
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (!taken[i]) out.push_back(std::move(fresh[i]));
  }
  fresh = std::move(out);
}

void upsert_guild_entry(std::vector<GuildFull>& guilds, GuildFull guild) {
  if (GuildFull* old = find_guild(guilds, guild.guild.id)) {
    keep_voice_order(old->voice_states, guild.voice_states);
    *old = std::move(guild);
  } else {
    guilds.push_back(std::move(guild));
  }
}

void merge_voice_state(std::vector<VoiceState>& states, const VoiceState& incoming) {
  auto it = std::find_if(states.begin(), states.end(), [&](const VoiceState& s) { return s.user_id == incoming.user_id; });
  if (it == states.end()) {
    if (incoming.channel_id) states.push_back(incoming);
    return;
  }
  if (!incoming.channel_id) {
    states.erase(it);
  } else if (it->channel_id && *it->channel_id == *incoming.channel_id) {
    *it = incoming;
  } else {
    states.erase(it);
    states.push_back(incoming);
  }
}

void note_last_message(std::vector<GuildFull>& guilds, const wire::Message& message) {
  GuildFull* g = find_guild(guilds, message.guild_id);
  if (!g) return;
  auto c = std::find_if(g->channels.begin(), g->channels.end(),
                        [&](const wire::Channel& ch) { return ch.id == message.channel_id; });
  if (c == g->channels.end()) return;
  if (!c->last_message_id || id_lower(*c->last_message_id, message.id)) c->last_message_id = message.id;
}

EventEffect apply_event_rules(std::vector<GuildFull>& guilds, const gw::WireGuildEvent& event,
                              const std::optional<std::string>& user_id) {
  EventEffect effect;
  const auto& p = event.payload;
  namespace ev = gw::event;
  switch (p.index()) {
    case ev::GuildCreate: {
      upsert_guild_entry(guilds, std::get<ev::GuildCreate>(p).guild);
      effect.save_index = true;
      break;
    }
    case ev::GuildUpdate: {  // the header only
      const auto& header = std::get<ev::GuildUpdate>(p);
      if (GuildFull* g = find_guild(guilds, header.id)) g->guild = header;
      effect.save_index = true;
      break;
    }
    case ev::ChannelCreate:
    case ev::ChannelUpdate: {
      const auto& ch = p.index() == ev::ChannelCreate ? std::get<ev::ChannelCreate>(p) : std::get<ev::ChannelUpdate>(p);
      if (GuildFull* g = find_guild(guilds, ch.guild_id)) {
        replace_or_append(g->channels, ch, [](const wire::Channel& c) -> const std::string& { return c.id; });
      }
      effect.save_index = true;
      break;
    }
    case ev::ChannelDelete: {
      const auto& d = std::get<ev::ChannelDelete>(p);
      if (GuildFull* g = find_guild(guilds, d.guild_id)) {
        std::erase_if(g->channels, [&](const wire::Channel& c) { return c.id == d.id; });
      }
      effect.save_index = true;
      break;
    }
    case ev::MessageCreate:
      note_last_message(guilds, std::get<ev::MessageCreate>(p));
      break;
    case ev::MemberAdd:
    case ev::MemberUpdate: {
      const auto& m = p.index() == ev::MemberAdd ? std::get<ev::MemberAdd>(p) : std::get<ev::MemberUpdate>(p);
      if (GuildFull* g = find_guild(guilds, m.guild_id)) {
        replace_or_append(g->members, m, [](const wire::Member& x) -> const std::string& { return x.user_id; });
      } else if (user_id && m.user_id == *user_id) {
        effect.refresh_guild = m.guild_id;
      }
      break;
    }
    case ev::MemberRemove: {
      const auto& r = std::get<ev::MemberRemove>(p);
      if (user_id && r.user_id == *user_id) {
        std::erase_if(guilds, [&](const GuildFull& g) { return g.guild.id == r.guild_id; });
        effect.save_index = true;
      } else if (GuildFull* g = find_guild(guilds, r.guild_id)) {
        std::erase_if(g->members, [&](const wire::Member& m) { return m.user_id == r.user_id; });
      }
      break;
    }
    case ev::RoleUpdate: {
      const auto& role = std::get<ev::RoleUpdate>(p);
      if (GuildFull* g = find_guild(guilds, role.guild_id)) {
        replace_or_append(g->roles, role, [](const wire::RoleInfo& x) -> const std::string& { return x.id; });
      }
      break;
    }
    case ev::VoiceStateChange: {
      const auto& v = std::get<ev::VoiceStateChange>(p);
      if (GuildFull* g = find_guild(guilds, v.guild_id)) merge_voice_state(g->voice_states, v);
      break;
    }
    default:  // the rest changes nothing held here
      break;
  }
  return effect;
}

}  // namespace core::guild
