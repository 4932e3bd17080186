/*
 * Gives each reason for a failed update step a fixed lower-case word, usable at compile time.
 */
#pragma once
// Why an update step did not install a new version: the words its result carries.
#include <cstdint>
#include <string_view>

namespace core::update {

enum class SwapReason : std::uint8_t {
  AppDidNotExit,
  BadPackage,
  BadSignature,
  Downgrade,
  NotStaged,
  Disk,
  SwapFailed,
  SwapIncomplete,
  CrashedOnStart,
  LaunchFailed,
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// reason added without its word.
constexpr std::string_view to_string(SwapReason r) noexcept {
  switch (r) {
    case SwapReason::AppDidNotExit: return "app_did_not_exit";
    case SwapReason::BadPackage: return "bad_package";
    case SwapReason::BadSignature: return "bad_signature";
    case SwapReason::Downgrade: return "downgrade";
    case SwapReason::NotStaged: return "not_staged";
    case SwapReason::Disk: return "disk";
    case SwapReason::SwapFailed: return "swap_failed";
    case SwapReason::SwapIncomplete: return "swap_incomplete";
    case SwapReason::CrashedOnStart: return "crashed_on_start";
    case SwapReason::LaunchFailed: return "launch_failed";
  }
  // Reached only by a value that is no enumerator, such as one cast from a number.
  return "";
}

}  // namespace core::update
