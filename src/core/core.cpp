/*
 * Builds the shared Core and the configuration it starts from. `open` runs the replaceable steps
 * in a fixed order, gathers their results in Parts and hands them to the private constructor,
 * which adds the host table, text state and voice controller. The order matters: the pins must be
 * in the network settings before the client is built, and the folder must be locked before its
 * contents are read.
 */
#include "core/core.hpp"

#include "base/log.hpp"
#include "core/guild/seam.hpp"
#include "core/guild/table.hpp"
#include "core/strings.hpp"
#include "core/text/state.hpp"
#include "core/relay/relay.hpp"
#include "core/voice/controller.hpp"
#include "keystore/wincred.hpp"

#include <unistd.h>

#include <climits>
#include <utility>

namespace core {

std::string device_name_from(std::optional<std::string_view> host_name) {
  // UTF-8 is checked before the cut because the cut counts characters, not bytes: a name of 70
  // characters keeps its first 64.
  if (!host_name || host_name->empty() || !is_utf8(*host_name)) return "PC";
  return truncate_chars(*host_name, 64);
}

std::string default_device_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0) return device_name_from(std::nullopt);
  // POSIX does not promise a terminator when the name is cut to fit, and the string_view below
  // reads up to one.
  buf[HOST_NAME_MAX] = '\0';
  return device_name_from(std::string_view(buf));
}

// Home, clock, save dialog and relay stay empty here; a caller that wants them must set them
// before `open`, since the Core holds its configuration const.
CoreConfig core_config(std::filesystem::path profile_dir, std::string version) {
  CoreConfig c;
  c.profile_dir = std::move(profile_dir);
  c.net = net::NetConfig::make(true);
  c.version = std::move(version);
  c.device_name = default_device_name();
  return c;
}

OpenSteps OpenSteps::standard() {
  OpenSteps s;
  s.update_keys = [] { return update::trusted_keys(update::builtin_key_table()); };
  s.open_keystore = [](keystore::KeystoreSpec spec) { return keystore::wincred::open(spec); };
  s.build_client = [](const net::NetConfig& c) { return net::client::build_client(c); };
  s.lock_folder = [](const std::filesystem::path& dir) { return profile::lock_folder(dir); };
  s.load_update_state = [](const update::UpdatePaths& p, std::span<const update::VerifyingKey> k) {
    return update::load_state(p, k);
  };
  s.open_media = [](const std::filesystem::path& root) { return media::MediaCache::open(root); };
  // Not called while opening: `open` only passes it on for the Core to keep.
  s.account_change = guild::on_account_change;
  return s;
}

// Filled by position in `open`, so a field added or moved here needs the same change in that list.
struct Core::Parts {
  CoreConfig config;
  std::vector<update::VerifyingKey> update_keys;
  std::shared_ptr<keystore::SecretStore> keystore;
  net::PinTable pins;
  net::NetConfig net_config;
  net::client::NetClient client;
  profile::FolderLock lock;
  std::shared_ptr<media::MediaCache> media;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Core>, AccountChange)> account_change;
};

Core::Core(Parts p)
    : config(std::move(p.config)),
      update_keys(std::move(p.update_keys)),
      keystore(std::move(p.keystore)),
      pins(std::move(p.pins)),
      net_config(std::move(p.net_config)),
      client(std::move(p.client)),
      media(std::move(p.media)),
      account_change(std::move(p.account_change)),
      hosts(std::make_unique<guild::HostTable>()),
      text_state(std::make_unique<text::TextState>()),
      voice(std::make_unique<voice::VoiceController>()) {
  // Read from the member, because `p.config` has already been moved from.
  profile.dir = config.profile_dir;
  profile.lock = std::move(p.lock);
}

// Defined here, where the types behind the unique_ptr members are complete; the header only
// declares them.
Core::~Core() = default;

std::shared_ptr<profile::ProfileStore> Core::profile_store() const {
  // Null until an operation has opened the store. The caller gets its own shared reference.
  const auto* s = profile.store.get();
  return s ? *s : nullptr;
}

std::optional<media::MediaBlob> Core::cached_media(media::MediaKind kind, std::string_view sha256) const {
  return media ? media->get(kind, sha256) : std::nullopt;
}

std::expected<std::shared_ptr<Core>, CoreError> Core::open(CoreConfig config) {
  return open(std::move(config), OpenSteps::standard());
}

// Every piece lives in a local until the Core takes it, so a failure at any
// step releases (and wipes) what the earlier steps built.
std::expected<std::shared_ptr<Core>, CoreError> Core::open(CoreConfig config, const OpenSteps& steps) {
  auto keys = steps.update_keys();

  auto store = steps.open_keystore(config.keystore);
  if (!store) return std::unexpected(core_error_from_keystore(store.error()));

  auto pins = net::PinTable::create();
  net::NetConfig net_config = config.net;
  // Only this copy gets the pins and the version header; `config.net` stays as the caller gave it,
  // so later code should use the Core's `net_config`.
  net_config.pins = pins;
  net_config.client_header = config.version;

  auto client = steps.build_client(net_config);
  if (!client) return std::unexpected(CoreError::internal(net::to_string(client.error())));

  // Taken before the update state is loaded and the media folder opened, so both happen under the
  // lock.
  auto lock = steps.lock_folder(config.profile_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));

  const auto paths = update::UpdatePaths::in_data_dir(config.profile_dir);
  if (steps.load_update_state(paths, keys).notes_kept)
    base::log::info("vellum_core::update", "release notes of the installed version kept at start");

  auto media = steps.open_media(config.profile_dir / "media");

  // The configuration is moved only now, since the steps above still read its folder, version and
  // network settings.
  Parts parts{std::move(config), std::move(keys),  std::move(*store), std::move(pins),
              std::move(net_config), std::move(*client), std::move(*lock), std::move(media),
              steps.account_change};
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<Core>(new Core(std::move(parts)));
}

}  // namespace core
