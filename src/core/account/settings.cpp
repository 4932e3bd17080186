/*
 * Reads and writes the settings table of the open profile and gathers the status shown for the
 * whole application. The exported settings operations and app_status first go through
 * restore_session, which yields the store or the error to answer with, and then work on that store
 * through the helpers below. read_in and write_in hold the rule for a forgotten profile, whose
 * database must not be touched: reads come back empty, writes are refused. Settings are fetched
 * key by key with no enclosing transaction, so a failure midway ends the operation but undoes
 * nothing.
 */
#include "core/account/settings.hpp"

#include "core/account/restore.hpp"
#include "core/account/session.hpp"
#include "core/profile/folders.hpp"
#include "core/profile/meta.hpp"
#include "core/profile/store.hpp"
#include "core/system/wer.hpp"

namespace core::account {

namespace asio = boost::asio;

namespace {

// Carries the code alone, without detail; each refusal hands out a copy.
const CoreError kForgotten = CoreError::make(CoreErrorCode::ProfileDamaged);

std::string_view language_text(view::Language l) {
  switch (l) {
    case view::Language::Fr:
      return "fr";
    case view::Language::En:
      return "en";
    case view::Language::System:
      // Leaves the switch for the return below, which also gives a value outside the enum a
      // defined text.
      break;
  }
  return "system";
}

// "fr" and "en" exactly; anything else follows the system.
view::Language language_from(const std::optional<std::string>& stored) {
  // An empty optional equals no text, so a missing row ends up at System just as a stored "FR"
  // does.
  if (stored == "fr") return view::Language::Fr;
  if (stored == "en") return view::Language::En;
  return view::Language::System;
}

// An empty optional here is a success, not an error, which is how a forgotten profile gets default
// settings from settings_in. The key is taken by value so that the coroutine frame owns it; the
// store is only referenced and must be kept alive by the caller until the read is done.
asio::awaitable<std::expected<std::optional<std::string>, CoreError>> read_in(const profile::ProfileStore& store,
                                                                            std::string key) {
  if (store.health() == profile::ProfileHealth::forgotten) co_return std::optional<std::string>();
  co_return co_await profile::setting_get(store.pool(), std::move(key));
}

asio::awaitable<std::expected<void, CoreError>> write_in(const profile::ProfileStore& store, std::string key,
                                                         std::optional<std::string> value) {
  if (store.health() == profile::ProfileHealth::forgotten) co_return std::unexpected(kForgotten);
  co_return co_await profile::setting_set(store.pool(), std::move(key), std::move(value));
}

asio::awaitable<std::expected<view::Settings, CoreError>> settings_in(const profile::ProfileStore& store) {
  view::Settings s;
  auto lang = co_await read_in(store, "language");
  // Two layers: the outer one says whether the read worked, the inner one whether a row exists.
  // Only the outer one ends the operation.
  if (!lang) co_return std::unexpected(std::move(lang.error()));
  s.language = language_from(*lang);
  auto mic = co_await read_in(store, "mic_device_id");
  if (!mic) co_return std::unexpected(std::move(mic.error()));
  s.mic_device_id = std::move(*mic);
  auto speaker = co_await read_in(store, "speaker_device_id");
  if (!speaker) co_return std::unexpected(std::move(speaker.error()));
  s.speaker_device_id = std::move(*speaker);
  co_return s;
}

// A device id from a patch: none leaves the choice alone, the empty text clears it.
asio::awaitable<std::expected<void, CoreError>> apply_device(const profile::ProfileStore& store, std::string key,
                                                             const std::optional<std::string>& given) {
  // Returns before write_in and thus before its check for a forgotten profile, so a patch with no
  // device id succeeds here on any store.
  if (!given) co_return std::expected<void, CoreError>{};
  // The limit counts bytes, not characters: 512 pass, 513 are refused, and 200 characters of three
  // bytes each make 600 and are refused too. The check precedes the write, so the earlier choice
  // stays stored.
  if (given->size() > kMaxDeviceIdBytes)
    co_return std::unexpected(CoreError::bad_request(std::string(kDeviceIdTooLong)));
  std::optional<std::string> value;
  // For the empty text the value stays none, which write_in turns into removing the row, so this
  // path never stores an empty device id.
  if (!given->empty()) value = *given;
  co_return co_await write_in(store, std::move(key), std::move(value));
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::string>, CoreError>> setting_read(std::shared_ptr<Core> core,
                                                                                 std::string key) {
  // The result stays in this frame until the end because read_in works on a reference to the store
  // it points to.
  auto store = co_await restore_session(std::move(core));
  if (!store) co_return std::unexpected(std::move(store.error()));
  co_return co_await read_in(**store, std::move(key));
}

asio::awaitable<std::expected<void, CoreError>> setting_write(std::shared_ptr<Core> core, std::string key,
                                                              std::optional<std::string> value) {
  auto store = co_await restore_session(std::move(core));
  if (!store) co_return std::unexpected(std::move(store.error()));
  co_return co_await write_in(**store, std::move(key), std::move(value));
}

asio::awaitable<std::expected<view::Settings, CoreError>> settings_get(std::shared_ptr<Core> core) {
  auto store = co_await restore_session(std::move(core));
  if (!store) co_return std::unexpected(std::move(store.error()));
  co_return co_await settings_in(**store);
}

asio::awaitable<std::expected<view::Settings, CoreError>> settings_set(std::shared_ptr<Core> core,
                                                                      view::SettingsPatch patch) {
  auto opened = co_await restore_session(std::move(core));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const profile::ProfileStore& store = **opened;
  // Needed besides the check in write_in: a patch with no fields set writes nothing and would
  // otherwise be answered with default settings as if it had been accepted.
  if (store.health() == profile::ProfileHealth::forgotten) co_return std::unexpected(kForgotten);
  if (patch.language) {
    // System is written as the text "system" and does not remove the row, unlike an empty device
    // id.
    auto r = co_await write_in(store, "language", std::string(language_text(*patch.language)));
    if (!r) co_return std::unexpected(std::move(r.error()));
  }
  // Language En, a microphone id of 600 bytes and speaker "s" end here: the language is already
  // stored, the old microphone stays and the speaker is never reached.
  if (auto r = co_await apply_device(store, "mic_device_id", patch.mic_device_id); !r)
    co_return std::unexpected(std::move(r.error()));
  if (auto r = co_await apply_device(store, "speaker_device_id", patch.speaker_device_id); !r)
    co_return std::unexpected(std::move(r.error()));
  // Answers from the table and not from the patch, so keys the patch left out are filled in too.
  co_return co_await settings_in(store);
}

asio::awaitable<std::expected<view::AppStatus, CoreError>> app_status(std::shared_ptr<Core> core) {
  // Passed as a copy, because the core is still needed below for the session and the
  // configuration.
  auto opened = co_await restore_session(core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const profile::ProfileStore& store = **opened;

  view::AppStatus st;
  st.session = current_session(*core);
  st.version = core->config.version;
  // Derived from the copy taken above, so the profile state and the session in one answer cannot
  // disagree about being logged in.
  st.profile = store.status(st.session.has_value());
  auto settings = co_await settings_in(store);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  st.settings = std::move(*settings);

  // A forgotten profile's database is closed: nothing more is read from it.
  if (store.health() != profile::ProfileHealth::forgotten) {
    const system::WerContext wer{store.pool(), system::wer_backend()};
    auto answer = co_await system::wer_answer_state(wer);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Records that an answer exists, whichever it was. For a forgotten profile the field keeps its
    // default.
    st.wer_answered = answer->has_value();
  }

  if (const auto& home = core->config.home) {
    // The origin is computed from the configured host and port, so it cannot drift from the two
    // fields beside it.
    proto::links::HostRef host{proto::links::origin_for(home->host, home->port), home->host, home->port, home->pin,
                               std::nullopt};
    st.home = view::HomeView{home->label, std::move(host)};
  }
  st.test_hooks = core->config.test_hooks;
  co_return st;
}

asio::awaitable<std::expected<void, CoreError>> new_profile_op(std::shared_ptr<Core> core) {
  // Works from the folder path alone: no session is restored and no store opened first, so a
  // profile that fails to open does not stand in the way.
  auto made = profile::new_profile(core->profile.dir);
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return std::expected<void, CoreError>{};
}

}  // namespace core::account
