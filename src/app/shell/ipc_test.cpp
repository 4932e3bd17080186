/*
 * Exercises the way from a page's call text to its answer: the gate and dispatcher run behind a
 * fake shell, while the parser, the resolver and the piece joiner are also driven directly. A
 * gated call is judged by its answer text and by how often the handler ran, so a refusal that
 * still ran the command would show. The fake shell has a main thread of its own, apart from the
 * test's, so what its tasks write is read only after a wait or a drain.
 */
#include "app/shell/ipc.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>

#include "app/testing/fake_web_shell.hpp"

namespace app::shell::brindle_case_app_shell_ipc_test {
namespace {

// A stand-in for the command list: two commands the handler knows and one
// the table grants that it does not handle.
constexpr std::array<std::string_view, 3> kNames{"app_info", "core_call", "granted_unhandled"};

// The lambda from `fn` holds `this`, so a Handler must outlive the shell it is given to; the tests
// declare it first for that reason.
struct Handler {
  std::atomic<int> runs{0};
  InvokeHandler fn() {
    return [this](IpcCall& call) {
      if (call.command == "app_info") {
        // Counted before the answer goes out, so a test woken by the answer already reads the new
        // count.
        ++runs;
        json::Value v = json::Value::object();
        v.set("version", "0.1.3");
        call.resolver.resolve(v);
        return true;
      }
      if (call.command == "core_call") {
        ++runs;
        json::Value e = json::Value::object();
        e.set("code", "bad_request");
        call.resolver.reject(e);
        return true;
      }
      // False leaves the resolver unanswered, and the entry then answers "not found" itself.
      return false;
    };
  }
};

context::CommandTable test_table() { return context::command_table(context::permission_catalog(kNames)); }

TEST(IpcEntry, GateAndDispatcher) {
  Handler h;
  testing::FakeWebShell shell(test_table(), h.fn());
  struct Case {
    std::string_view command, window, origin, answer;
    int runs;
  };
  // The first three rows pass the gate. The others each change one thing: the command's case or
  // name, the window, or the origin's host, scheme or port, or "null" in place of an origin. A
  // name must match exactly, so App_info is refused although app_info is granted.
  const Case cases[] = {
      {"app_info", "main", kAppOrigin, R"({"ok":{"version":"0.1.3"}})", 1},
      {"core_call", "main", kAppOrigin, R"({"err":{"code":"bad_request"}})", 1},
      {"granted_unhandled", "main", kAppOrigin, R"({"err":"Command granted_unhandled not found"})", 0},
      {"App_info", "main", kAppOrigin, R"({"err":"Command App_info not allowed by ACL"})", 0},
      {"nope", "main", kAppOrigin, R"({"err":"Command nope not allowed by ACL"})", 0},
      {"core_call", "settings", kAppOrigin, R"({"err":"Command core_call not allowed by ACL"})", 0},
      {"core_call", "main", "https://evil.example", R"({"err":"Command core_call not allowed by ACL"})", 0},
      {"core_call", "main", "http://app.brindle.invalid", R"({"err":"Command core_call not allowed by ACL"})", 0},
      {"core_call", "main", "https://app.brindle.invalid:444", R"({"err":"Command core_call not allowed by ACL"})", 0},
      {"core_call", "main", "null", R"({"err":"Command core_call not allowed by ACL"})", 0},
  };
  for (const auto& c : cases) {
    // One handler serves all rows, so the count starts again for each.
    h.runs = 0;
    auto call = shell.invoke(c.command, "{}", c.window, c.origin);
    EXPECT_EQ(call.wait(), std::string(c.answer)) << c.command << " " << c.window << " " << c.origin;
    EXPECT_EQ(h.runs, c.runs) << c.command << " " << c.window << " " << c.origin;
    EXPECT_EQ(call.answers(), 1);
  }
}

TEST(IpcEntry, MalformedCallsNeverReachTheGate) {
  Handler h;
  testing::FakeWebShell shell(test_table(), h.fn());
  // Most rows name the granted app_info and break one rule of the message, so a run would mean the
  // parser had let the text through.
  const std::string_view cases[] = {
      "",
      "not json",
      R"([1,"app_info",{}])",
      R"({"cmd":"app_info","args":{}})",
      R"({"id":"1","cmd":"app_info","args":{}})",
      R"({"id":-1,"cmd":"app_info","args":{}})",
      R"({"id":1.5,"cmd":"app_info","args":{}})",
      R"({"id":1,"cmd":5,"args":{}})",
      R"({"id":1,"args":{}})",
      R"({"id":1,"cmd":"app_info"})",
      R"({"id":1,"cmd":"app_info","args":null})",
      R"({"id":1,"cmd":"app_info","args":[]})",
      R"({"id":1,"cmd":"app_info","args":"{}"})",
      R"({"id":1,"cmd":"app_info","args":{}} trailing)",
  };
  for (auto text : cases) {
    auto call = shell.invoke_text(text);
    auto answer = call.wait();
    // Stops here on a missing answer, since the next check dereferences it.
    ASSERT_TRUE(answer) << text;
    EXPECT_TRUE(answer->starts_with(R"({"err":)")) << text << " → " << *answer;
  }
  // The count is never reset in the loop, so this one check covers every text.
  EXPECT_EQ(h.runs, 0);
}

TEST(IpcMessage, TakesTheCallApart) {
  // The keys come in another order than the bridge's and with one unknown key; neither may matter.
  auto m = parse_ipc_message(R"({"args":{"b":1,"a":[true]},"cmd":"core_call","id":42,"extra":0})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 42u);
  EXPECT_EQ(m->cmd, "core_call");
  ASSERT_TRUE(m->args.is_object());
  EXPECT_EQ(m->args.members().size(), 2u);
  // A bad cmd after a good id keeps the id, so the call can still be answered.
  auto bad = parse_ipc_message(R"({"id":7,"cmd":null,"args":{}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().id, std::optional<std::uint64_t>(7));
}

TEST(Resolver, AnswersOnceAndRejectsWhenDropped) {
  std::vector<std::string> got;
  {
    Resolver r([&](std::string a) { got.push_back(std::move(a)); });
    EXPECT_TRUE(r.pending());
    r.resolve_json(R"({"x":1})");
    EXPECT_FALSE(r.pending());
    // A second answer is ignored: only the first reaches `got`.
    r.reject(json::Value("late"));
  }
  {
    Resolver r([&](std::string a) { got.push_back(std::move(a)); });
    Resolver moved = std::move(r);  // the moved-from one owes nothing
  }
  {
    Resolver a([&](std::string s) { got.push_back("a" + s); });
    Resolver b([&](std::string s) { got.push_back("b" + s); });
    // Assigning over a pending resolver answers its old call as dropped first, so the "a" entry
    // comes before the "b" one.
    a = std::move(b);  // a's own call is dropped, b's now answered through a
    a.resolve(json::Value(nullptr));
  }
  // One entry from the first block, one from the second, where only `moved` still owed an answer,
  // and two from the third.
  EXPECT_EQ(got, (std::vector<std::string>{R"({"ok":{"x":1}})", R"({"err":"the call was dropped"})",
                                           R"(a{"err":"the call was dropped"})", R"(b{"ok":null})"}));
}

TEST(FakeWebShell, RunsPostedWorkOnItsMainThreadInOrder) {
  testing::FakeWebShell shell(test_table(), nullptr);
  std::vector<int> order;
  std::atomic<bool> all_on_main{true};
  // Each task takes its own copy of `i`, since it may run after the loop has moved on.
  for (int i = 0; i < 5; ++i)
    shell.post_to_main([&, i] {
      all_on_main = all_on_main && shell.on_main_thread();
      order.push_back(i);
    });
  int inline_runs = 0;
  // The inner call is already on the main thread and must run in place; queued, it would wait for
  // the very thread it blocks.
  shell.call_on_main_and_wait([&] { shell.call_on_main_and_wait([&] { ++inline_runs; }); });
  // `order` is a plain vector, so the posted tasks must be finished before it is read.
  shell.drain();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(all_on_main);
  EXPECT_EQ(inline_runs, 1);
  EXPECT_FALSE(shell.on_main_thread());
}

TEST(PieceJoiner, PutsACallTogetherOrDropsIt) {
  using O = PieceJoiner::Outcome;
  struct Step {
    std::string payload;
    O want;
    std::string text;  // on whole
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t ceiling = 1024;
  };
  // Only the first colon ends the index: "~e2::" carries a text that begins with ":". The ceiling
  // counts the joined text without the piece headers and is itself allowed: with 8, 4 + 4 units
  // pass and 8 + 1 are dropped.
  const Case cases[] = {
      {"a whole call passes as it is", {{R"({"id":1})", O::whole, R"({"id":1})"}}},
      {"pieces in order", {{"~c0:{\"id\":", O::incomplete, ""}, {"~c1:1,\"x\"", O::incomplete, ""},
                           {"~e2::\"é\"}", O::whole, "{\"id\":1,\"x\":\"é\"}"}}},
      {"one piece alone", {{"~e0:{}", O::whole, "{}"}}},
      {"an empty piece", {{"~c0:", O::incomplete, ""}, {"~e1:{}", O::whole, "{}"}}},
      {"a skipped index drops the call", {{"~c0:ab", O::incomplete, ""}, {"~e2:cd", O::dropped, ""}}},
      {"a repeated index drops it", {{"~c0:ab", O::incomplete, ""}, {"~c1:cd", O::incomplete, ""},
                                     {"~c1:cd", O::dropped, ""}}},
      {"a piece with no start", {{"~e1:ab", O::dropped, ""}}},
      {"a new start replaces what was held", {{"~c0:old", O::incomplete, ""}, {"~e0:new", O::whole, "new"}}},
      {"a whole call ends a held one", {{"~c0:old", O::incomplete, ""}, {"{}", O::whole, "{}"},
                                        {"~e1:x", O::dropped, ""}}},
      {"no colon", {{"~c0", O::dropped, ""}}},
      {"no index", {{"~c:ab", O::dropped, ""}}},
      {"another kind", {{"~x0:ab", O::dropped, ""}}},
      {"an index too long", {{"~c0000000000001:ab", O::dropped, ""}}},
      {"over the ceiling", {{"~c0:12345678", O::incomplete, ""}, {"~e1:9", O::dropped, ""}}, 8},
      {"at the ceiling", {{"~c0:1234", O::incomplete, ""}, {"~e1:5678", O::whole, "12345678"}}, 8},
      {"dropped, then a fresh call", {{"~e3:x", O::dropped, ""}, {"~c0:a", O::incomplete, ""},
                                      {"~e1:b", O::whole, "ab"}}},
  };
  for (const auto& c : cases) {
    // One joiner takes all steps of a case, so what is held and the next index carry over from
    // step to step.
    PieceJoiner j(c.ceiling);
    for (const auto& step : c.steps) {
      // `feed` moves from its payload, so it gets a copy and the step stays intact for the
      // message.
      std::string payload = step.payload, text;
      EXPECT_EQ(j.feed(payload, text), step.want) << c.name << ": " << step.payload;
      if (step.want == O::whole) {
        EXPECT_EQ(text, step.text) << c.name;
      }
      // Both a finished call and a drop must leave nothing held, or old text would count against
      // the next call.
      if (step.want != O::incomplete) {
        EXPECT_EQ(j.held(), 0u) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace app::shell
