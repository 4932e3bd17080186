/*
 * Tests the start-up helpers of run.hpp apart from run() itself. A recorder stands in for the
 * setup steps and notes the order in which setup() calls them; the deferred dispatcher is driven
 * with hand-made calls whose resolvers or dispatcher write down what happened; the big-stack
 * builder is checked for its stack size and for how it ends the process. The setup cases share one
 * process-wide flag inside setup(), so their order matters.
 */
#include "app/run.hpp"

#include "app/context/context.hpp"
#include "app/testing/fake_web_shell.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace app::run::brindle_case_app_run_test {
namespace {

constexpr std::array<std::string_view, 1> kNames{"app_info"};

// Each step appends its name to order. The lambdas hold this, so the recorder must outlive the
// SetupSteps it hands out.
struct Recorder {
  std::vector<std::string> order;
  SetupSteps steps(bool window_fails = false) {
    SetupSteps s;
    s.start_relay_accept_loop = [this] { order.push_back("relay"); };
    s.create_main_window = [this, window_fails](shell::WebShell&) -> std::expected<void, std::string> {
      order.push_back("window");
      if (window_fails) return std::unexpected(std::string("no display"));
      return {};
    };
    s.start_mixer_worker = [this] { order.push_back("mixer"); };
    s.start_pipe_server = [this](std::shared_ptr<void>, shell::WebShell&) { order.push_back("pipe"); };
    // Tells a live receiver from an empty pointer, so the expected "forwarder" also proves that
    // setup() passed the events on.
    s.start_event_forwarder = [this](std::shared_ptr<core::events::Receiver> r, shell::WebShell&) {
      order.push_back(r ? "forwarder" : "forwarder without events");
    };
    return s;
  }
};

class SetupTest : public ::testing::Test {
 protected:
  testing::FakeWebShell shell_{context::command_table(context::permission_catalog(kNames)), nullptr};
  core::events::EventBus bus_;
  std::shared_ptr<core::events::Receiver> events() { return std::make_shared<core::events::Receiver>(bus_.subscribe()); }
};

// One test: the volume-mixer worker starts once per process.
TEST_F(SetupTest, OrderPipeAndFailures) {
  // The rows depend on their order. setup() keeps a static flag for the mixer worker, so only the
  // first row to get past the window step sees "mixer": row one sets the flag, row two goes from
  // "window" straight to "forwarder". Row three returns at the failed window, before the flag is
  // looked at.
  struct Case {
    const char* name;
    bool pipe;
    bool window_fails;
    std::vector<std::string> want;
    bool ok;
  } cases[] = {
      {"with the pipe", true, false, {"relay", "window", "mixer", "pipe", "forwarder"}, true},
      {"no pipe: no server, still the forwarder", false, false, {"relay", "window", "forwarder"}, true},
      {"no window: nothing after it", true, true, {"relay", "window"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    // setup() only tests this pointer and passes it on, so an int can serve as the pipe server.
    auto pipe = c.pipe ? std::make_shared<int>(1) : nullptr;
    auto done = setup(r.steps(c.window_fails), pipe, events(), shell_);
    EXPECT_EQ(done.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(done.error(), "no display");
    }
    EXPECT_EQ(r.order, c.want);
  }
}

TEST(DeferredDispatch, CallsDuringTheStartWaitForTheDispatcher) {
  DeferredDispatch deferred;
  auto take = deferred.handler();
  std::vector<std::string> answers;
  auto call = [&](std::string command) {
    shell::IpcCall c;
    c.command = command;
    c.args = json::Value::object();
    // The answer may come after this helper has returned, so the command is captured by value;
    // answers lives in the test body and is captured by reference.
    c.resolver = shell::Resolver([&answers, command](std::string a) { answers.push_back(command + " " + a); });
    return take(c);
  };
  EXPECT_TRUE(call("app_info"));  // taken, answered later
  EXPECT_TRUE(call("nothing"));
  EXPECT_TRUE(answers.empty());
  // set() runs the waiting calls on this thread before it returns, so both answers can be checked
  // right after it. For "nothing" the dispatcher returns false, and set() itself rejects the call.
  deferred.set([](shell::IpcCall& c) {
    if (c.command != "app_info") return false;
    c.resolver.resolve(json::Value("ready"));
    return true;
  });
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], "app_info {\"ok\":\"ready\"}");
  EXPECT_NE(answers[1].find("Command nothing not found"), std::string::npos) << answers[1];
  EXPECT_FALSE(call("nothing"));  // from now on the dispatcher says; the host answers the refusal
  EXPECT_TRUE(call("app_info"));
  EXPECT_EQ(answers.back(), "app_info {\"ok\":\"ready\"}");
}

TEST(DeferredDispatch, ACallFromAnotherThreadWhileTheWaitingOnesRunGoesBehindThem) {
  DeferredDispatch deferred;
  auto take = deferred.handler();
  std::vector<std::string> ran;
  auto call = [&](std::string command) {
    shell::IpcCall c;
    c.command = std::move(command);
    c.args = json::Value::object();
    c.resolver = shell::Resolver([](std::string) {});
    return take(c);
  };
  EXPECT_TRUE(call("first"));
  EXPECT_TRUE(call("second"));
  // set() releases its mutex while the dispatcher runs; otherwise the join below would wait for
  // ever on a thread blocked in the handler. The third call finds draining_ set and is only
  // queued, then runs in the next pass of set()'s loop, on this thread. So ran needs no lock.
  deferred.set([&](shell::IpcCall& c) {
    ran.push_back(c.command);
    // The protocol's thread hands over the next call while the start's run.
    if (c.command == "first") std::thread([&] { EXPECT_TRUE(call("third")); }).join();
    c.resolver.resolve(json::Value(nullptr));
    return true;
  });
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(call("fourth"));  // straight to the dispatcher from now on
  EXPECT_EQ(ran.back(), "fourth");
}

TEST(AppInfo, StartFacts) {
  const auto i = app_info("120.0.6099.224", 4242, "");
  EXPECT_EQ(i.version, "0.1.3");
  EXPECT_FALSE(i.test_hooks);
  EXPECT_TRUE(i.e2ee);
  EXPECT_EQ(i.relay_port, 4242);
  EXPECT_FALSE(i.webview_muted);
}

TEST(BigStack, TheBuilderRunsOnAStackOf8MiB) {
  // Asks the running thread for its own attributes, so the size is that of the thread the builder
  // was put on.
  std::function<std::expected<std::size_t, std::string>()> build = []() -> std::expected<std::size_t, std::string> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
  };
  EXPECT_GE(build_context_on_big_stack(build), kContextStack);
}

TEST(BigStack, AFailedBuildEndsTheProcessWith101) {
  // The "threadsafe" style runs the death test in a freshly started copy of the program, which
  // avoids forking while other threads may be alive.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::function<std::expected<int, std::string>()> build = []() -> std::expected<int, std::string> {
    return std::unexpected(std::string("broken"));
  };
  EXPECT_EXIT(build_context_on_big_stack(build), ::testing::ExitedWithCode(101), "generated context");
}

}  // namespace
}  // namespace app::run
