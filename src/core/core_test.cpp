/*
 * Opens the core on temporary profile folders and checks the order of its start-up steps, what a
 * failed step leaves behind, and what goes away with the last handle. A Recorder stands in for the
 * real steps: it logs each one, can fail a chosen one, and keeps weak pointers that show after
 * Core::open whether the store and the client are still alive. The descriptor test runs the
 * standard steps against a local nginx instead and looks at what a spawned shell inherits. The
 * remaining tests cover update keys, the version and busy-flag helpers and the device name.
 */
#include "core/core.hpp"
#include "core/guild/table.hpp"

#include "core/strings.hpp"
#include "base/log.hpp"
#include "core/host/host.hpp"
#include "core/update/helpers.hpp"
#include "keystore/testing/memory_store.hpp"
#include "net/test_peers.hpp"
#include "platform/testing/scoped_env.hpp"
#include "platform/testing/temp_dir.hpp"
#include "core/testing/print.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <set>
#include <sstream>

extern char** environ;

namespace core::brindle_case_core_core_test {

namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

// Fakes that write down each step and can be told to fail one.
struct Recorder {
  // Each fake appends its entry before it looks at fail_at, so a step told to fail still shows up
  // as the last entry.
  std::vector<std::string> order;
  // Compared only with "credential store", "client" and "profile lock"; the other steps have no
  // way to fail here.
  std::string fail_at;
  // Weak pointers, so that the recorder itself never keeps the store or the client alive and
  // expired() reports on the core alone.
  std::weak_ptr<keystore::SecretStore> store;
  std::weak_ptr<const net::client::detail::ClientState> client;
  std::optional<net::NetConfig> seen_config;

