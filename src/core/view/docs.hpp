#pragma once
// Records of the instances that the core passes on to the pages as the
// instance sent them (members in text order), until their typed forms exist.
#include "json/tree.hpp"

namespace core::view {

using GuildEventDoc = json::Content;  // {"t": name, "d": payload}

}  // namespace core::view
