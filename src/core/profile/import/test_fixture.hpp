#pragma once
// Old installs on disk for the import tests: real folders, a profile.db made
// by the sqlite3 shell, its store generation sealed by python3-nacl (not by
// our own sealing), the credential entries in a memory store, and real
// processes holding the old install's lock or running its program file.
#include "core/profile/folders.hpp"
#include "core/profile/records.hpp"
#include "core/profile/seal.hpp"
#include "core/profile/test_util.hpp"
#include "json/record.hpp"
#include "keystore/testing/memory_store.hpp"
#include "platform/testing/peer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace core::profile::import::testing {

namespace fs = std::filesystem;
using core::profile::testing::quote;
using core::profile::testing::shell;
using core::profile::testing::write_file;
using core::profile::testing::read_file;

inline void put_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  write_file(p, text);
}

inline std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// True when the peers are there: the sqlite3 shell and python3-nacl. Under
// CI a missing one fails the test.
inline bool have_peers() {
  const bool ok = std::system("sqlite3 -version >/dev/null 2>&1") == 0 &&
                  std::system("/usr/bin/python3 -c 'import nacl.bindings' >/dev/null 2>&1") == 0;
  if (!ok && platform::testing::in_ci()) ADD_FAILURE() << "sqlite3 and python3-nacl are needed (scripts/setup)";
  return ok;
}

// nonce || ciphertext || tag of `plain` for one table and row, sealed by python3-nacl.
inline std::vector<std::uint8_t> nacl_seal(const fs::path& work, std::span<const std::uint8_t> key,
                                           std::string_view table, std::string_view row, const std::string& plain) {
  const auto script = work / "seal.py";
  if (!fs::exists(script))
    write_file(script,
               "import sys\n"
               "from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt as enc\n"
               "key, nonce, ad = (bytes.fromhex(a) for a in sys.argv[1:4])\n"
               "plain = sys.stdin.buffer.read()\n"
               "sys.stdout.write((nonce + enc(plain, ad, nonce, key)).hex())\n");
  std::vector<std::uint8_t> nonce(kSealNonceBytes);
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0x40 + i);
  const auto in = work / "plain.bin";
  write_file(in, plain);
  const std::string out = shell("/usr/bin/python3 " + quote(script.string()) + " " + hex(key) + " " + hex(nonce) +
                                " " + hex(seal_associated_data(table, row)) + " < " + quote(in.string()));
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < out.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(out.substr(i, 2), nullptr, 16)));
  return bytes;
}

struct ProfileSpec {
  std::string id = "p-old";
  std::uint64_t db_gen = 3;
  std::string db_nonce = "00112233445566778899aabbccddeeff";
  // The meta row's profile_id as stored; none: the id itself.
  std::optional<std::string> meta_id;
  bool with_generation_row = true;
};

// Makes `profile.db` in `folder` with the `meta` rows of a profile, its
// generation sealed under `key`.
inline void make_profile_db(const fs::path& folder, const ProfileSpec& spec, std::span<const std::uint8_t> key,
                            const fs::path& work) {
  fs::create_directories(folder);
  // The same profile is made once per test program; later ones are copies.
  static std::map<std::string, std::string> made;
  const std::string recipe = spec.id + "|" + std::to_string(spec.db_gen) + "|" + spec.db_nonce + "|" +
                             spec.meta_id.value_or("-") + "|" + (spec.with_generation_row ? "g" : "") + "|" + hex(key);
  if (auto it = made.find(recipe); it != made.end()) {
    write_file(folder / "profile.db", it->second);
    return;
  }
  std::string sql =
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value BLOB NOT NULL) STRICT;"
      "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT;"
      "INSERT INTO meta VALUES ('profile_id', CAST(" + quote(spec.meta_id.value_or(spec.id)) + " AS BLOB));";
  if (spec.with_generation_row) {
    DbGen gen{spec.db_gen, spec.db_nonce};
    const auto sealed = nacl_seal(work, key, "meta", "store_generation", json::to_json(gen));
    sql += "INSERT INTO meta VALUES ('store_generation', X'" + hex(sealed) + "');";
  }
  core::profile::testing::sqlite3(folder / "profile.db", sql);
  made[recipe] = read_file(folder / "profile.db");
}

// An old install: `<root>/brindle` (unless told otherwise), `<root>/data`
// with the profile, and its credential entries in `store`.
struct OldInstall {
  fs::path root;
  fs::path data;
  std::string id;
  std::vector<std::uint8_t> key;

  static OldInstall make(const fs::path& root, keystore::testing::MemoryStore& store, const ProfileSpec& spec = {},
                         bool with_program = true) {
    OldInstall o{root, root / "data", spec.id, std::vector<std::uint8_t>(kStorageKeyBytes)};
    for (std::size_t i = 0; i < o.key.size(); ++i) o.key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    fs::create_directories(o.data);
    if (with_program) put_file(root / "brindle", "#!/bin/sh\n");
    put_file(o.data / "profile_id", spec.id + "\n");
    make_profile_db(o.data, spec, o.key, root.parent_path());
    put_file(o.data / "guild-hosts.json", "[]");
    put_file(o.data / "media" / "avatars" / "ab" / "abcd.png", "png bytes");
    store.put(keystore_name(spec.id, "storage-key"), o.key);
    store.put(keystore_name(spec.id, "generation"), json::to_json(GenRecord{spec.db_gen, std::nullopt, std::nullopt}));
    return o;
  }
};

// A process of our own making, killed and reaped when it goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // A group of its own, so that what it starts goes with it; no output,
    // so that nothing left over holds the test's own output open.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, args[0], &files, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits (bounded) until `ready()` holds; false when it never did.
template <class F>
bool wait_for(F ready) {
  for (int i = 0; i < 500; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// flock(1) holding `lock` until killed.
inline std::unique_ptr<Child> hold_with_flock(const fs::path& lock, const fs::path& work) {
  const fs::path ready = work / "flock-ready";
  fs::remove(ready);
  auto c = std::make_unique<Child>(std::vector<std::string>{
      "/usr/bin/flock", lock.string(), "/bin/sh", "-c", "touch " + quote(ready.string()) + "; exec sleep 300"});
  EXPECT_TRUE(wait_for([&] { return fs::exists(ready); })) << "flock never took " << lock;
  return c;
}

// The old install's program file is a copy of sleep(1), running.
inline std::unique_ptr<Child> run_as_program(const fs::path& program) {
  fs::remove(program);
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  auto c = std::make_unique<Child>(std::vector<std::string>{program.string(), "300"});
  EXPECT_TRUE(wait_for([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(c->pid()) + "/exe", ec) == program;
  })) << "the program never ran";
  return c;
}

}  // namespace core::profile::import::testing
