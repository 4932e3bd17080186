/*
 * Exercises the folder helpers against real files, links and kernel locks, and the credential
 * helpers against an in-memory store. Tests that touch the disk work in a fresh temporary folder,
 * mostly by planting a state, making one call and checking both the result and what is left on
 * disk. The lock tests also start child processes, because only a separate process can show
 * whether a lock is visible outside or leaks through an inherited descriptor; they need `flock`,
 * `sleep` and Python on the machine.
 */
#include "core/profile/folders.hpp"

#include "keystore/testing/memory_store.hpp"
#include "platform/testing/file_size_limit.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; spawn() passes it on so that children get this
// process's environment.
extern char** environ;

namespace brindle_case_core_profile_folders_test {

namespace {

using namespace core::profile;

// The process id keeps test programs running side by side apart, and the counter does the same for
// instances within one program. The folder may still exist from an earlier process with the same
// id, so the constructor clears it first.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("brindle-folders-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error code overload is needed because an exception leaving a destructor would end the
    // whole test program.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text fails
// for a missing file too.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces earlier content. The stream closes on return, so the code under test sees the whole
// text.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

TEST(Folders, ActiveProfileDir) {
  const std::string id = "p-01hzy3kq1vq0s8m6n2c4d5e6f7";
  struct Case {
    const char* what;
    std::optional<std::string> file;  // active-profile.txt content
    bool make_folder;
    bool make_file_instead;
    bool picks_profile;
  };
  // Each fallback case breaks a different condition: opening the file, the UTF-8 check, the id
  // rule, or the folder test. The byte 0xff cannot occur in UTF-8, so that text is dropped before
  // its id is looked at.
  const Case cases[] = {
      {"valid id with line end", id + "\n", true, false, true},
      {"spaces around", "  " + id + " \t", true, false, true},
      {"no file", std::nullopt, true, false, false},
      {"upper case id", "P-01HZY3KQ1VQ0S8M6N2C4D5E6F7", true, false, false},
      {"folder missing", id, false, false, false},
      {"a file of that name", id, false, true, false},
      {"not UTF-8", id + "\xff", true, false, false},
      {"empty", "", true, false, false},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (c.make_folder) fs::create_directories(d.path() / "profiles" / id);
    if (c.make_file_instead) {
      fs::create_directories(d.path() / "profiles");
      write_file(d.path() / "profiles" / id, "x");
    }
    // An absent value leaves the file unwritten, while "" writes an empty one. The first case
    // fails on opening, the second because an empty id is invalid.
    if (c.file) write_file(d.path() / "active-profile.txt", *c.file);
    fs::path want = c.picks_profile ? d.path() / "profiles" / id : d.path();
    EXPECT_EQ(active_profile_dir(d.path()), want) << c.what;
  }
}

TEST(Folders, DataDirOf) {
  struct Case {
    fs::path in;
    fs::path out;
  };
  // Pure path work, so none of these folders has to exist. "/data/Profiles/p-1/" first loses its
  // empty last element, then its parent matches regardless of case. For "profiles/p-1" the parent
  // matches, but nothing is left above it, so the input comes back unchanged.
  const Case cases[] = {
      {"/data/profiles/p-1", "/data"},
      {"/data/PROFILES/p-1", "/data"},
      {"/data/Profiles/p-1/", "/data"},
      {"/data", "/data"},
      {"/data/other/p-1", "/data/other/p-1"},
      {"profiles/p-1", "profiles/p-1"},  // no folder above `profiles`
  };
  for (const auto& c : cases) EXPECT_EQ(data_dir_of(c.in), c.out) << c.in;
}

TEST(Folders, Marker) {
  TempDir d;
  EXPECT_EQ(read_id_marker(d.path()), std::nullopt);
  write_file(d.path() / "profile_id", " \n\t ");
  EXPECT_EQ(read_id_marker(d.path()), std::nullopt);
  // Shows where the two readers differ: read_id_marker() gives back any trimmed text, while
  // folder_profile_id() also applies the id rule, which upper case fails.
  write_file(d.path() / "profile_id", "  P-ABC  ");
  EXPECT_EQ(read_id_marker(d.path()), "P-ABC");
  EXPECT_EQ(folder_profile_id(d.path()), std::nullopt);
  write_file(d.path() / "profile_id", "p-abc\n");
  EXPECT_EQ(folder_profile_id(d.path()), "p-abc");
}

TEST(Folders, IdRule) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The limit is 64 bytes, inclusive. No "p-" prefix is required, as "0-9-a-z" shows, and "é"
  // fails because its bytes lie outside the allowed ASCII ranges.
  const Case cases[] = {
      {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"", false},     {"p_1", false},
      {"p-1", true},                {"P-1", false},                 {"p-é", false}, {"0-9-a-z", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_id(c.id), c.ok) << c.id;
}

TEST(Folders, NewIdsAndNonces) {
  auto id = new_profile_id();
  // Two characters for "p-" and 26 for the text form of a ULID.
  EXPECT_EQ(id.size(), 28u);
  EXPECT_EQ(id.substr(0, 2), "p-");
  EXPECT_TRUE(is_valid_id(id));
  EXPECT_NE(new_profile_id(), id);

  auto n = new_nonce();
  EXPECT_EQ(n.size(), 32u);
  EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(new_nonce(), n);

  EXPECT_EQ(keystore_name("p-1", "storage-key"), "vellum/p-1/storage-key");
}

TEST(Folders, KeystoreAccess) {
  keystore::testing::MemoryStore store;
  const auto name = keystore_name("p-1", "storage-key");
  // The outer layer tells whether the store worked, the inner one whether the entry exists, so a
  // missing entry is a success holding nothing.
  auto absent = keystore_get(store, name);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  store.put(keystore_name("p-1", "folder"), std::string_view(""));
  auto empty = keystore_get(store, keystore_name("p-1", "folder"));
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->has_value()) << "an empty entry is present, not absent";
  EXPECT_TRUE((*empty)->empty());

