#pragma once
// Restarting the program: a fresh process of the same executable with the
// restart arguments, told by BRINDLE_RESTARTED=1 that it follows this one.
#include <filesystem>
#include <string>
#include <vector>

#include "app/shell/web_shell.hpp"

namespace app::single {

inline constexpr std::string_view kRestartedVariable = "BRINDLE_RESTARTED";

// Starts `program` (the running executable when empty) with exactly `args`
// and this environment plus BRINDLE_RESTARTED=1, inheriting no descriptor
// but the standard three, then ends the run with 0. When it cannot start,
// replaces this process with the program in place (without the variable);
// when that fails too, ends the run with 1.
void restart(shell::WebShell& shell, const std::vector<std::string>& args, std::filesystem::path program = {});

}  // namespace app::single
