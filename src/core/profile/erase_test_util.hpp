/*
 * Both fakes wrap the real implementation and divert only what a test has armed: the store
 * forwards to a credential store over a vault file, and the hooks start from the standard set with
 * three of them replaced. A test sets the public switches first, runs the erasure, then reads the
 * recorded attempts and pauses. The hooks keep a pointer to their FakeFiles, so that object must
 * outlive them.
 */
#pragma once
// For the tests of forgetting a profile: the file credential store with
// switches that make its listing or chosen deletions fail, and a file
// remover on a clock that moves only when the erasure sleeps.
#include "core/profile/erase.hpp"
#include "core/profile/folders.hpp"
#include "keystore/wincred.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_vault.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace core::profile::testing {

class FileStore final : public keystore::SecretStore {
 public:
  explicit FileStore(const std::filesystem::path& dir)
      : inner_(keystore::wincred::Options{.vault = platform::open_file_vault(dir / "vault"),
                                          .lock = platform::open_file_lock(dir / "vault.lock")}) {}
  std::string debug() const override { return inner_.debug(); }
  keystore::BackendKind kind() const noexcept override { return inner_.kind(); }
  std::expected<void, keystore::KeystoreError> set(std::string_view n, std::span<const std::uint8_t> s) override {
    return inner_.set(n, s);
  }
  std::expected<std::optional<base::SecretBytes>, keystore::KeystoreError> get(std::string_view n) override {
    return inner_.get(n);
  }
  std::expected<bool, keystore::KeystoreError> remove(std::string_view n) override {
    if (refuse_remove.contains(std::string(n))) return std::unexpected(keystore::KeystoreError::backend(n, "refused"));
    return inner_.remove(n);
  }
  std::expected<std::vector<std::string>, keystore::KeystoreError> list(std::string_view p) override {
    if (fail_list) return std::unexpected(keystore::KeystoreError::backend(p, "the vault cannot be read"));
    return inner_.list(p);
  }

  // Goes straight to the inner store, as has() and entries() do, so a test can still arrange and
  // inspect entries while the failure switches are on.
  void put(const std::string& name, std::string_view value) {
    ASSERT_TRUE(inner_.set(name, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()}));
  }
  bool has(const std::string& name) { return inner_.get(name).value().has_value(); }
  // The names of one profile's entries.
  std::set<std::string> entries(std::string_view id) {
    // An empty entry name leaves the prefix "vellum/<id>/"; its last slash keeps the entries of
    // p-10 out of a listing for p-1.
    auto names = inner_.list(keystore_name(id, "")).value();
    return {names.begin(), names.end()};
  }

  std::atomic<bool> fail_list{false};
  std::set<std::string> refuse_remove;

 private:
  keystore::wincred::WinCred inner_;
};

struct FakeFiles {
  EraseHooks::Clock::time_point now{};
  std::vector<std::string> attempts;
  std::vector<std::chrono::milliseconds> pauses;
  // name -> (how many attempts fail, negative: all; the error)
  std::map<std::string, std::pair<int, std::error_code>> failing;

  EraseHooks hooks() {
    EraseHooks h = EraseHooks::standard();
    auto real = h.remove_file;
    h.remove_file = [this, real](const std::filesystem::path& p) -> std::error_code {
      const std::string name = p.filename().string();
      attempts.push_back(name);
      // A count of 2 gives the error twice and then lets the real removal run; a negative count is
      // never lowered, so it fails for good. The key is the bare file name, so files of the same
      // name in different folders share one count.
      if (auto it = failing.find(name); it != failing.end() && it->second.first != 0) {
        if (it->second.first > 0) --it->second.first;
        return it->second.second;
      }
      return real(p);
    };
    h.now = [this] { return now; };
    // Finishes without real waiting. The coroutine reaches `this` through the closure, so the
    // hooks must live until the awaitable is done.
    h.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      pauses.push_back(d);
      now += d;
      co_return;
    };
    return h;
  }
};

}  // namespace core::profile::testing