  // The lambdas capture this, so the Recorder has to outlive every use of the returned steps.
  // Starting from the standard steps keeps the real version of any step that is not replaced
  // below.
  OpenSteps steps() {
    OpenSteps s = OpenSteps::standard();
    s.update_keys = [this] {
      order.push_back("update keys");
      return std::vector<update::VerifyingKey>{update::VerifyingKey{}};
    };
    s.open_keystore = [this](keystore::KeystoreSpec)
        -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> {
      order.push_back("credential store");
      if (fail_at == "credential store") return std::unexpected(keystore::KeystoreError::backend("vault", "no vault"));
      auto st = std::make_shared<keystore::testing::MemoryStore>();
      store = st;
      return st;
    };
    s.build_client = [this](const net::NetConfig& c) -> std::expected<net::client::NetClient, net::NetError> {
      order.push_back("client");
      seen_config = c;
      if (fail_at == "client") return std::unexpected(net::NetError::config("no roots"));
      auto built = net::client::build_client(c);
      // Taken before the client is handed over, and left unset when the build failed.
      if (built) client = built->state_ptr();
      return built;
    };
    s.lock_folder = [this](const fs::path& dir) -> std::expected<profile::FolderLock, CoreError> {
      order.push_back("profile lock");
      if (fail_at == "profile lock")
        return std::unexpected(CoreError::make(CoreErrorCode::ProfileLocked, std::string(profile::kProfileLockedDetail)));
      // The real lock is taken, so tests can probe it by locking the same folder a second time.
      return profile::lock_folder(dir);
    };
    s.load_update_state = [this](const update::UpdatePaths& p, std::span<const update::VerifyingKey> keys) {
      // The folder name and key count go into the entry, so comparing the order also checks the
      // arguments: the folder "updates" with one key gives "update housekeeping updates 1".
      order.push_back("update housekeeping " + p.dir.filename().string() + " " + std::to_string(keys.size()));
      return update::StartState{true};
    };
    s.open_media = [this](const fs::path& root) {
      // Only the last path component is logged, because the temporary folder in front of it
      // differs from run to run.
      order.push_back("media " + root.filename().string());
      return media::MediaCache::open(root);
    };
    return s;
  }
};

CoreConfig config_in(const fs::path& dir) { return core_config(dir, "0.1.3"); }

TEST(CoreOpen, BuildsInOrderAndStartsEmpty) {
  TempDir tmp;
  Recorder rec;
  // Installed before the open, since the message checked below is logged while the core starts.
  auto log = base::log::Capture::install();
  auto opened = Core::open(config_in(tmp / "p"), rec.steps());
  ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
  EXPECT_EQ(rec.order, (std::vector<std::string>{"update keys", "credential store", "client", "profile lock",
                                                 "update housekeeping updates 1", "media media"}));
  // An assertion rather than an expectation, because the next check indexes element 0.
  ASSERT_EQ(log->with_message("release notes of the installed version kept at start").size(), 1u);
  EXPECT_EQ(log->with_message("release notes of the installed version kept at start")[0].target,
            "vellum_core::update");

  auto core = std::move(*opened);
  // The client reads the very table the core hands to the modules, and names the version.
  ASSERT_TRUE(rec.seen_config && rec.seen_config->pins);
  EXPECT_TRUE(rec.seen_config->pins->same_table(core->pins));
  EXPECT_EQ(rec.seen_config->client_header, "0.1.3");
  // Written through the core's handle and read back through the config: this shows the sharing by
  // its effect, not just by same_table.
  core->pins.insert("chat.example.org", "pin");
  EXPECT_EQ(core->net_config.pins->get("chat.example.org"), "pin");

  EXPECT_EQ(core->profile.dir, tmp / "p");
  EXPECT_TRUE(core->profile.lock.held());
  EXPECT_EQ(core->profile_store(), nullptr);
  EXPECT_FALSE(core->profile.restored.is_set());
  EXPECT_FALSE(core->session.has_value());
  EXPECT_TRUE(core->hosts->empty());
  EXPECT_FALSE(core->account_lock.is_locked());
  EXPECT_FALSE(core->update_busy.load());
  EXPECT_EQ(core->update_keys.size(), 1u);
  EXPECT_EQ(core->media->root(), tmp / "p" / "media");
  EXPECT_EQ(core->client.idle_connections(), 0u) << "nothing has contacted any instance";
  EXPECT_EQ(core->bus.receiver_count(), 0u);
}

TEST(CoreOpen, AFailedStepReleasesWhatCameBeforeAndStopsThere) {
  struct Case {
    std::string fail_at;
    std::vector<std::string> order;
    CoreError error;
  };
  // The details show how the fakes' errors are wrapped: backend "vault" with "no vault" becomes
  // "credential store error on vault: no vault". A client that cannot be built is expected as
  // Internal, although CoreError::from_net would turn the same Config error into Network.
  const Case cases[] = {
      {"credential store",
       {"update keys", "credential store"},
       CoreError::internal("credential store error on vault: no vault")},
      {"client", {"update keys", "credential store", "client"}, CoreError::internal("configuration: no roots")},
      {"profile lock",
       {"update keys", "credential store", "client", "profile lock"},
       CoreError::make(CoreErrorCode::ProfileLocked, "another process uses this profile folder")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at);
    TempDir tmp;
    Recorder rec;
    rec.fail_at = c.fail_at;
    auto opened = Core::open(config_in(tmp / "p"), rec.steps());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, c.error.code);
    EXPECT_EQ(opened.error().server, std::nullopt);
    EXPECT_EQ(opened.error().detail, c.error.detail);
    // The list ends with the failed step, which proves that no later step ran.
    EXPECT_EQ(rec.order, c.order);
    EXPECT_TRUE(rec.store.expired()) << "the credential store was released";
    // A weak pointer that was never assigned counts as expired too, so this also holds for the
    // credential store case, where no client was built.
    EXPECT_TRUE(rec.client.expired()) << "the client was released";
    // The folder's lock is free again (or was never taken).
    auto again = profile::lock_folder(tmp / "p");
    EXPECT_TRUE(again.has_value());
  }
}

TEST(CoreOpen, ReleasingTheLastHandleReleasesEverything) {
  TempDir tmp;
  Recorder rec;
  auto opened = Core::open(config_in(tmp / "p"), rec.steps());
  ASSERT_TRUE(opened.has_value());
  WeakCore weak = *opened;
  // The receiver outlives the core on purpose, to see below how the bus ends for it.
  auto rx = (*opened)->bus.subscribe();
  {
    // The inner block drops session_mu before the core is destroyed; otherwise the guard would
    // unlock a mutex that no longer exists.
    std::unique_lock l((*opened)->session_mu);
    (*opened)->session = CurrentSession{base::SecretString("session-token"), {}};
  }
  EXPECT_FALSE(profile::lock_folder(tmp / "p").has_value()) << "held while the core lives";
  // The arrow reaches the handle inside the expected, so this drops the only strong handle while
  // opened itself still holds a value.
  opened->reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(weak.lock(), nullptr);
  EXPECT_TRUE(rec.store.expired());
  EXPECT_TRUE(rec.client.expired());
  EXPECT_TRUE(profile::lock_folder(tmp / "p").has_value()) << "the lock went with the core";
  EXPECT_TRUE(fs::exists(tmp / "p" / "profile.lock")) << "the lock file stays";
  // Index 2 is the alternative try_recv returns once the bus is closed.
  EXPECT_EQ(rx.try_recv().index(), 2u) << "the bus closed for its receivers";
}

