#pragma once
// The cipher suite's cost triple, its text form and the Argon2id
// key-stretching function it names.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/account/opaque/error.hpp"

namespace core::account::opaque {

// Stretches the 64-byte OPRF output into 64 bytes.
//
// Argon2id takes tens of milliseconds and 64 MiB: whatever calls a finish step
// with it must do so on the blocking pool (base::run_blocking), never on an
// asynchronous worker.
using Ksf = std::function<std::expected<base::SecretBytes, OpaqueError>(std::span<const std::uint8_t> input)>;

inline constexpr std::string_view kSuitePrefix = "opaque-v1;ristretto255;tripledh-ristretto255-sha512;argon2id-v19";

struct OpaqueSuite {
  std::uint32_t m_cost = 0;  // KiB
  std::uint32_t t_cost = 0;  // passes
  std::uint32_t p_cost = 0;  // lanes

  // The suite this build registers with and always accepts.
  static constexpr OpaqueSuite build() { return {65536, 3, 1}; }

  // The strict suite text; the failure text names what was refused.
  static std::expected<OpaqueSuite, std::string> parse(std::string_view text);
  std::string to_text() const;

  // Checks the Argon2 parameter rules; the failure text names the broken rule.
  std::expected<void, std::string> check() const;

  // Argon2id v0x13 with these costs, a zero 16-byte salt and a 64-byte output.
  std::expected<Ksf, OpaqueError> ksf() const;

  bool operator==(const OpaqueSuite&) const = default;
};

}  // namespace core::account::opaque