  // The zero byte would cut the value short if it were ever handled as a C string.
  const std::uint8_t bytes[] = {0, 1, 2, 255};
  ASSERT_TRUE(keystore_set(store, name, bytes).has_value());
  auto got = keystore_get(store, name);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE((*got)->equals(bytes));

  // A failing store must not look like a missing entry: the caller gets an error whose detail is
  // the keystore's own text.
  store.fail(keystore::testing::MemoryStore::Op::Get, keystore::testing::MemoryStore::backend_error(name));
  auto failed = keystore_get(store, name);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, core::CoreErrorCode::Internal);
  EXPECT_EQ(failed.error().detail, keystore::to_string(keystore::testing::MemoryStore::backend_error(name)));

  store.fail(keystore::testing::MemoryStore::Op::Set, keystore::testing::MemoryStore::lock_timeout());
  auto refused = keystore_set(store, name, bytes);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail, keystore::to_string(keystore::testing::MemoryStore::lock_timeout()));
}

TEST(Folders, WriteActiveProfileReplacesFile) {
  TempDir d;
  fs::create_directories(d.path() / "profiles" / "p-new");
  write_file(d.path() / "active-profile.txt", "p-old");
  ASSERT_TRUE(write_active_profile(d.path(), "p-new").has_value());
  // Listing the whole folder shows that no temporary file stays behind after the replacement.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"active-profile.txt", "profiles"}));
  EXPECT_EQ(active_profile_dir(d.path()), d.path() / "profiles" / "p-new");
}