TEST(CoreOpen, ProfileLockedWhileAnotherProcessHoldsTheLockWithFlock) {
  TempDir tmp;
  const auto dir = tmp / "deep" / "er" / "p";
  // The shell's redirection creates the lock file but not the folders above it.
  fs::create_directories(dir);
  const auto ready = tmp / "ready";
  // flock(1) locks the shell's descriptor 9 and exits; the shell says so by
  // creating `ready` and becomes `sleep`, which keeps the descriptor (and
  // the lock) until the holder is killed.
  net::testing::Child holder({"/bin/sh", "-c",
                              "exec 9>>'" + (dir / "profile.lock").string() + "' && /usr/bin/flock -x 9 && touch '" +
                                  ready.string() + "' && exec sleep 60"});
  // Polls for at most 500 times 10 ms, about five seconds, and stops as soon as the file appears.
  for (int i = 0; i < 500 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(ready)) << "flock did not start";

  Recorder rec;
  auto steps = rec.steps();
  // Replaces the recorder's version, so the refusal comes straight from the real lock and this
  // step leaves no entry in the order.
  steps.lock_folder = [](const fs::path& d) { return profile::lock_folder(d); };
  auto refused = Core::open(config_in(dir), steps);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CoreError::make(CoreErrorCode::ProfileLocked, "another process uses this profile folder"));
  // The store is opened before the lock is tried, so a refused lock has to release it again.
  EXPECT_TRUE(rec.store.expired());
}

TEST(CoreOpen, CreatesAMissingFolderWithItsParentsAndReusesALeftoverLockFile) {
  TempDir tmp;
  const auto dir = tmp / "a" / "b" / "c";
  Recorder rec;
  {
    // The first core lives only inside this block. Its lock must be gone before the second open,
    // which would otherwise be refused as locked.
    auto first = Core::open(config_in(dir), rec.steps());
    ASSERT_TRUE(first.has_value()) << to_string(first.error());
  }
  EXPECT_TRUE(fs::exists(dir / "profile.lock"));
  auto second = Core::open(config_in(dir), rec.steps());
  EXPECT_TRUE(second.has_value()) << "a lock file left behind does not block";
}

// ---------------------------------------------------------------------------
// Descriptors

// Descriptors of this process that a child would inherit.
std::set<int> inheritable_fds() {
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  // The directory stream has a descriptor of its own, which shows up in the listing and has to be
  // skipped.
  const int own = ::dirfd(d);
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    // A negative result means the descriptor could not be queried, so it is not counted.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(fd);
  }
  ::closedir(d);
  return out;
}

