// A test tool standing in for the program on both sides of a self-update,
// never installed:
//
//   updater_mode --hand-over PORTABLE UPDATES VERSION
//       the application's side: hands the staged update over to a copy of
//       this tool (launch_helper, as the shell does after update.install),
//       prints "handed over" or the error, and ends.
//   updater_mode --apply-update --portable-dir P --updates-dir U --old-version V --wait-pid N
//       the updater step, as the copy is started: the program's own
//       argument check, then apply_update on the Linux host; exit 0 or 1
//       (2 for bad arguments).
//
// The update keys are the base64url texts in BRINDLE_UPDATE_KEYS (split by
// commas), since the tool cannot sign with the build's own.
#include "app/cli.hpp"
#include "base/base64.hpp"
#include "core/update/handoff.hpp"
#include "core/update/keys.hpp"
#include "core/update/updater.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace updater = core::update::updater;

std::vector<core::update::VerifyingKey> keys_from_env() {
  std::vector<core::update::VerifyingKey> keys;
  const char* text = std::getenv("BRINDLE_UPDATE_KEYS");
  std::string_view rest = text ? text : "";
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view one = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    core::update::KeyBytes bytes{};
    if (base::b64url_decoded_size(one.size()) != bytes.size() || !base::b64url_decode_into(one, bytes)) continue;
    if (auto key = core::update::parse_update_key(bytes)) keys.push_back(*key);
  }
  return keys;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "--hand-over") {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return 1;
    auto handed = updater::launch_helper(self, args[1], args[2], args[3]);
    std::printf("%s\n", handed ? "handed over" : handed.error().c_str());
    return handed ? 0 : 1;
  }
  if (!args.empty() && args[0] == "--apply-update") {
    auto parsed = app::cli::parse_updater_args(std::span<const std::string>(args).subspan(1));
    if (!parsed) {
      std::fprintf(stderr, "updater_mode: %s\n", parsed.error().c_str());
      return 2;
    }
    const updater::UpdaterArgs a{parsed->portable_dir, parsed->updates_dir, parsed->old_version, parsed->wait_pid};
    const auto keys = keys_from_env();
    auto host = updater::linux_host(parsed->portable_dir / "brindle");
    return updater::apply_update(a, keys, *host).ok ? 0 : 1;
  }
  std::fprintf(stderr, "usage: updater_mode --hand-over PORTABLE UPDATES VERSION | --apply-update ...\n");
  return 2;
}
