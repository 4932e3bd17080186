/*
 * Holds credentials in a map and a lock in a timed mutex, both with failures that tests can
 * inject. Each vault operation takes the mutex, then asks take_failure, which counts the call and
 * may end it before the entries are touched; put and peek go straight to the entries. FakeLock
 * keeps the lock itself apart from the mutex over its records, and the guard it hands out undoes
 * both when destroyed.
 */
#include "platform/testing/fake_vault.hpp"

#include <algorithm>
#include <cctype>

namespace platform::testing {
namespace {

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  // std::equal reads as many characters of s as prefix has, so a shorter s must be turned away
  // first.
  if (s.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

// Call with mu_ held. With times at 2, the first call leaves 1, the second reaches 0 and erases
// the entry, and the third goes through. Only a positive count runs down.
std::optional<VaultError> FakeVault::take_failure(Op op) {
  ++calls_[op];
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  // Copied first, because the erase below destroys the stored one.
  VaultError e = it->second.error;
  if (it->second.times > 0 && --it->second.times == 0) failures_.erase(it);
  return e;
}

std::expected<base::SecretBytes, VaultError> FakeVault::read(std::string_view target) {
  std::lock_guard lk(mu_);
  if (auto f = take_failure(Op::Read)) return std::unexpected(*f);
  auto it = entries_.find(std::string(target));
  if (it == entries_.end()) return std::unexpected(VaultError::missing());
  return it->second.blob.clone();
}

std::expected<void, VaultError> FakeVault::write(std::string_view target, std::span<const std::uint8_t> blob) {
  std::lock_guard lk(mu_);
  if (auto f = take_failure(Op::Write)) return std::unexpected(*f);
  // Checked before the map is touched, so a blob that is too long leaves the old credential as it
  // was.
  if (blob.size() > kMaxBlob) return std::unexpected(VaultError{VaultError::Kind::TooLong, "blob too long"});
  auto& e = entries_[std::string(target)];
  e.blob = base::SecretBytes(blob);
  // Overwriting keeps the number of copies: a target put with 3 still needs three removes after a
  // write.
  e.copies = std::max(e.copies, 1);
  return {};
}

std::expected<void, VaultError> FakeVault::remove(std::string_view target) {
  std::lock_guard lk(mu_);
  if (auto f = take_failure(Op::Remove)) return std::unexpected(*f);
  auto it = entries_.find(std::string(target));
  if (it == entries_.end()) return std::unexpected(VaultError::missing());
  // With 2 copies the first remove leaves the target readable, and the second erases it.
  if (--it->second.copies == 0) entries_.erase(it);
  return {};
}

std::expected<std::vector<std::string>, VaultError> FakeVault::enumerate(std::string_view prefix) {
  std::lock_guard lk(mu_);
  // Noted ahead of the failure check, so failed calls show up in enumerated() too.
  enumerated_.emplace_back(prefix);
  if (auto f = take_failure(Op::Enumerate)) return std::unexpected(*f);
  std::vector<std::string> out;
  // Reverse order, so that a store that forgets to sort is caught.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (starts_with_ignoring_case(it->first, prefix)) out.push_back(it->first);
  if (out.empty()) return std::unexpected(VaultError::missing());
  return out;
}

void FakeVault::fail(Op op, VaultError error, int times) {
  std::lock_guard lk(mu_);
  failures_.insert_or_assign(op, Failure{std::move(error), times});
}

void FakeVault::put(std::string_view target, std::span<const std::uint8_t> blob, int copies) {
  std::lock_guard lk(mu_);
  entries_.insert_or_assign(std::string(target), Entry{base::SecretBytes(blob), copies});
}

std::optional<std::vector<std::uint8_t>> FakeVault::peek(std::string_view target) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(std::string(target));
  if (it == entries_.end()) return std::nullopt;
  auto s = it->second.blob.span();
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

int FakeVault::copies(std::string_view target) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(std::string(target));
  return it == entries_.end() ? 0 : it->second.copies;
}

std::size_t FakeVault::calls(Op op) const {
  std::lock_guard lk(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<std::string> FakeVault::enumerated() const {
  std::lock_guard lk(mu_);
  return enumerated_;
}

// Refers to the FakeLock without owning it, so the lock must outlive the guard. As with any std
// mutex, the thread that acquired must also release.
class FakeLock::Hold final : public LockHold {
 public:
  explicit Hold(FakeLock& lock) : lock_(lock) {}
  ~Hold() override {
    {
      std::lock_guard lk(lock_.mu_);
      // Cleared before the unlock; afterwards it could overwrite the true set by the next holder.
      lock_.held_ = false;
    }
    lock_.lock_.unlock();
  }

 private:
  FakeLock& lock_;
};

std::expected<LockGuard, LockError> FakeLock::acquire(std::chrono::milliseconds limit) {
  {
    std::lock_guard lk(mu_);
    limits_.push_back(limit);
    // The limit is recorded even for a failed acquire, while acquisitions_ counts successes. mu_
    // is let go before the wait, since a holder needs it to release. A failure set during the wait
    // does not affect this call.
    if (failure_) return std::unexpected(*failure_);
  }
  if (!lock_.try_lock_for(limit)) return std::unexpected(LockError{LockError::Kind::TimedOut, "timed out"});
  std::lock_guard lk(mu_);
  ++acquisitions_;
  held_ = true;
  return LockGuard(std::make_unique<Hold>(*this));
}

void FakeLock::fail(std::optional<LockError> error) {
  std::lock_guard lk(mu_);
  failure_ = std::move(error);
}

std::size_t FakeLock::acquisitions() const {
  std::lock_guard lk(mu_);
  return acquisitions_;
}

bool FakeLock::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

std::vector<std::chrono::milliseconds> FakeLock::limits() const {
  std::lock_guard lk(mu_);
  return limits_;
}

}  // namespace platform::testing
