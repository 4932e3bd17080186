/*
 * Plays the window and the web shell for tests, with a thread of its own as the main thread.
 * Posted jobs go into a queue that main_loop empties one at a time, and the destructor stops and
 * joins that thread. A page call is built as message text, parsed, and dispatched through the IPC
 * entry; its resolver fills a slot shared with the returned FakeCall, whose wait() blocks on it.
 * Window requests are noted in a list and fail when a test has set an error. Window, call slot and
 * shell each have their own mutex.
 */
#include "app/testing/fake_web_shell.hpp"

#include <chrono>
#include <fmt/format.h>

namespace app::testing {

using shell::ShellResult;

// --- FakeWindow ---

FakeWindow::State FakeWindow::state() const {
  std::lock_guard l(mu_);
  return state_;
}
void FakeWindow::set_state(State s) {
  std::lock_guard l(mu_);
  state_ = std::move(s);
}
void FakeWindow::fail_requests(std::optional<shell::ShellError> e) {
  std::lock_guard l(mu_);
  failure_ = std::move(e);
}
std::vector<std::string> FakeWindow::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}
void FakeWindow::clear_requests() {
  std::lock_guard l(mu_);
  requests_.clear();
}

// Each question takes its own snapshot, so two questions in a row can see different states if a
// test changes the state in between.
std::optional<bool> FakeWindow::maximized() const { return state().maximized; }
std::optional<bool> FakeWindow::minimized() const { return state().minimized; }
std::optional<bool> FakeWindow::fullscreen() const { return state().fullscreen; }
std::optional<bool> FakeWindow::active() const { return state().active; }
std::optional<double> FakeWindow::scale_factor() const { return state().scale; }
std::optional<shell::ScreenRect> FakeWindow::outer_rect() const { return state().rect; }

ShellResult FakeWindow::record(std::string request) {
  std::lock_guard l(mu_);
  // Noted before the failure check, so tests see refused attempts too.
  requests_.push_back(std::move(request));
  if (failure_) return std::unexpected(*failure_);
  return {};
}

ShellResult FakeWindow::minimize() {
  auto r = record("minimize");
  if (r) {
    // record() has taken and released mu_ by now. The mutex is not recursive, so it must not be
    // held across that call.
    std::lock_guard l(mu_);
    state_.minimized = true;
  }
  return r;
}
ShellResult FakeWindow::maximize() {
  auto r = record("maximize");
  if (r) {
    std::lock_guard l(mu_);
    state_.maximized = true;
  }
  return r;
}
ShellResult FakeWindow::unmaximize() {
  auto r = record("unmaximize");
  if (r) {
    std::lock_guard l(mu_);
    state_.maximized = false;
  }
  return r;
}
ShellResult FakeWindow::unminimize() {
  auto r = record("unminimize");
  if (r) {
    std::lock_guard l(mu_);
    state_.minimized = false;
  }
  return r;
}
// These requests are only noted: the state stays as it was, and the window does not go away even
// after close or destroy.
ShellResult FakeWindow::close() { return record("close"); }
ShellResult FakeWindow::destroy() { return record("destroy"); }
ShellResult FakeWindow::start_drag() { return record("start_drag"); }
ShellResult FakeWindow::show_and_focus() { return record("show_and_focus"); }
void FakeWindow::skew_sizes(int pixels, int times) {
  std::lock_guard l(mu_);
  skew_ = pixels;
  skews_left_ = times;
}

ShellResult FakeWindow::set_outer_rect(const shell::ScreenRect& rect) {
  auto r = record(fmt::format("set_outer_rect {},{},{},{}", rect.x, rect.y, rect.width, rect.height));
  if (r) {
    std::lock_guard l(mu_);
    shell::ScreenRect landed = rect;
    // Only a request that succeeds uses up a skew. After skew_sizes(10), a request for 800 by 600
    // lands as 810 by 610 and the next one lands exactly; the position is never skewed.
    if (skews_left_ > 0) {
      --skews_left_;
      landed.width += skew_;
      landed.height += skew_;
    }
    state_.rect = landed;
    // Placing the window also ends the maximised and minimised states; full screen is left alone.
    state_.maximized = false;
    state_.minimized = false;
  }
  return r;
}

ShellResult FakeWindow::set_zoom(double factor) { return record(fmt::format("set_zoom {}", factor)); }
ShellResult FakeWindow::set_urgent(bool urgent) { return record(fmt::format("set_urgent {}", urgent)); }

// --- FakeCall ---

// Long enough for any command the tests run; only a call nobody answers
// reaches it.
constexpr auto kAnswerBound = std::chrono::seconds(30);

std::optional<std::string> FakeCall::wait() const {
  std::unique_lock l(slot_->mu);
  // The condition is checked before sleeping, so an answer that came earlier returns at once.
  // After a timeout the slot is still empty and the result is none.
  slot_->cv.wait_for(l, kAnswerBound, [&] { return slot_->answer.has_value(); });
  return slot_->answer;
}
std::optional<std::string> FakeCall::answer() const {
  std::lock_guard l(slot_->mu);
  return slot_->answer;
}
int FakeCall::answers() const {
  std::lock_guard l(slot_->mu);
  return slot_->answers;
}

