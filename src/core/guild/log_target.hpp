#pragma once
// The log target of the guild room's records, one constant for its sources
// (the library is built a few sources to a translation unit).
#include <string_view>

namespace core::guild {

inline constexpr std::string_view kGuildLogTarget = "vellum_core::guild";

}  // namespace core::guild
