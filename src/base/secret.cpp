/*
 * Zeroes and compares secret memory through libsodium, whose wipe the optimiser cannot drop.
 */
#include "base/secret.hpp"

#include <sodium.h>

namespace base {

void wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

bool SecretBytes::equals(std::span<const std::uint8_t> other) const noexcept {
  if (other.size() != bytes_.size()) return false;
  // Two empty buffers match here, before possibly null pointers reach sodium_memcmp.
  if (bytes_.empty()) return true;
  return sodium_memcmp(bytes_.data(), other.data(), bytes_.size()) == 0;
}

}  // namespace base