// --- FakeWebShell ---

FakeWebShell::FakeWebShell(context::CommandTable table, shell::InvokeHandler handler)
    : table_(std::move(table)),
      entry_(table_, std::move(handler)),
      window_(std::make_unique<FakeWindow>()),
      main_([this] { main_loop(); }) {}

FakeWebShell::~FakeWebShell() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Jobs still queued are run before the thread ends. A job must not destroy the shell, as a
  // thread cannot join itself.
  main_.join();
}

// main_ is the last member declared, so the queue, mutex and flags exist before this thread starts
// to use them.
void FakeWebShell::main_loop() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stopping_ || !jobs_.empty(); });
    // Reached with an empty queue only when stopping; while jobs remain, stopping_ alone does not
    // end the loop.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Counted under the same lock as the removal, so drain() cannot see an empty queue while the
    // job has yet to run.
    ++running_;
    // The job runs unlocked because it may post more work or evaluate a script, and both take mu_.
    l.unlock();
    job();
    // Lets go of what the job captured while still unlocked and before drain() can return.
    job = nullptr;
    l.lock();
    --running_;
    cv_.notify_all();
  }
}

FakeCall FakeWebShell::invoke_text(std::string_view message, std::string_view window, std::string_view origin) {
  FakeCall call;
  // Shared with the resolver, so a late answer still has a place to go if the test has dropped its
  // FakeCall.
  auto slot = call.slot_;
  shell::Resolver resolver([slot](std::string answer) {
    std::lock_guard l(slot->mu);
    ++slot->answers;
    // The first answer stands; a second one shows only in the count.
    if (!slot->answer) slot->answer = std::move(answer);
    slot->cv.notify_all();
  });
  auto parsed = shell::parse_ipc_message(message);
  if (!parsed) {
    resolver.reject(json::Value(to_string(parsed.error())));
    return call;
  }
  entry_.dispatch(shell::IpcCall{std::move(parsed->cmd), std::move(parsed->args), std::string(window),
                                 std::string(origin), std::move(resolver)});
  return call;
}

FakeCall FakeWebShell::invoke(std::string_view command, std::string_view args_json, std::string_view window,
                              std::string_view origin) {
  std::string text = R"({"id":1,"cmd":)";
  {
    // The writer quotes and escapes the command, and its block ends before text is appended to
    // directly. args_json is pasted in as it is, so malformed JSON there spoils the whole message.
    json::Writer w(text);
    w.string(command);
  }
  text += R"(,"args":)";
  text += args_json;
  text += '}';
  return invoke_text(text, window, origin);
}

void FakeWebShell::remove_window() {
  std::lock_guard l(mu_);
  // The FakeWindow itself lives on, so main_window() and pointers handed out earlier stay valid.
  window_gone_ = true;
}

void FakeWebShell::refuse_scripts(bool refuse) {
  std::lock_guard l(mu_);
  refuse_scripts_ = refuse;
}

std::vector<std::string> FakeWebShell::scripts() const {
  std::lock_guard l(mu_);
  return scripts_;
}

std::optional<int> FakeWebShell::exit_code() const {
  std::lock_guard l(mu_);
  return exit_code_;
}

void FakeWebShell::drain() {
  std::unique_lock l(mu_);
  // Also waits for jobs that other jobs post. Called from a job it would never return, since that
  // job itself keeps running_ above zero.
  cv_.wait(l, [&] { return jobs_.empty() && running_ == 0; });
}

shell::Window* FakeWebShell::window(std::string_view label) {
  std::lock_guard l(mu_);
  if (window_gone_ || label != window_->label()) return nullptr;
  return window_.get();
}

ShellResult FakeWebShell::evaluate(std::string script) {
  std::lock_guard l(mu_);
  // A missing window is reported ahead of a refusal, and in both cases the script is not kept.
  if (window_gone_) return std::unexpected(shell::ShellError{shell::ShellError::Kind::no_window, {}});
  if (refuse_scripts_) return std::unexpected(shell::ShellError{shell::ShellError::Kind::refused, "scripts refused"});
  scripts_.push_back(std::move(script));
  return {};
}

void FakeWebShell::post_to_main(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    jobs_.push_back(std::move(fn));
  }
  // The loop and drain() wait on the same condition variable, so waking just one could wake the
  // wrong one.
  cv_.notify_all();
}

void FakeWebShell::call_on_main_and_wait(std::function<void()> fn) {
  // Posting and waiting here would block the one thread that could run the job.
  if (on_main_thread()) {
    fn();
    return;
  }
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  post_to_main([&] {
    fn();
    // The job uses this frame's locals. Notifying under done_mu keeps the waiter from returning,
    // and done_cv from being destroyed, before notify_all is finished.
    std::lock_guard l(done_mu);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock l(done_mu);
  done_cv.wait(l, [&] { return done; });
}

bool FakeWebShell::on_main_thread() const { return std::this_thread::get_id() == main_.get_id(); }

void FakeWebShell::exit(int code) {
  std::lock_guard l(mu_);
  // The first code is kept, and nothing stops: the main thread goes on running jobs.
  if (!exit_code_) exit_code_ = code;
}

}  // namespace app::testing
