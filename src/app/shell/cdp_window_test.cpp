// window_control's actions as the protocol calls they make, against a
// scripted browser on the far end of a real pipe connection.
#include "app/shell/cdp_window.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "app/commands.hpp"
#include "app/shell/cdp/values.hpp"
#include "json/writer.hpp"

namespace app::shell::brindle_case_app_shell_cdp_window_test {
namespace {

namespace asio = boost::asio;

std::string text_of(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  json::write_tree(w, v);
  return out;
}

// The browser's side: one page window whose state and bounds follow the
// calls, the page focused; every call other than the questions recorded.
class ScriptedBrowser {
 public:
  explicit ScriptedBrowser(int fd) : fd_(fd), thread_([this] { serve(); }) {}
  ~ScriptedBrowser() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown makes the blocked read return, which ends serve(). The descriptor is closed
    // only after the join, so the thread never reads from a number that was reused.
    thread_.join();
    ::close(fd_);
  }
  void set_state(std::string s) {
    std::lock_guard l(mu_);
    state_ = std::move(s);
  }
  // The next setWindowBounds is refused.
  void refuse_bounds() {
    std::lock_guard l(mu_);
    refuse_ = true;
  }
  // A copy taken under the lock. answer() records a request before it writes the reply, so once a
  // window call has its answer, its request is in the list.
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  void clear() {
    std::lock_guard l(mu_);
    requests_.clear();
  }

 private:
  void serve() {
    std::string message;
    char c;
    // Reading byte by byte, the loop needs no care for messages that arrive split or several at
    // once; end of stream or an error ends it.
    while (::read(fd_, &c, 1) == 1) {
      if (c != '\0') {
        message.push_back(c);
        continue;
      }
      answer(message);
      message.clear();
    }
  }
  void answer(const std::string& text) {
    auto msg = json::parse_value(text);
    if (!msg) return;
    // The reply repeats the id, by which the caller's side matches it to the call.
    const auto id = cdp::int_at(*msg, {"id"}).value_or(0);
    const std::string method = cdp::string_at(*msg, {"method"});
    const std::string session = cdp::string_at(*msg, {"sessionId"});
    const json::Value* params = msg->find("params");
    json::Value result = json::Value::object();
    std::optional<std::string> error;
    {
      // Held for the state and the record only; the reply is written after it is released.
      std::lock_guard l(mu_);
      if (method == "Browser.getWindowForTarget") {
        json::Value bounds = json::Value::object();
        bounds.set("left", 10);
        bounds.set("top", 20);
        bounds.set("width", 1280);
        bounds.set("height", 800);
        bounds.set("windowState", state_);
        // The expected texts below carry this 7, which shows that the window passes back the id it
        // was given.
        result.set("windowId", 7);
        result.set("bounds", std::move(bounds));
      } else if (method == "Runtime.evaluate") {
        // True whatever the expression: it suits document.hasFocus(), while scale_factor() and
        // client_size() find no number or array in it and come out empty.
        json::Value value = json::Value::object();
        value.set("type", "boolean");
        value.set("value", true);
        result.set("result", std::move(value));
      } else {
        // The session tells who was addressed, so closing the page is recorded as "page Page.close
        // {}" and ending the browser as "browser Browser.close {}".
        requests_.push_back((session.empty() ? "browser " : "page ") + method + " " +
                            (params ? text_of(*params) : std::string("{}")));
        if (method == "Browser.setWindowBounds") {
          // A refused call is already recorded above but leaves state_ alone, hence the one
          // request expected in the refusal test.
          if (refuse_) {
            refuse_ = false;
            error = "Browser window not found";
          } else if (const json::Value* s = params ? cdp::path(*params, {"bounds", "windowState"}) : nullptr) {
            state_ = s->as_string();
          }
        }
      }
    }
    json::Value reply = json::Value::object();
    reply.set("id", id);
    if (error) {
      json::Value e = json::Value::object();
      e.set("code", -32000);
      e.set("message", *error);
      reply.set("error", std::move(e));
    } else {
      reply.set("result", std::move(result));
    }
    std::string out = text_of(reply);
    // Without the NUL the host's framer would go on waiting for the rest of the message.
    out.push_back('\0');
    (void)!::write(fd_, out.data(), out.size());
  }

