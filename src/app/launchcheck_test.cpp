#include "app/launchcheck.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace app::launchcheck::brindle_case_app_launchcheck_test {
namespace {

using Env = std::map<std::string, std::string>;
Getenv from(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

TEST(LaunchCheck, PathComponents) {
  struct Case {
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"/home/ann/Brindle", {"home", "ann", "Brindle"}},
      {"/home//ann/./Brindle/", {"home", "ann", "Brindle"}},
      {"/home/ann/../Brindle", {"home", "ann", "Brindle"}},
      {"/", {}},
      {"relative/Temp", {"relative", "Temp"}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_components(c.path), c.want) << c.path;
}

TEST(LaunchCheck, OpenedZipFolders) {
  struct Case {
    std::string component;
    bool want;
  } cases[] = {
      {"temp12_brindle-0.1.3.zip", true},
      {"TEMP12_Brindle-0.1.3.ZIP", true},
      {"Temp1_b.Zip", true},
      {"temp1_.zip", true},
      {"temp_brindle.zip", false},   // no digit
      {"temp1-brindle.zip", false},  // no underscore
      {"temp12_brindle.zip.d", false},
      {"temp12_brindle", false},
      {"xtemp12_b.zip", false},
      {"temp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_opened_zip(c.component), c.want) << c.component;
}

TEST(LaunchCheck, TempCandidates) {
  struct Case {
    Env env;
    std::string first;
  } cases[] = {
      {{}, "/tmp"},
      {{{"TMPDIR", "/run/user/1000/tmp"}}, "/run/user/1000/tmp"},
      {{{"TMPDIR", "relative/tmp"}}, "/tmp"},
      {{{"TMPDIR", "   "}}, "/tmp"},
      {{{"TMPDIR", ""}}, "/tmp"},
  };
  for (const auto& c : cases) {
    auto got = temp_candidates(from(c.env));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], c.first);
    EXPECT_EQ(got[1], "/var/tmp");
    EXPECT_EQ(got[2], "/dev/shm");
  }
}

TEST(LaunchCheck, Check) {
  using R = std::optional<LaunchRefusal>;
  const Env none;
  const Env tmpdir{{"TMPDIR", "/scratch/ann"}};
  const Env root{{"TMPDIR", "/"}};
  struct Case {
    std::string folder;
    const Env* env;
    R want;
  } cases[] = {
      {"/home/ann/Brindle", &none, std::nullopt},
      {"/tmp", &none, LaunchRefusal::InTemp},
      {"/tmp/x", &none, LaunchRefusal::InTemp},
      {"/tmp/../tmp/x", &none, LaunchRefusal::InTemp},
      {"/var/tmp/Brindle", &none, LaunchRefusal::InTemp},
      {"/dev/shm/b", &none, LaunchRefusal::InTemp},
      {"/tmpfiles/Brindle", &none, std::nullopt},  // whole components only
      {"/TMP/Brindle", &none, std::nullopt},       // exact components: another folder here
      {"/var/tmpx/b", &none, std::nullopt},
      {"/scratch/ann/x", &tmpdir, LaunchRefusal::InTemp},
      {"/tmp/x", &tmpdir, std::nullopt},  // TMPDIR takes the place of /tmp
      {"/scratch/annex", &tmpdir, std::nullopt},
      {"/home/ann/Brindle", &root, std::nullopt},  // a candidate of no components never matches
      {"/home/ann/Downloads/Temp3_brindle.zip/brindle", &none, LaunchRefusal::InsideZip},
      {"/home/ann/temp12_b.zip", &none, LaunchRefusal::InsideZip},
      {"/tmp/temp12_b.zip/brindle", &none, LaunchRefusal::InsideZip},  // the zip rule first
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.folder, from(*c.env)), c.want) << c.folder;
}

}  // namespace
}  // namespace app::launchcheck