// A link planted where the writer once put its temporary file.
TEST(Folders, WriteFileReplacingFollowsNoPlantedLink) {
  TempDir d;
  write_file(d.path() / "victim", "keep");
  fs::create_symlink(d.path() / "victim", d.path() / "profile_id.tmp");
  ASSERT_TRUE(write_file_replacing(d.path() / "profile_id", "p-01hx"));
  // Writing through the link would have put the id into `victim`, and renaming the link into place
  // would have left `profile_id` a link.
  EXPECT_EQ(read_file(d.path() / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(d.path() / "profile_id"));
  EXPECT_EQ(read_file(d.path() / "profile_id"), "p-01hx");
}

TEST(Folders, NewProfileBesideTheCurrentOne) {
  struct Case {
    const char* what;
    std::string current;  // relative to the data folder
  };
  const Case cases[] = {{"inside profiles", "profiles/p-old"}, {"parent spelled PROFILES", "PROFILES/p-old"},
                        {"the data folder itself", ""}};
  for (const auto& c : cases) {
    TempDir d;
    // Joining an empty string would add a trailing slash to the path, so the data folder case
    // skips the join.
    fs::path current = c.current.empty() ? d.path() : d.path() / c.current;
    fs::create_directories(current);
    auto id = new_profile(current);
    ASSERT_TRUE(id.has_value()) << c.what;
    std::ifstream in(d.path() / "active-profile.txt", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, *id) << c.what;
    EXPECT_EQ(text.size(), 28u);
    // The ULID alphabet in lower case, which has no i, l, o or u, plus the hyphen of the prefix.
    EXPECT_EQ(text.find_first_not_of("p-0123456789abcdefghjkmnpqrstvwxyz"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(d.path() / "profiles" / *id)) << c.what;
    EXPECT_EQ(active_profile_dir(d.path()), d.path() / "profiles" / *id) << c.what;
  }
}

TEST(Folders, NewProfileFailureKeepsActiveProfile) {
  TempDir d;
  fs::create_directories(d.path() / "profiles" / "p-old");
  write_file(d.path() / "active-profile.txt", "p-old");
  // A file size limit below the id's length makes the write fail half-way.
  auto r = [&] {
    // Four bytes cannot hold the 28-byte id. The lambda ends the limit object's life with the
    // call, before the checks below run.
    platform::testing::FileSizeLimit limit(4);
    return new_profile(d.path() / "profiles" / "p-old");
  }();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, core::CoreErrorCode::Internal);
  // The old id must survive whole: the new folder is made first, and the pointer to it changes
  // only once its write has succeeded.
  EXPECT_EQ(active_profile_dir(d.path()), d.path() / "profiles" / "p-old");
  EXPECT_EQ(read_file(d.path() / "active-profile.txt"), "p-old");
}

int spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers lead into `args`, which is taken by value and so stays alive until the spawn call
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives -1, which keeps it apart from the 0 and 1
  // the lock probes expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The outside probe runs `flock -n`, which exits with 1 when the lock is taken and otherwise runs
// `true` and exits with 0.
TEST(Folders, LockCreatesFolderAndRefusesSecondHolder) {
  TempDir d;
  fs::path folder = d.path() / "profiles" / "p-1";
  auto first = lock_folder(folder);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::exists(folder / "profile.lock"));

  auto second = lock_folder(folder);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, core::CoreErrorCode::ProfileLocked);
  EXPECT_EQ(second.error().detail, "another process uses this profile folder");
  EXPECT_FALSE(second.error().server.has_value());

  // Another process sees it held too.
  EXPECT_EQ(wait_exit(spawn({"flock", "-n", (folder / "profile.lock").string(), "true"})), 1);

  // The data folder and a profile under it are locked independently.
  EXPECT_TRUE(lock_folder(d.path()).has_value());

  *first = FolderLock();
  // Assigning an empty lock closed the first descriptor and so released the folder. The lock file
  // itself stays, and its presence alone does not count as a lock.
  EXPECT_TRUE(lock_folder(folder).has_value());
}

