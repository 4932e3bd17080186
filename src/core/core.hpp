#pragma once
// The core's whole shared state behind one reference-counted handle, built
// once per process by Core::open. Requests borrow the handle; background
// tasks keep a weak one and upgrade it when they need the core, so that no
// task keeps it alive.
#include "base/secret.hpp"
#include "core/view/status.hpp"
#include "core/error.hpp"
#include "core/events/bus.hpp"
#include "core/media/cache.hpp"
#include "core/profile/folders.hpp"
#include "core/sync/clock.hpp"
#include "core/sync/mutex.hpp"
#include "core/sync/once.hpp"
#include "core/sync/task.hpp"
#include "core/update/housekeeping.hpp"
#include "core/update/keys.hpp"
#include "keystore/keystore.hpp"
#include "net/client.hpp"
#include "net/config.hpp"
#include "net/errors.hpp"
#include "net/pins.hpp"
#include "proto/home_spec.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace core {

namespace profile {
class ProfileStore;
}

namespace guild {
class HostTable;
}

namespace text {
class TextState;
}

namespace voice {
class VoiceController;
}

namespace relay {
class Relay;
}

class Core;

// What the account side tells the guild module when the session changes.
enum class AccountChange : std::uint8_t { LoggedIn, LoggedOut, ProfileChanged };

// The key-stretching parameters of the password exchange.
struct KdfParams {
  std::uint32_t m_cost_kib = 65'536;
  std::uint32_t t_cost = 3;
  std::uint32_t p_cost = 1;
  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

// Asks the user where to save a file, suggesting a name; blocks until the
// user answers; none when the user cancelled or nothing could be shown. The
// core calls it on its blocking pool, for several exports at once at times.
using SaveDialogHook = std::function<std::optional<std::filesystem::path>(std::string_view suggested_name)>;

// The core's start configuration; the core keeps it whole for its life.
struct CoreConfig {
  std::filesystem::path profile_dir;  // the active profile's folder
  net::NetConfig net;
  std::string version;      // the application version, also the client's identification header
  std::string device_name;  // the name this device registers under
  keystore::KeystoreSpec keystore = keystore::KeystoreSpec::Default;
  std::optional<proto::home_spec::HomeSpec> home;
  KdfParams kdf;
  // What the guild module's waits run on (none: the steady clock); tests pass a manual one.
  std::shared_ptr<sync::Clock> clock;
  // The shell's Save-As dialog; without one attachments cannot be exported.
  SaveDialogHook save_dialog;
  // The loopback relay the pages reach media servers through; without one
  // they are given the media server's own URL.
  std::shared_ptr<relay::Relay> relay;
  // Whether this build carries test hooks, as app.status reports it; the
  // program's never does.
  bool test_hooks = false;
};

// The host name's first 64 characters, unchanged in case; "PC" when the name
// is empty, not UTF-8 or unavailable.
std::string device_name_from(std::optional<std::string_view> host_name);
std::string default_device_name();

// The configuration the start-up builds: default network settings (private
// addresses allowed), the device name of this machine, the default
// credential store, no home instance, the standard stretching parameters.
CoreConfig core_config(std::filesystem::path profile_dir, std::string version);

// The profile folder as the core holds it: the folder, its lock (held as long
// as the core lives), the store opened by the first operation that needs it,
// and the run-once mark of the session restore.
struct ProfileSlot {
  std::filesystem::path dir;
  profile::FolderLock lock;
  sync::AsyncOnceCell<std::shared_ptr<profile::ProfileStore>> store;
  sync::AsyncOnceCell<sync::Done> restored;
};

// The logged-in session kept in memory; the token is wiped when it goes.
struct CurrentSession {
  base::SecretString token;
  view::SessionView view;
};

// The builders Core::open calls, in its order; tests replace them.
struct OpenSteps {
  std::function<std::vector<update::VerifyingKey>()> update_keys;
  std::function<std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError>(keystore::KeystoreSpec)>
      open_keystore;
  std::function<std::expected<net::client::NetClient, net::NetError>(const net::NetConfig&)> build_client;
  std::function<std::expected<profile::FolderLock, CoreError>(const std::filesystem::path&)> lock_folder;
  std::function<update::StartState(const update::UpdatePaths&, std::span<const update::VerifyingKey>)>
      load_update_state;
  std::function<std::shared_ptr<media::MediaCache>(const std::filesystem::path&)> open_media;
  // How the guild module, which stands above the account, hears of a session change.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Core>, AccountChange)> account_change;

  static OpenSteps standard();
};

class Core {
 public:
  // Builds everything in order; a failure releases what was built before it.
  static std::expected<std::shared_ptr<Core>, CoreError> open(CoreConfig config);
  static std::expected<std::shared_ptr<Core>, CoreError> open(CoreConfig config, const OpenSteps& steps);

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();

  // The open profile store, when an operation has opened it; no I/O, no lock.
  std::shared_ptr<profile::ProfileStore> profile_store() const;

  // A stored image for the shell's media scheme; blocking file I/O.
  std::optional<media::MediaBlob> cached_media(media::MediaKind kind, std::string_view sha256) const;

  // Read-only after open.
  const CoreConfig config;
  const std::vector<update::VerifyingKey> update_keys;
  const std::shared_ptr<keystore::SecretStore> keystore;
  const net::PinTable pins;
  const net::NetConfig net_config;  // the configuration's network settings with `pins` attached
  const net::client::NetClient client;
  const std::shared_ptr<media::MediaCache> media;
  events::EventBus bus;
  const std::function<boost::asio::awaitable<void>(std::shared_ptr<Core>, AccountChange)> account_change;

  ProfileSlot profile;

  // Account: the current session, the account-stream task, the lock that the
  // account writes hold across their whole run, the cached device key.
  mutable std::shared_mutex session_mu;
  std::optional<CurrentSession> session;
  std::mutex stream_mu;
  std::optional<sync::TaskHandle> stream;
  sync::AsyncMutex account_lock;
  std::mutex device_key_mu;
  std::optional<base::SecretBytes> device_key;

  // Guilds: the host table by origin (never null) and the module's bookkeeping.
  const std::unique_ptr<guild::HostTable> hosts;
  std::mutex known_hosts_mu;  // serialises the saves of guild-hosts.json
  sync::AsyncMutex guild_index_lock;
  std::mutex guild_index_pending_mu;
  std::set<std::string, std::less<>> guild_index_pending;  // origins whose save waits for its turn
  std::atomic<bool> guilds_started{false};
  std::atomic<std::uint64_t> guild_epoch{0};

  // Text: the cancellable sends by nonce and the typing throttle (never null).
  const std::unique_ptr<text::TextState> text_state;

  // Voice: the controller (never null; touched only with its lock held),
  // its lock, and whether its bus listener was started.
  const std::unique_ptr<voice::VoiceController> voice;
  sync::AsyncMutex voice_lock;
  std::atomic<bool> voice_listener_started{false};

  // Set by an update download for its duration.
  std::atomic<bool> update_busy{false};

 private:
  struct Parts;
  explicit Core(Parts parts);
};

using CorePtr = std::shared_ptr<Core>;
using WeakCore = std::weak_ptr<Core>;

}  // namespace core