  int fd_;
  // Guards state_, refuse_ and requests_, which the test's thread and the serving thread share.
  std::mutex mu_;
  std::string state_ = "normal";
  bool refuse_ = false;
  std::vector<std::string> requests_;
  // Declared last, so the members serve() uses are built before the constructor starts the thread.
  std::thread thread_;
};

// The host's side of the pipe: calls made from the test's thread, the
// connection on a thread of its own.
class PipeChannel : public WindowChannel {
 public:
  PipeChannel() : work_(asio::make_work_guard(io_)) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The connection takes one descriptor to read and one to write. A socket does both, so it is
    // duplicated and each can be closed by itself.
    conn_ = cdp::Connection::make(io_.get_executor(), sv[0], ::dup(sv[0]));
    // Started before a thread runs io_, so nothing else uses the connection yet.
    conn_->start();
    browser_ = std::make_unique<ScriptedBrowser>(sv[1]);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PipeChannel() override {
    // Posted, because the connection's work runs on io_'s thread.
    asio::post(io_, [c = conn_] { c->close(); });
    work_.reset();
    browser_.reset();
    // Makes run() return whatever is still pending, so that the join can end.
    io_.stop();
    thread_.join();
  }
  cdp::CallResult call(std::string method, json::Value params, bool page) override {
    std::promise<cdp::CallResult> done;
    auto answer = done.get_future();
    // The coroutine uses this frame's locals by reference; answer.get() keeps the frame in place
    // until the result is set. Called on io_'s own thread, this would wait for itself.
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      std::string session = page ? std::string("S1") : std::string();
      done.set_value(co_await conn_->call(std::move(method), std::move(params), std::move(session)));
    }, asio::detached);
    return answer.get();
  }
  std::string page_target() const override { return "T1"; }
  int browser() const override { return 0; }
  ScriptedBrowser& peer() { return *browser_; }

 private:
  // Declared first and so destroyed last, after the work guard and the connection that refer to
  // it.
  asio::io_context io_;
  // Keeps run() from returning while no handler is pending between calls.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<cdp::Connection> conn_;
  std::unique_ptr<ScriptedBrowser> browser_;
  std::thread thread_;
};

