#pragma once
// The published OPAQUE-3DH ristretto255-SHA512 test vectors, read at run time.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace opaque_server {

struct OpaqueVector {
  bool fake = false;
  std::vector<std::uint8_t> context;
  std::map<std::string, std::vector<std::uint8_t>> inputs, intermediates, outputs;

  // Throws when the vector has no such value.
  const std::vector<std::uint8_t>& input(const std::string& name) const;
  const std::vector<std::uint8_t>& output(const std::string& name) const;
  bool has_input(const std::string& name) const { return inputs.contains(name); }
};

// Reads the vector file (a JSON array of {config, inputs, intermediates, outputs}).
std::vector<OpaqueVector> load_opaque_vectors(const std::string& path);

// Runs a program (no shell) and returns what it printed; throws when it fails.
std::string capture_output(const std::vector<std::string>& args);

std::vector<std::uint8_t> from_hex(const std::string& hex);
std::string to_hex(const std::vector<std::uint8_t>& bytes);

}  // namespace opaque_server
