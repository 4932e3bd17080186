#pragma once
// The answer to "may crashes be reported?": kept in the profile's settings as
// `wer_answer` and carried out by putting the program on (or off) the
// current user's list of programs whose crashes are not reported.
#include "core/view/status.hpp"
#include "core/error.hpp"
#include "core/profile/pool.hpp"
#include "platform/user_registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace core::system {

namespace asio = boost::asio;

enum class WerAnswer { Exclude, Keep };

inline constexpr std::string_view kWerSetting = "wer_answer";

// "exclude" and "keep" exactly; any other text is no answer.
std::optional<WerAnswer> wer_answer_from(std::optional<std::string_view> stored);

// The operating system's side. `exe` is the program's file name, not its path.
class WerBackend {
 public:
  virtual ~WerBackend() = default;
  virtual std::string name() const = 0;
  virtual std::expected<void, std::string> add_excluded(std::string_view exe) = 0;
  virtual std::expected<void, std::string> remove_excluded(std::string_view exe) = 0;
  virtual bool is_excluded(std::string_view exe) = 0;
};

// The exclusion list's place in the per-user settings.
inline constexpr std::string_view kExcludedKey = "Software\\Microsoft\\Windows\\Windows Error Reporting\\ExcludedApplications";

// The list kept in the per-user settings stand-in.
std::shared_ptr<WerBackend> registry_backend(std::shared_ptr<platform::UserRegistry> registry);
// The backend of this machine: the user's settings file; none when the user has no config folder.
std::shared_ptr<WerBackend> wer_backend();

// The running program's file name.
std::expected<std::string, CoreError> exe_name();

// What the operations work with: the open profile's database, the backend,
// and how the program's name is found (replaceable in tests).
struct WerContext {
  profile::Pool pool;
  std::shared_ptr<WerBackend> backend;
  std::function<std::expected<std::string, CoreError>()> exe_name = system::exe_name;
};

asio::awaitable<std::expected<std::optional<WerAnswer>, CoreError>> read_wer_answer(const profile::Pool& pool);

// The stored answer, after taking over an exclusion an installer made.
asio::awaitable<std::expected<std::optional<WerAnswer>, CoreError>> wer_answer_state(const WerContext& ctx);

// The operations system.wer_status and system.wer_set.
asio::awaitable<std::expected<view::WerStatus, CoreError>> wer_status(const WerContext& ctx);
asio::awaitable<std::expected<view::WerStatus, CoreError>> wer_set(const WerContext& ctx, bool exclude);

}  // namespace core::system
