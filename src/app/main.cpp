// The desktop program's entry: the prelude before any thread, logging, then
// the modes and their start-up sequence.
#include "app/entry.hpp"
#include "app/logs.hpp"
#include "platform/gtk_dialogs.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  const app::entry::Prelude prelude = app::entry::prepare_process();
  app::logs::install();
  const std::vector<std::string> args(argv + 1, argv + argc);
  platform::GtkDialogs dialogs;
  app::entry::Steps steps;
  return app::entry::main(args, prelude, dialogs, steps);
}
