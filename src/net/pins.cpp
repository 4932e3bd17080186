/*
 * Keeps a table of host pins behind one reader-writer lock, lets a guard put a pin on trial, and
 * derives a certificate's pin text. Pins and live guard records share that lock, so a trial's two
 * sides change together. The guard constructor installs an entry marked with its id and stores
 * what it replaced; join adds a holder to such a trial; release, reached through keep or the
 * destructor, settles or undoes it. An entry with a nonzero owner has a live record in guards, and
 * join relies on that.
 */
#include "net/pins.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "net/config.hpp"

namespace net {

namespace {

// SipHash with a key drawn once per process, so that hosts from outside
// cannot be chosen to collide.
struct KeyedHash {
  // The key is drawn on the first hash and reused, since a later change would make stored hosts
  // unfindable. sodium_init returns 1 when already initialised, so a negative result alone aborts.
  std::size_t operator()(const std::string& s) const noexcept {
    static const auto key = [] {
      std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
      if (sodium_init() < 0) std::abort();
      randombytes_buf(k.data(), k.size());
      return k;
    }();
    std::uint64_t out = 0;
    crypto_shorthash(reinterpret_cast<unsigned char*>(&out), reinterpret_cast<const unsigned char*>(s.data()),
                     s.size(), key.data());
    return static_cast<std::size_t>(out);
  }
};

// A pin and, while a first-contact attempt has it on trial, the guard that
// installed it (0 for a settled pin).
struct Entry {
  std::string pin;
  std::uint64_t owner = 0;
};

// One trial: what its end without success puts back, and how many guards
// hold it.
struct GuardRecord {
  std::string host;
  std::optional<Entry> previous;
  std::uint32_t holders = 1;
};

}  // namespace

struct PinTable::Inner {
  mutable std::shared_mutex mu;
  // Keys must already be in ASCII lower case, because the map compares them byte for byte.
  std::unordered_map<std::string, Entry, KeyedHash> pins;
  // Live guards: what each would put back.
  std::unordered_map<std::uint64_t, GuardRecord> guards;
  // Starts at 1, which leaves 0 free to mean settled.
  std::uint64_t next_guard = 1;
};

PinTable PinTable::create() { return PinTable(std::make_shared<Inner>()); }

std::optional<std::string> PinTable::get(std::string_view host) const {
  auto key = ascii_lower(host);
  std::shared_lock lock(inner_->mu);
  auto it = inner_->pins.find(key);
  if (it == inner_->pins.end()) return std::nullopt;
  return it->second.pin;
}

void PinTable::insert(std::string_view host, std::string_view pin) const {
  auto key = ascii_lower(host);
  std::unique_lock lock(inner_->mu);
  // Owner 0 takes the entry away from a running trial, whose end then leaves this pin alone.
  inner_->pins.insert_or_assign(std::move(key), Entry{std::string(pin), 0});
}

bool PinTable::remove(std::string_view host) const {
  auto key = ascii_lower(host);
  std::unique_lock lock(inner_->mu);
  return inner_->pins.erase(key) > 0;
}

std::string debug_text(const PinTable&) { return "PinTable { inner: RwLock { .. } }"; }

// Stacks a new trial on whatever the host has, even another trial's entry. The old entry is copied
// before it is overwritten, together with its owner, which release needs to recognise stacked
// guards.
PinGuard::PinGuard(const PinTable& table, std::string_view host, std::string_view pin)
    : host_(host), table_(table) {
  auto key = ascii_lower(host);
  auto& in = *table_.inner_;
  std::unique_lock lock(in.mu);
  id_ = in.next_guard++;
  std::optional<Entry> previous;
  if (auto it = in.pins.find(key); it != in.pins.end()) previous = it->second;
  in.pins.insert_or_assign(key, Entry{std::string(pin), id_});
  in.guards.emplace(id_, GuardRecord{std::move(key), std::move(previous)});
}

// Takes over a share that join has already counted. It runs while join holds the table's lock, so
// locking here would deadlock.
PinGuard::PinGuard(const PinTable& table, std::string_view host, std::uint64_t trial)
    : host_(host), table_(table), id_(trial) {}

std::expected<PinGuard, PinGuard::Miss> PinGuard::join(const PinTable& table, std::string_view host,
                                                       std::string_view pin) {
  auto key = ascii_lower(host);
  auto& in = *table.inner_;
  std::unique_lock lock(in.mu);
  auto it = in.pins.find(key);
  if (it == in.pins.end() || !pins_equal(it->second.pin, pin)) return std::unexpected(Miss::NotHeld);
  if (it->second.owner == 0) return std::unexpected(Miss::Settled);
  // Counted under the same lock as the lookup, so the trial cannot end between finding it and
  // sharing it.
  in.guards.at(it->second.owner).holders += 1;
  return PinGuard(table, host, it->second.owner);
}

// The share moves without changing the holder count. Disarming the source keeps its destructor
// from giving up the same share twice.
PinGuard::PinGuard(PinGuard&& other) noexcept
    : host_(std::move(other.host_)), table_(other.table_), armed_(other.armed_), id_(other.id_) {
  other.armed_ = false;
}

PinGuard::~PinGuard() {
  if (armed_) release(false);
}

void PinGuard::keep() && {
  if (armed_) release(true);
  armed_ = false;
}

// Ends one holder's share. A success by one holder erases the record at once, so the remaining
// holders find none and return without effect.
void PinGuard::release(bool keep) noexcept {
  auto& in = *table_.inner_;
  std::unique_lock lock(in.mu);
  auto rec = in.guards.find(id_);
  if (rec == in.guards.end()) return;
  // Other holders still try: the trial goes on without this one.
  if (!keep && --rec->second.holders > 0) return;
  auto& key = rec->second.host;
  auto current = in.pins.find(key);
  // False when the host was removed, pinned again by insert or covered by a later guard; the entry
  // then belongs to someone else and stays untouched.
  bool own = current != in.pins.end() && current->second.owner == id_;
  if (keep) {
    if (own) current->second.owner = 0;
  } else if (own) {
    if (rec->second.previous)
      current->second = *rec->second.previous;
    else
      in.pins.erase(current);
  }
  // A guard stacked on this one would put this guard's pin back: hand it
  // what this one would have restored (after a failure) or the settled pin
  // (after a success).
  for (auto& [id, other] : in.guards) {
    if (id == id_ || other.host != key || !other.previous || other.previous->owner != id_) continue;
    if (keep)
      other.previous->owner = 0;
    else
      other.previous = rec->second.previous;
  }
  // Must come last, as key and the previous entry used above live inside this record.
  in.guards.erase(rec);
}

bool pins_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// One DER element: where its contents start and end.
struct Tlv {
  unsigned char tag;
  std::size_t start, header, length;
  std::size_t end() const { return start + header + length; }
};

// Reads the element at pos, or nothing if its header or contents run past d. The bytes 30 82 01 0A
// give n = 2, length 0x010A = 266 and header 4.
std::optional<Tlv> read_tlv(std::span<const std::uint8_t> d, std::size_t pos) {
  if (pos + 2 > d.size()) return std::nullopt;
  Tlv t{d[pos], pos, 2, d[pos + 1]};
  if (t.length & 0x80) {
    std::size_t n = t.length & 0x7F;
    // n == 0 is the indefinite form, which DER does not allow.
    if (n == 0 || n > 4 || pos + 2 + n > d.size()) return std::nullopt;
    t.length = 0;
    for (std::size_t i = 0; i < n; ++i) t.length = (t.length << 8) | d[pos + 2 + i];
    t.header = 2 + n;
  }
  if (t.end() > d.size()) return std::nullopt;
  return t;
}

// The SubjectPublicKeyInfo element of a certificate, as it stands.
std::optional<std::span<const std::uint8_t>> find_spki(std::span<const std::uint8_t> der) {
  auto cert = read_tlv(der, 0);
  if (!cert || cert->tag != 0x30) return std::nullopt;
  // Starting at the end of the header steps into the certificate's contents; continuing from end()
  // steps over an element to its sibling.
  auto tbs = read_tlv(der, cert->start + cert->header);
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  std::size_t pos = tbs->start + tbs->header;
  auto el = read_tlv(der, pos);
  // The version is left out of version 1 certificates, so it is skipped only if present.
  if (el && el->tag == 0xA0) {  // [0] version
    pos = el->end();
    el = read_tlv(der, pos);
  }
  // serialNumber, signature, issuer, validity, subject, then the key.
  for (int i = 0; i < 5 && el; ++i) el = read_tlv(der, el->end());
  // With too few fields the walk could leave tbs and reach the signature algorithm, also a
  // SEQUENCE; the end check rejects that.
  if (!el || el->tag != 0x30 || el->end() > tbs->end()) return std::nullopt;
  return der.subspan(el->start, el->header + el->length);
}

}  // namespace

// OpenSSL only decides whether the certificate parses; the digest covers the key element's bytes
// as they stand in der, not a re-encoding.
std::expected<std::string, std::string> spki_pin(std::span<const std::uint8_t> der) {
  // Drops errors left on this thread by earlier calls, so the reason reported below comes from
  // this parse.
  ERR_clear_error();
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) {
    auto code = ERR_get_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return std::unexpected(fmt::format("certificate parse: {}", reason ? reason : "not a DER certificate"));
  }
  X509_free(x);
  auto spki = find_spki(der);
  if (!spki) return std::unexpected(std::string("certificate parse: no subject public key info"));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, spki->data(), spki->size());
  // 32 bytes are 256 bits, so 43 characters of 6 bits, plus the terminator that the string
  // constructor below stops at.
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return std::string(text);
}

}  // namespace net