TEST(Folders, LockRefusesWhatIsNotOurOwnFile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& lock, const fs::path& victim)> plant;
    std::string detail;
  };
  // Links and folders already fail in open(), so their details are system error texts. The FIFO
  // and the foreign file do open, and are turned away by the type and owner checks that follow.
  const Case cases[] = {
      {"a link to a file", [](const fs::path& lock, const fs::path& victim) {
         write_file(victim, "keep");
         fs::create_symlink(victim, lock);
       }, "Too many levels of symbolic links"},
      {"a dangling link", [](const fs::path& lock, const fs::path& victim) { fs::create_symlink(victim, lock); },
       "Too many levels of symbolic links"},
      {"a FIFO", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "profile.lock is not a regular file"},
      {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }, "Is a directory"},
      {"another user's file", [](const fs::path& lock, const fs::path&) {
         write_file(lock, "");
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
       }, "profile.lock is not owned by this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.detail.ends_with("this user") && ::geteuid() != 0) continue;  // giving a file away needs root
    TempDir d;
    // The links point here. In the dangling case the file does not exist beforehand, so its
    // appearance would show that open() had created it through the link.
    const fs::path victim = d.path() / "victim";
    c.plant(d.path() / "profile.lock", victim);
    auto r = lock_folder(d.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, core::CoreErrorCode::Internal);
    EXPECT_NE(r.error().detail.value_or("").find(c.detail), std::string::npos) << r.error().detail.value_or("");
    // Nothing was created or changed through the link.
    if (fs::exists(victim)) EXPECT_EQ(read_file(victim), "keep");
    else EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
  }
}

TEST(Folders, LockHeldByAnotherProcess) {
  TempDir d;
  fs::create_directories(d.path());
  // One process that takes the lock and sleeps, so that killing it frees the lock.
  pid_t holder = spawn({"/usr/bin/python3", "-c",
                        "import fcntl,sys,time; f=open(sys.argv[1],'a'); fcntl.flock(f, fcntl.LOCK_EX); time.sleep(30)",
                        (d.path() / "profile.lock").string()});
  // Python needs time to start, so the loop probes while `flock -n` still succeeds, up to 200
  // times with 10 ms between. The bound keeps a holder that never locks from hanging the test;
  // lock_folder() would then succeed and fail the assertion.
  ASSERT_GT(holder, 0);
  // Wait until the holder has the lock.
  for (int i = 0; i < 200 && wait_exit(spawn({"flock", "-n", (d.path() / "profile.lock").string(), "true"})) == 0; ++i)
    ::usleep(10'000);
  auto r = lock_folder(d.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, core::CoreErrorCode::ProfileLocked);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The kernel drops a lock once its last descriptor is closed, even when the holder was killed.
  // Waiting for the holder first makes sure that has happened.
  EXPECT_TRUE(lock_folder(d.path()).has_value());
}

TEST(Folders, ChildProcessDoesNotInheritLock) {
  TempDir d;
  auto lock = lock_folder(d.path());
  ASSERT_TRUE(lock.has_value());
  // Started while the lock is held, so a descriptor without O_CLOEXEC would be passed on. The
  // child would then share the same open file description and keep the lock after the parent
  // closes its own.
  pid_t child = spawn({"sleep", "30"});
  ASSERT_GT(child, 0);
  *lock = FolderLock();
  // With the parent's handle closed, only an inherited copy could still hold it.
  EXPECT_EQ(wait_exit(spawn({"flock", "-n", (d.path() / "profile.lock").string(), "true"})), 0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(Folders, InUseErrors) {
  // Both error categories are accepted with the same errno values. A missing file is not in use,
  // so ENOENT must give false.
  EXPECT_TRUE(is_in_use_error(std::error_code(EBUSY, std::generic_category())));
  EXPECT_TRUE(is_in_use_error(std::error_code(ETXTBSY, std::system_category())));
  EXPECT_FALSE(is_in_use_error(std::error_code(ENOENT, std::generic_category())));
}

TEST(Folders, UnixTime) {
  auto t = now_unix_secs();
  // Only a lower bound, so the test needs a machine clock that is not set far back.
  EXPECT_GT(t, 1'700'000'000u);
}

}  // namespace
}  // namespace brindle_case_core_profile_folders_test
