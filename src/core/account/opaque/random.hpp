#pragma once
// Where the OPAQUE steps draw their blinds, nonces and key seeds. The product
// always uses the system generator; tests hand in fixed values.
#include <cstdint>
#include <span>

namespace core::account::opaque {

class Random {
 public:
  virtual ~Random() = default;
  // Uniform random bytes.
  virtual void fill(std::span<std::uint8_t> out) = 0;
  // A uniform non-zero ristretto255 scalar (32 bytes, little-endian, reduced).
  virtual void scalar(std::span<std::uint8_t, 32> out) = 0;
};

// The operating system's cryptographic generator.
Random& system_random();

// Prepares libsodium (chooses the fast code paths); cheap after the first call.
void ensure_sodium();

}  // namespace core::account::opaque
