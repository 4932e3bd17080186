// The desktop program's entry: the prelude before any thread, logging, then
// the modes and their start-up sequence.
#include "app/entry.hpp"
#include "app/logs.hpp"
#include "json/record.hpp"
#include "platform/gtk_dialogs.hpp"

#include <memory>
#include <string>
#include <vector>

namespace {

// The page commands this build answers until the command bridge takes the
// calls: app_info, with the start's facts.
app::shell::InvokeHandler start_facts_handler(const core::CorePtr&, std::shared_ptr<app::run::StartFacts> facts,
                                              app::shell::WebShell*&) {
  return [facts](app::shell::IpcCall& call) {
    if (call.command != "app_info") return false;
    auto resolver = std::make_shared<app::shell::Resolver>(std::move(call.resolver));
    facts->with([resolver](const core::view::AppInfo& info) { resolver->resolve_json(json::to_json(info)); });
    return true;
  };
}

}  // namespace

int main(int argc, char** argv) {
  const app::entry::Prelude prelude = app::entry::prepare_process();
  app::logs::install();
  const std::vector<std::string> args(argv + 1, argv + argc);
  platform::GtkDialogs dialogs;
  app::entry::Steps steps;
  steps.run.command_names = {"app_info"};
  steps.run.invoke_handler = start_facts_handler;
  return app::entry::main(args, prelude, dialogs, steps);
}