// The descriptors a spawned shell holds, by number.
std::set<int> child_fds() {
  int p[2];
  // Both ends are close-on-exec, so the pipe does not add descriptors to the result; the child
  // only gets the copy that dup2 makes as descriptor 1.
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  // `; true` keeps the shell from replacing itself with ls.
  const char* argv[] = {"/bin/sh", "-c", "ls /proc/$$/fd; true", nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  std::string text;
  char buf[512];
  // Read returns 0 only when every write end is closed, which is why the parent closes its own
  // first. Draining before waitpid also keeps the child from blocking on a full pipe.
  for (long n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  std::set<int> out;
  std::istringstream in(text);
  for (int fd; in >> fd;) out.insert(fd);
  return out;
}

TEST(CoreOpen, NoDescriptorOfTheCoreReachesASpawnedChild) {
  TempDir tmp;
  base::Runtime rt(2);  // outlives the core, whose pooled socket runs on it
  platform::testing::ScopedEnv env;
  fs::create_directories(tmp / "creds");
  fs::create_directories(tmp / "run");
  // Both variables point into the temporary folder and are set before the standard steps run.
  env.set("BRINDLE_CREDENTIAL_DIR", (tmp / "creds").c_str());
  env.set("XDG_RUNTIME_DIR", (tmp / "run").c_str());
  // The baseline: descriptors the test process already had open without close-on-exec are not
  // blamed on the core.
  const auto before = inheritable_fds();

  // nginx keeps the connection alive, so the client holds a pooled socket
  // while the child starts.
  auto cert = net::testing::make_cert(tmp.path(), "peer.test");
  net::testing::Nginx nginx(tmp / "nginx", cert, "location = / { return 200 '{}'; }");
  auto cfg = config_in(tmp / "p");
  cfg.net = net::testing::config_for("peer.test", nginx.port(), cert.pin);
  auto opened = Core::open(std::move(cfg));  // the real steps
  ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
  auto& core = **opened;
  ASSERT_TRUE(core.keystore->set("vellum/p-1/probe", std::vector<std::uint8_t>{1, 2, 3}).has_value());
  // Added after the client was built and still effective, because the client reads this same
  // table.
  core.pins.insert("peer.test", cert.pin);
  host::HostTarget target{"https://peer.test", base::SecretString("t"), core.client};
  auto answer = net::testing::run(rt, host::call(target, host::Verb::get, "/", "test", host::NoBody{}, 1024));
  ASSERT_TRUE(answer.has_value()) << to_string(answer.error());
  // Without a pooled socket the checks below would say nothing about the client's connections.
  ASSERT_EQ(core.client.idle_connections(), 1u);

  const auto after = inheritable_fds();
  std::vector<int> leaked;
  for (int fd : after)
    if (!before.contains(fd)) leaked.push_back(fd);
  EXPECT_TRUE(leaked.empty()) << "descriptors without close-on-exec: " << ::testing::PrintToString(leaked);

  // Descriptors 0 to 2 are the standard streams, with 1 being the pipe from child_fds.
  for (int fd : child_fds())
    EXPECT_TRUE(fd <= 2 || before.contains(fd)) << "the child inherited descriptor " << fd;
}

TEST(UpdateKeys, EntriesThatDoNotDecodeAreLeftOut) {
  EXPECT_EQ(update::trusted_keys(update::builtin_key_table()).size(), 1u) << "the build's key decodes";
  update::KeyBytes not_a_point;
  not_a_point.fill(0xff);
  const update::KeyBytes small_order{};  // the identity's encoding is refused as a key
  const auto good = update::builtin_key_table()[0];
  const update::KeyBytes table[] = {not_a_point, good, small_order, good};
  const auto keys = update::trusted_keys(table);
  // Of the four entries the two copies of good remain: refused entries leave no gap, and
  // duplicates are not merged.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].bytes, good);
  EXPECT_TRUE(update::trusted_keys(std::span<const update::KeyBytes>(table, 1)).empty());
}

TEST(UpdateHelpers, OwnVersionFolderAndBusyFlag) {
  TempDir tmp;
  struct Case {
    std::string version;
    std::optional<update::manifest::Version> want;
  };
  const Case cases[] = {{"0.1.3", update::manifest::Version{0, 1, 3}}, {"0.1", std::nullopt}, {"v0.1.3", std::nullopt}};
  for (const auto& c : cases) {
    Recorder rec;
    // Each case gets its own profile folder, named after the version, and the updates folder is
    // checked against it.
    auto cfg = config_in(tmp / c.version);
    // Overrides the 0.1.3 from config_in. The core opens even with a version that own_version
    // cannot parse, such as "0.1" or "v0.1.3".
    cfg.version = c.version;
    auto core = Core::open(std::move(cfg), rec.steps());
    ASSERT_TRUE(core.has_value());
    EXPECT_EQ(update::own_version((*core)->config.version), c.want) << c.version;
    EXPECT_EQ(update::updates_dir((*core)->profile.dir).dir, tmp / c.version / "updates");
    (*core)->update_busy = true;
    update::clear_busy((*core)->update_busy);
    EXPECT_FALSE((*core)->update_busy.load());
  }
}

TEST(DeviceName, FromTheHostName) {
  struct Case {
    std::optional<std::string> host;
    std::string want;
  };
  // A missing, empty or non-UTF-8 name falls back to "PC"; the byte 0xff never occurs in UTF-8.
  // Longer names are cut to 64 characters, so 70 become 64, and text beyond the cut does not
  // matter.
  const Case cases[] = {
      {"Desk-01", "Desk-01"},
      {std::nullopt, "PC"},
      {"", "PC"},
      {"bad\xff", "PC"},
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(70, 'x') + "\xc3\xa9", std::string(64, 'x')},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> h;
    if (c.host) h = *c.host;
    EXPECT_EQ(device_name_from(h), c.want);
  }
  // The real host name depends on the machine, so only its presence can be checked.
  EXPECT_FALSE(default_device_name().empty());
}

}  // namespace
}  // namespace core
