#pragma once
// Certificate pins: the shared host -> pin table that every TLS handshake
// reads, a guard that installs a pin for one first-contact attempt, and the
// pin text of a certificate.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace net {

// A shared handle: copies refer to the same table. Hosts are keyed in ASCII
// lower case; pins are kept exactly as given.
class PinTable {
 public:
  static PinTable create();

  std::optional<std::string> get(std::string_view host) const;
  void insert(std::string_view host, std::string_view pin) const;
  // Whether the host had a pin.
  bool remove(std::string_view host) const;

  bool same_table(const PinTable& other) const noexcept { return inner_ == other.inner_; }

  struct Inner;

 private:
  friend class PinGuard;
  explicit PinTable(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

std::string debug_text(const PinTable& t);

// Installs a pin for one attempt. Dropped while armed, it puts the host's
// previous pin back, but only while the table still holds this guard's own
// pin: a pin recorded since (by a later success, or by another guard) stays.
//
// Attempts that find the same pin already on trial share that trial
// (`join`) instead of leaning on it unguarded: the pin is withdrawn only when
// the last holder ends without success, and a success by any holder settles it.
class PinGuard {
 public:
  PinGuard(const PinTable& table, std::string_view host, std::string_view pin);

  // Why `join` gave no share.
  enum class Miss : std::uint8_t {
    Settled,  // the table holds this pin outside any trial: nothing to guard
    NotHeld,  // the table holds another pin, or none, for the host
  };
  // A share of the trial that holds exactly `pin` for the host.
  static std::expected<PinGuard, Miss> join(const PinTable& table, std::string_view host, std::string_view pin);

  ~PinGuard();
  PinGuard(PinGuard&& other) noexcept;
  PinGuard& operator=(PinGuard&&) = delete;
  PinGuard(const PinGuard&) = delete;
  PinGuard& operator=(const PinGuard&) = delete;

  // The attempt succeeded: the pin stays.
  void keep() &&;

  const std::string& host() const noexcept { return host_; }
  bool armed() const noexcept { return armed_; }

 private:
  PinGuard(const PinTable& table, std::string_view host, std::uint64_t trial);
  void release(bool keep) noexcept;

  std::string host_;
  PinTable table_;
  bool armed_ = true;
  std::uint64_t id_ = 0;
};

// SHA-256 of the certificate's SubjectPublicKeyInfo, base64url without
// padding (43 characters); or "certificate parse: ..." for a bad certificate.
std::expected<std::string, std::string> spki_pin(std::span<const std::uint8_t> der);

// Compares lengths, then every byte without stopping at the first difference.
bool pins_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace net