// The web shell of the window alone: everything runs on the caller's thread.
class OneWindowShell : public WebShell {
 public:
  explicit OneWindowShell(std::unique_ptr<Window> w) : window_(std::move(w)) {}
  Window* window(std::string_view label) override { return label == kMainWindow ? window_.get() : nullptr; }
  ShellResult evaluate(std::string) override { return {}; }
  // Run at once, so a job posted by a command has finished before the command goes on.
  void post_to_main(std::function<void()> fn) override { fn(); }
  void call_on_main_and_wait(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  void exit(int) override {}

 private:
  std::unique_ptr<Window> window_;
};

std::string window_control(commands::Commands& commands, std::string_view action) {
  std::string answer;
  json::Value args = json::Value::object();
  args.set("action", action);
  // Sent as the main window from the app's own origin, like the calls the host accepts. The
  // resolver writes into a local, so the command must answer before this function returns.
  IpcCall call{"window_control", std::move(args), std::string(kMainWindow), std::string(kAppOrigin),
               Resolver([&](std::string a) { answer = std::move(a); })};
  // True even for an action that fails: the failure is in the answer's text.
  EXPECT_TRUE(commands.invoke(call));
  return answer;
}

TEST(WindowControl, ActionsOntoProtocolCalls) {
  // The expected texts have bounds ahead of windowId although set_state sets windowId first: they
  // follow the order in which the tree is written, not that of the set calls.
  const std::string bounds = R"(browser Browser.setWindowBounds {"bounds":{"windowState":")";
  struct Case {
    std::string action;
    std::string state_before;
    std::vector<std::string> requests;
  };
  // toggle_maximize is listed from both states, because the state the browser reports picks the
  // direction: normal leads to maximized, and maximized to normal.
  const Case cases[] = {
      {"minimize", "normal", {bounds + R"(minimized"},"windowId":7})"}},
      {"toggle_maximize", "normal", {bounds + R"(maximized"},"windowId":7})"}},
      {"toggle_maximize", "maximized", {bounds + R"(normal"},"windowId":7})"}},
      {"restore", "maximized", {bounds + R"(normal"},"windowId":7})"}},
      {"restore", "minimized", {bounds + R"(normal"},"windowId":7})"}},
      {"close", "normal", {"page Page.close {}"}},
      {"close_confirmed", "normal", {"browser Browser.close {}"}},
      // The desktop's caption moves the window and carries its menu.
      {"start_drag", "normal", {}},
      {"system_menu", "maximized", {}},
      {"system_menu_key", "normal", {}},
      {"close_ack", "normal", {}},
      {"state", "normal", {}},
  };
  for (const auto& c : cases) {
    // A new pipe, browser and state for each case, so no requests or flags carry over. This
    // variable also keeps the channel alive, as the window holds it only weakly.
    auto channel = std::make_shared<PipeChannel>();
    OneWindowShell shell(make_cdp_window(channel));
    auto state = std::make_shared<AppState>();
    commands::Commands commands(shell, state);
    channel->peer().set_state(c.state_before);
    const std::string answer = window_control(commands, c.action);
    EXPECT_TRUE(answer.starts_with(R"({"ok":{)")) << c.action << ": " << answer;
    EXPECT_NE(answer.find(R"("system_caption":true)"), std::string::npos) << c.action;
    // The whole list is compared, so an extra, missing or reordered request fails the case.
    EXPECT_EQ(channel->peer().requests(), c.requests) << c.action << " from " << c.state_before;
    // Each flag must be set by its own action alone; the other cases check that it stays false.
    EXPECT_EQ(state->call_flags->close_confirmed.load(), c.action == "close_confirmed") << c.action;
    EXPECT_EQ(state->call_flags->close_acknowledged.load(), c.action == "close_ack") << c.action;
  }
}

TEST(WindowControl, RefusalsMakeNoWindowRequest) {
  struct Case {
    std::string action;
    bool refuse_bounds;
    std::string answer;
  };
  // An unknown action is turned down before it reaches the window. The refused minimize does reach
  // the browser, whose error passes through refused() and comes out as window_failed.
  const Case cases[] = {
      {"fly", false, R"({"err":"bad_action"})"},
      {"minimize", true, R"({"err":"window_failed"})"},
  };
  for (const auto& c : cases) {
    auto channel = std::make_shared<PipeChannel>();
    OneWindowShell shell(make_cdp_window(channel));
    commands::Commands commands(shell, std::make_shared<AppState>());
    if (c.refuse_bounds) channel->peer().refuse_bounds();
    EXPECT_EQ(window_control(commands, c.action), c.answer) << c.action;
    // A refused request leaves the window as it was.
    EXPECT_EQ(channel->peer().requests().size(), c.refuse_bounds ? 1u : 0u) << c.action;
  }
}

TEST(WindowControl, AGoneBrowserIsNoWindow) {
  std::unique_ptr<Window> window;
  {
    // The channel ends with this scope while the window lives on. Its lock() then fails, set_state
    // answers no_window without a call, and the command reports window_failed.
    auto channel = std::make_shared<PipeChannel>();
    window = make_cdp_window(channel);
  }
  OneWindowShell shell(std::move(window));
  commands::Commands commands(shell, std::make_shared<AppState>());
  EXPECT_EQ(window_control(commands, "minimize"), R"({"err":"window_failed"})");
}

}  // namespace
}  // namespace app::shell
