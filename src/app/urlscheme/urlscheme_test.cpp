/*
 * Runs tables of cases through the two functions that only turn text into text, command_exe and
 * desktop_entry, so no case touches the user's files or GIO.
 */
#include "app/urlscheme/urlscheme.hpp"

#include <gtest/gtest.h>

namespace app::urlscheme::brindle_case_app_urlscheme_urlscheme_test {
namespace {

TEST(CommandExe, TheProgramAtTheStart) {
  // Blanks inside the quotes are trimmed too, while without quotes the first space ends the path:
  // /opt/Program Files/brindle gives /opt/Program.
  struct Case {
    const char* command;
    std::optional<std::filesystem::path> exe;
  } cases[] = {
      {R"("/opt/my apps/brindle" %u)", "/opt/my apps/brindle"},
      {"/opt/brindle/brindle %u", "/opt/brindle/brindle"},
      {"  \t/opt/brindle/brindle  ", "/opt/brindle/brindle"},
      {R"("/opt/unclosed quote)", "/opt/unclosed quote"},
      {R"(" /opt/spaced " %u)", "/opt/spaced"},
      {"/opt/Program Files/brindle %u", "/opt/Program"},
      {R"(")", std::nullopt},
      {R"("")", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(command_exe(c.command), c.exe) << c.command;
}

TEST(DesktopEntry, ExecQuotedOnlyWhenThePathNeedsIt) {
  // The $ in a$b gets one backslash inside the quotes, doubled to two for the key's value; the
  // backslash in a\b goes from one to two to four.
  struct Case {
    const char* exe;
    std::expected<std::string, std::string> exec;  // the Exec line, or the error
  } cases[] = {
      {"/opt/brindle/brindle", "Exec=/opt/brindle/brindle %u"},
      {"/opt/my apps/brindle", R"(Exec="/opt/my apps/brindle" %u)"},
      {"/opt/100%/brindle", "Exec=/opt/100%%/brindle %u"},
      {"/opt/a$b/brindle", R"(Exec="/opt/a\\$b/brindle" %u)"},
      {"/opt/a\"b/brindle", R"(Exec="/opt/a\\"b/brindle" %u)"},
      {"/opt/a\\b/brindle", R"(Exec="/opt/a\\\\b/brindle" %u)"},
      {"/opt/é/brindle", "Exec=/opt/é/brindle %u"},
      {"/opt/a\nb/brindle", std::unexpected("desktop file failed: 22")},
      {"/opt/a\tb/brindle", std::unexpected("desktop file failed: 22")},
  };
  for (const auto& c : cases) {
    auto entry = desktop_entry(c.exe);
    if (!c.exec) {
      EXPECT_EQ(entry, std::unexpected(c.exec.error())) << c.exe;
      continue;
    }
    ASSERT_TRUE(entry.has_value()) << c.exe;
    // The line breaks on both sides make the whole Exec line match, so stray quotes or a missing
    // %u fail.
    EXPECT_NE(entry->find("\n" + *c.exec + "\n"), std::string::npos) << c.exe << "\n" << *entry;
  }
}

}  // namespace
}  // namespace app::urlscheme
