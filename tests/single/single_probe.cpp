// The running program's side of the single-instance hand-over, on its own:
// the claim and the real accept loop over a recording shell, for the tests
// that connect to it with raw peers and with the real program.
//
//   single_probe --data-dir <folder> [--message-wait-ms <n>]
//
// Prints "owner" (or "not available" and ends) once the claim is settled.
// Then reads commands from standard input, one per line, each answered on
// standard output with one line:
//   take       the answer of deep_link_take
//   events     how many "shell-deep-link" events the page received
//   requests   the main window's requests, space-separated
//   leave      marks the process as leaving ("left")
//   release    stops serving and gives the claim up ("released")
// The log goes to standard error.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "app/commands.hpp"
#include "app/context/permissions.hpp"
#include "app/events.hpp"
#include "app/single/single.hpp"
#include "app/state.hpp"
#include "app/testing/fake_web_shell.hpp"
#include "base/runtime.hpp"

int main(int argc, char** argv) {
  namespace single = app::single;
  std::filesystem::path data;
  single::ServerLimits limits;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--data-dir") data = argv[i + 1];
    else if (a == "--message-wait-ms") limits.message_wait = std::chrono::milliseconds(std::stoi(argv[i + 1]));
    else return 2;
  }
  if (data.empty()) return 2;

  auto outcome = single::claim_or_hand_over({}, data, false);
  auto* owner = std::get_if<single::Owner>(&outcome);
  if (owner == nullptr) {
    std::cout << "not available" << std::endl;
    return 1;
  }
  std::weak_ptr<single::PipeServer> claim = owner->server;

  auto state = std::make_shared<app::AppState>();
  std::unique_ptr<app::commands::Commands> commands;
  app::testing::FakeWebShell shell(
      app::context::command_table(
          app::context::permission_catalog(std::span<const std::string_view>(app::commands::kCommandNames))),
      [&](app::shell::IpcCall& c) { return commands->invoke(c); });
  base::Runtime rt(2);
  state->data_dir = data;
  state->executor = rt.executor();
  commands = std::make_unique<app::commands::Commands>(shell, state);

  auto ex = rt.executor();
  boost::asio::cancellation_signal stop;
  boost::asio::co_spawn(ex, single::pipe_server(std::move(owner->server), shell, state, limits),
                        boost::asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
  std::cout << "owner" << std::endl;

  const std::string deep_link = app::emit_dom_event("shell-deep-link", json::Value::object());
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "take") {
      std::cout << shell.invoke("deep_link_take").wait().value_or("<no answer>") << std::endl;
    } else if (line == "events") {
      const auto scripts = shell.scripts();
      std::cout << std::count(scripts.begin(), scripts.end(), deep_link) << std::endl;
    } else if (line == "requests") {
      shell.drain();
      std::string out;
      for (const auto& r : shell.main_window()->requests()) out += (out.empty() ? "" : " ") + r;
      std::cout << out << std::endl;
    } else if (line == "leave") {
      app::set_leaving();
      std::cout << "left" << std::endl;
    } else if (line == "release") {
      boost::asio::post(ex, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
      while (!claim.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::cout << "released" << std::endl;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  return 0;
}
