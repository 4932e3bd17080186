#pragma once
// Records of the instances that the core passes on to the pages as the
// instance sent them (members in text order), until their typed forms exist.
#include "json/tree.hpp"

namespace core::api {

using GuildFullDoc = json::Content;      // a guild with its channels, roles, members and voice states
using GuildEventDoc = json::Content;     // {"t": name, "d": payload}
using InvitePreviewDoc = json::Content;  // what a host tells of an invite

}  // namespace core::api
