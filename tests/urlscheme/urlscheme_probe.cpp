// The brindle:// registration on its own, one pass per process as the
// program makes it (the desktop library reads the user's folders once per
// process), for the tests that set those folders per case.
//
//   urlscheme_probe ensure <exe>              the start's pass; its log on standard error
//   urlscheme_probe install-location <dir>    writes the installed copy's entry
//   urlscheme_probe command                   prints the registered program, "none" or "absent"
#include <cstdio>
#include <string_view>

#include "app/urlscheme/urlscheme.hpp"
#include "platform/user_registry.hpp"

int main(int argc, char** argv) {
  namespace urlscheme = app::urlscheme;
  if (argc < 2) return 2;
  const std::string_view what = argv[1];
  auto file = platform::default_registry_file();
  if (!file) return 2;
  auto registry = platform::open_user_registry(*file);
  if (what == "ensure" && argc == 3) {
    auto entry = urlscheme::registry_apps_entry(registry);
    urlscheme::ensure_registered(argv[2], entry.get());
    return 0;
  }
  if (what == "install-location" && argc == 3) {
    auto w = registry->write_string(urlscheme::kUninstallKey, "InstallLocation", argv[2],
                                    platform::UserRegistry::MissingKey::create);
    return w && *w ? 0 : 1;
  }
  if (what == "command" && argc == 2) {
    auto c = urlscheme::registered_command();
    if (!c) std::puts("absent");
    else if (!c->exe) std::puts("none");
    else std::printf("%s %s\n", c->exe->c_str(), c->exe_is_file ? "file" : "not-a-file");
    return 0;
  }
  return 2;
}
