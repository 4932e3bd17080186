/*
 * Keeps a stored answer, exclude or keep, in step with a per-user exclusion list that holds
 * executable names. Reading the status returns the stored answer, or, if there is none, adopts an
 * exclusion already found on the list by storing it as the answer. Setting an answer changes the
 * list first and stores the answer only once that succeeded. Both paths take the same process-wide
 * lock before they write, and reach the list through the backend in the context.
 */
#include "core/system/wer.hpp"

#include "base/log.hpp"
#include "core/strings.hpp"
#include "core/profile/meta.hpp"
#include "core/sync/mutex.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace core::system {

namespace {

constexpr std::string_view kTarget = "vellum_core::system";

// Serialises the adoption and every wer_set in the process.
sync::AsyncMutex& wer_lock() {
  // One mutex for the whole process, built on first use; callers keep it held across their
  // co_awaits, so read, list call and store form one step.
  static sync::AsyncMutex m;
  return m;
}

// These spellings must match the ones wer_answer_from compares with, or a stored answer would read
// back as none.
std::string_view stored_text(WerAnswer a) { return a == WerAnswer::Exclude ? "exclude" : "keep"; }

asio::awaitable<std::expected<void, CoreError>> store(const profile::Pool& pool, WerAnswer a) {
  co_return co_await profile::setting_set(pool, std::string(kWerSetting), std::string(stored_text(a)));
}

// Each executable is a dword value named after it under kExcludedKey: 1 is written to exclude, and
// the value is deleted to undo that.
class RegistryBackend final : public WerBackend {
 public:
  explicit RegistryBackend(std::shared_ptr<platform::UserRegistry> r) : registry_(std::move(r)) {}
  std::string name() const override { return "user-settings"; }
  std::expected<void, std::string> add_excluded(std::string_view exe) override {
    auto w = registry_->write_dword(kExcludedKey, exe, 1);
    if (!w) return std::unexpected("adding the exclusion failed: " + w.error());
    return {};
  }
  std::expected<void, std::string> remove_excluded(std::string_view exe) override {
    auto d = registry_->delete_value(kExcludedKey, exe);
    if (!d) return std::unexpected("removing the exclusion failed: " + d.error());
    return {};
  }
  bool is_excluded(std::string_view exe) override {
    auto v = registry_->read_dword(kExcludedKey, exe);
    // A failed read, a missing value and a stored 0 all count as not excluded, so a read error
    // never leads to an adoption.
    return v && *v && **v != 0;
  }

 private:
  std::shared_ptr<platform::UserRegistry> registry_;
};

// Without a config folder there is no list: nothing is excluded and nothing can be.
class NoListBackend final : public WerBackend {
 public:
  std::string name() const override { return "none"; }
  std::expected<void, std::string> add_excluded(std::string_view) override {
    return std::unexpected("no per-user settings folder (neither XDG_CONFIG_HOME nor HOME is set)");
  }
  std::expected<void, std::string> remove_excluded(std::string_view exe) override { return add_excluded(exe); }
  bool is_excluded(std::string_view) override { return false; }
};

}  // namespace

// Nothing stored and unknown text both give no answer, which leaves the question open instead of
// failing.
std::optional<WerAnswer> wer_answer_from(std::optional<std::string_view> stored) {
  if (stored == "exclude") return WerAnswer::Exclude;
  if (stored == "keep") return WerAnswer::Keep;
  return std::nullopt;
}

std::shared_ptr<WerBackend> registry_backend(std::shared_ptr<platform::UserRegistry> registry) {
  return std::make_shared<RegistryBackend>(std::move(registry));
}

std::shared_ptr<WerBackend> wer_backend() {
  auto file = platform::default_registry_file();
  if (!file) return std::make_shared<NoListBackend>();
  return registry_backend(platform::open_user_registry(std::move(*file)));
}

std::expected<std::string, CoreError> exe_name() {
  std::error_code ec;
  // The link target's last component is the name: /opt/app/bin/tool gives "tool".
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(CoreError::internal("current_exe: " + ec.message()));
  auto name = path.filename().string();
  if (name.empty() || !is_utf8(name)) return std::unexpected(CoreError::internal("exe name is not valid UTF-8"));
  return name;
}

