#pragma once
// Test aids for driving the OPAQUE steps with fixed values.
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/account/opaque/primitives.hpp"
#include "core/account/opaque/random.hpp"
#include "core/account/opaque/suite.hpp"

namespace opaque_server {

// The published vectors stretch with the identity function.
inline core::account::opaque::Ksf identity_ksf() {
  return [](std::span<const std::uint8_t> in) -> std::expected<base::SecretBytes, core::account::opaque::OpaqueError> {
    return base::SecretBytes(in);
  };
}

// The group's generator, a valid element that is nobody's key.
inline core::account::opaque::Element generator() {
  core::account::opaque::Element g{};
  const std::array<std::uint8_t, 32> one{1};
  core::account::opaque::scalar_mult_base(one, g);
  return g;
}

// Hands out fixed values in order; each draw must ask for exactly the size
// of the next value.
class ScriptedRandom final : public core::account::opaque::Random {
 public:
  ScriptedRandom() = default;
  explicit ScriptedRandom(std::vector<std::vector<std::uint8_t>> draws) : draws_(draws.begin(), draws.end()) {}

  void push(std::vector<std::uint8_t> v) { draws_.push_back(std::move(v)); }
  bool exhausted() const noexcept { return draws_.empty(); }

  void fill(std::span<std::uint8_t> out) override { take(out); }
  void scalar(std::span<std::uint8_t, 32> out) override { take(out); }

 private:
  void take(std::span<std::uint8_t> out) {
    if (draws_.empty()) throw std::logic_error("scripted random: no value left");
    if (draws_.front().size() != out.size()) {
      throw std::logic_error("scripted random: asked for " + std::to_string(out.size()) + " bytes, next value has " +
                             std::to_string(draws_.front().size()));
    }
    std::copy(draws_.front().begin(), draws_.front().end(), out.begin());
    draws_.pop_front();
  }

  std::deque<std::vector<std::uint8_t>> draws_;
};

}  // namespace opaque_server
