#pragma once
// The one logged-in session of the core, the account-stream task that goes
// with it, and the logged-in context that operations take from it.
//
// The session is read far more often than written: readers copy what they
// need under the read lock and let go at once, so no lock is ever held
// across a network wait. None of these functions waits for I/O.
#include "base/secret.hpp"
#include "core/view/status.hpp"
#include "core/core.hpp"
#include "core/error.hpp"
#include "core/host/host.hpp"
#include "core/wire/profile.hpp"
#include "net/client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace core::profile {
class ProfileStore;
}

namespace core::account {

// What an operation on the user's behalf works with: a snapshot that needs
// no lock once taken.
struct AccountSession {
  host::HostTarget target;  // the account instance, the session's token as bearer
  view::SessionView view;
};

// The profile shown before the account's own is known: the handle alone.
wire::Profile profile_from_handle(std::string handle);

// Replaces (or, given none, clears) the session; the old token is wiped.
void set_session(Core& core, std::optional<CurrentSession> session);
// A copy of the view, or none when logged out.
std::optional<view::SessionView> current_session(const Core& core);
// A copy of token and view (the copy is the caller's to keep).
std::optional<CurrentSession> session_with_token(const Core& core);
// The logged-in context; `not_logged_in`, or `profile_replaced` when the
// opened profile's device was replaced (both without server code or detail).
std::expected<AccountSession, CoreError> require_session(const Core& core);
// The account stream stopped, then the session cleared.
void end_session(Core& core);

// Starts the account-stream task for the session (on a strand of `ex`),
// cancelling any earlier one: at most one runs per core. The task holds
// only a weak reference to the core.
void start_stream(const std::shared_ptr<Core>& core, const boost::asio::any_io_executor& ex, std::string origin,
                  base::SecretString token);
// Takes the task out of its slot and asks it to stop; nothing when none runs.
void stop_stream(Core& core);
// Takes the task out of its slot without stopping it: called by the stream
// task itself before it carries out a session end.
void detach_stream(Core& core);

// The profile's state as the pages see it, with "logged in" taken from the
// session in memory.
view::ProfileStatus status_of(const Core& core, const profile::ProfileStore& store);
// Publishes `session.changed` with that status and the current view.
void emit_session_changed(Core& core, const profile::ProfileStore& store);
// None until an operation has opened the profile.
std::optional<view::ProfileStatus> profile_status(const Core& core);

inline constexpr std::string_view kReadOnlyDetail = "this profile's device was replaced: read-only";
// `profile_replaced` with kReadOnlyDetail for a store marked replaced.
std::expected<void, CoreError> ensure_not_replaced(const profile::ProfileStore& store);

// Tells the guild module of a session change and waits until it is carried out.
boost::asio::awaitable<void> tell_guilds(std::shared_ptr<Core> core, AccountChange change);
// The same on a task of its own on `ex`; nobody waits for it.
void spawn_account_change(const boost::asio::any_io_executor& ex, std::shared_ptr<Core> core, AccountChange change);

// Brings up the guild side after a restored session: a detached task that
// holds the core and runs the guild module's start once.
void restore_hosts_task(std::shared_ptr<Core> core, const boost::asio::any_io_executor& ex);

}  // namespace core::account