asio::awaitable<std::expected<std::optional<WerAnswer>, CoreError>> read_wer_answer(const profile::Pool& pool) {
  auto text = co_await profile::setting_get(pool, std::string(kWerSetting));
  if (!text) co_return std::unexpected(std::move(text.error()));
  std::optional<std::string_view> v;
  // The view points into `text`, which outlives the parsing below.
  if (*text) v = **text;
  co_return wer_answer_from(v);
}

asio::awaitable<std::expected<std::optional<WerAnswer>, CoreError>> wer_answer_state(const WerContext& ctx) {
  auto first = co_await read_wer_answer(ctx.pool);
  // A read error or an existing answer returns here, without taking the lock.
  if (!first || *first) co_return first;

  auto guard = co_await wer_lock().lock();
  // Read again because another caller may have stored an answer while this one waited for the
  // lock.
  auto again = co_await read_wer_answer(ctx.pool);
  if (!again || *again) co_return again;

  const auto exe = ctx.exe_name();
  if (!exe) co_return std::optional<WerAnswer>{};  // the question stays open
  if (!ctx.backend->is_excluded(*exe)) co_return std::optional<WerAnswer>{};

  // The answer counts as adopted only once it is stored; a failed store is returned as the error.
  if (auto s = co_await store(ctx.pool, WerAnswer::Exclude); !s) co_return std::unexpected(std::move(s.error()));
  base::log::info(kTarget, "installer's wer exclusion adopted",
                  {{"op", "system.wer_status"}, {"backend", ctx.backend->name()}});
  co_return std::optional<WerAnswer>(WerAnswer::Exclude);
}

asio::awaitable<std::expected<view::WerStatus, CoreError>> wer_status(const WerContext& ctx) {
  auto state = co_await wer_answer_state(ctx);
  if (!state) co_return std::unexpected(std::move(state.error()));
  // No answer gives {false, false}, since an empty optional never equals Exclude; keep gives
  // {true, false} and exclude {true, true}.
  co_return view::WerStatus{state->has_value(), *state == WerAnswer::Exclude};
}

asio::awaitable<std::expected<view::WerStatus, CoreError>> wer_set(const WerContext& ctx, bool exclude) {
  auto guard = co_await wer_lock().lock();
  auto stored = co_await read_wer_answer(ctx.pool);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  const auto exe = ctx.exe_name();
  // Unlike in the status path, a missing name is an error here, returned before the list or the
  // stored answer is touched.
  if (!exe) co_return std::unexpected(exe.error());

  // Keeping reports removes the exclusion whenever the list has it, whatever
  // was stored: an installer's exclusion would otherwise stay while the
  // answer says crashes are reported.
  std::expected<void, std::string> call{};
  if (exclude) {
    call = ctx.backend->add_excluded(*exe);
  } else if (*stored == WerAnswer::Exclude || ctx.backend->is_excluded(*exe)) {
    // With keep requested, nothing stored and the name not listed, no removal is made: `call`
    // stays a success and "keep" is still stored.
    call = ctx.backend->remove_excluded(*exe);
  }
  const auto backend = ctx.backend->name();
  if (!call) {
    base::log::warn(kTarget, "wer call failed",
                    {{"op", "system.wer_set"}, {"exclude", exclude}, {"backend", backend}, {"error", call.error()}});
    // Returning before the store leaves the previous answer in place when the list call failed.
    co_return std::unexpected(CoreError::internal(call.error()));
  }
  if (auto s = co_await store(ctx.pool, exclude ? WerAnswer::Exclude : WerAnswer::Keep); !s)
    co_return std::unexpected(std::move(s.error()));
  base::log::info(kTarget, "wer answer stored", {{"op", "system.wer_set"}, {"exclude", exclude}, {"backend", backend}});
  co_return view::WerStatus{true, exclude};
}

}  // namespace core::system
