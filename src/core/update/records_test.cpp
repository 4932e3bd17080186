/*
 * Exercises the stored files of an update against a real folder under the system's temporary
 * directory. The fixture gives each test an empty root and a signer of its own, and its helper
 * stages a signed manifest together with the package it describes. Most tests then run a table of
 * cases: put files in place, damage or replace one of them, and compare what the readers answer.
 * The last test goes on to load_state, which joins the stored result with the staged manifest.
 */
#include "core/update/records.hpp"

#include "core/update/housekeeping.hpp"
#include "core/update/testing/signed.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace core::update::brindle_case_core_update_records_test {
namespace {

namespace fs = std::filesystem;
using manifest::Version;
using testing::TestSigner;

// A file that cannot be opened reads as "", so a missing file shows up as a failed comparison and
// not as an exception.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before the caller's next step.
  std::ofstream(p, std::ios::binary) << text;
}

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side out of each other's folders.
    root_ = fs::temp_directory_path() / ("update_records." + std::to_string(::getpid()));
    // Ids are used again, so a run that was killed before TearDown may have left this very folder
    // behind.
    fs::remove_all(root_);
    paths_ = UpdatePaths::in_data_dir(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A staged pair for `version` whose package is `package`.
  void stage(std::string_view version, std::string_view package, std::string_view notes_en = "Fixes.") {
    const std::vector<std::uint8_t> bytes(package.begin(), package.end());
    // Size and digest are taken from the same bytes that are stored, so the pair agrees until a
    // test changes one half.
    const auto text = TestSigner::manifest_text(version, bytes.size(), manifest::sha256_hex(bytes), notes_en);
    // A failed ASSERT leaves only this helper; the calling test carries on after it.
    ASSERT_TRUE(write_staged(paths_, signer_.envelope(text), bytes,
                             "Brindle-" + std::string(version) + "-" + std::string(kPlatform) + ".zip")
                    .has_value());
  }
  // Must build the same name that stage passes to write_staged, or the cases that damage a package
  // would touch a file nobody reads.
  fs::path package_path(std::string_view version) const {
    return paths_.staged / ("Brindle-" + std::string(version) + "-" + std::string(kPlatform) + ".zip");
  }

  fs::path root_;
  UpdatePaths paths_;
  TestSigner signer_;
};

TEST_F(Records, ResultIsWrittenCompactInItsKeyOrderAndReadBackCleaned) {
  // Both optionals are empty, yet they are written differently: `reason` appears as null while
  // `notes` has no key at all. The negative time shows that `at_ms` is signed.
  UpdateResult r{true, "0.1.3", "0.1.4", false, std::nullopt, -5, std::nullopt};
  ASSERT_TRUE(write_result(paths_, r).has_value());
  EXPECT_EQ(read_all(paths_.dir / "result.json"),
            R"({"ok":true,"from":"0.1.3","to":"0.1.4","rolled_back":false,"reason":null,"at_ms":-5})");
  EXPECT_EQ(read_result(paths_), r);

  r.ok = false;
  r.reason = "crashed_on_start";
  // The tab is dropped and CR LF becomes a single LF, so the notes read back differ from the ones
  // handed to write_result.
  r.notes = UpdateNotes{"a\tb", "c\r\nd"};
  ASSERT_TRUE(write_result(paths_, r).has_value());
  const auto back = read_result(paths_);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->notes, (UpdateNotes{"ab", "c\nd"}));
  EXPECT_EQ(back->reason, "crashed_on_start");

  remove_result(paths_);
  remove_result(paths_);  // twice: nothing to remove, no failure
  EXPECT_FALSE(read_result(paths_).has_value());
}

TEST_F(Records, ResultReaderRefusesWhatItShouldNotTrust) {
  const std::string good = R"({"ok":true,"from":"0.1.3","to":"0.1.4","rolled_back":false,"reason":null,"at_ms":1})";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // The first two cases hold the same valid JSON padded with spaces, which JSON allows at the end.
  // Only the length differs, so 65,537 bytes are refused for size alone.
  const Case cases[] = {
      {"65,536 bytes", good + std::string(65'536 - good.size(), ' '), true},
      {"65,537 bytes", good + std::string(65'537 - good.size(), ' '), false},
      {"trailing text", good + "x", false},
      {"a missing field", R"({"ok":true})", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    write_file(paths_.dir / "result.json", c.text);
    EXPECT_EQ(read_result(paths_).has_value(), c.reads) << c.name;
  }
  // The file has to go first: create_directories throws when a plain file already has that name.
  fs::remove(paths_.dir / "result.json");
  fs::create_directories(paths_.dir / "result.json");
  EXPECT_FALSE(read_result(paths_).has_value()) << "a folder";
}

TEST_F(Records, LogLinesAndTheRestartAboveItsLimit) {
  // CR and LF each become one space, hence the two spaces between the words.
  append_log(paths_, 1700000000123, "first\r\nline");
  EXPECT_EQ(read_all(paths_.dir / "update.log"), "1700000000123 first  line\n");

  struct Case {
    std::uintmax_t size;
    bool restarted;
  };
  // The limit itself still counts as within bounds: 262,144 bytes grow by the new line, one byte
  // more starts the file again. The line "7 next" with its line end is 7 bytes, which is all that
  // a restarted log holds.
  for (const Case c : {Case{262'144, false}, Case{262'145, true}}) {
    write_file(paths_.dir / "update.log", std::string(c.size, 'x'));
    append_log(paths_, 7, "next");
    EXPECT_EQ(fs::file_size(paths_.dir / "update.log"), c.restarted ? 7u : c.size + 7) << c.size;
  }
}

TEST_F(Records, StagedPairIsCheckedAgain) {
  const Version running{0, 1, 3};
  using K = StagedRefusal::Kind;
  using VK = manifest::VerifyError::Kind;
  struct Case {
    const char* name;
    std::function<void()> set_up;
    // None means that the pair must pass; `refused` is compared only when this is Refused.
    std::optional<K> refusal;
    VK refused = VK::NotEnvelope;
  };
  const std::vector<Case> cases = {
      {"nothing staged", [] {}, K::NotStaged},
      {"a sound pair", [&] { stage("0.2.0", "package"); }, std::nullopt},
      {"latest.json without its package", [&] { stage("0.2.0", "package"); fs::remove(package_path("0.2.0")); },
       K::NotStaged},
      {"the running version", [&] { stage("0.1.3", "package"); }, K::Refused, VK::NotNewer},
      {"an older version", [&] { stage("0.1.2", "package"); }, K::Refused, VK::NotNewer},
      {"a package changed on disk",
       [&] {
         stage("0.2.0", "package");
         // Still 7 bytes long, so the size check passes and only the digest can tell the change.
         write_file(package_path("0.2.0"), "packagf");
       },
       K::Refused, VK::ShaMismatch},
      {"a package of another size",
       [&] {
         stage("0.2.0", "package");
         // 8 bytes where the manifest says 7. The digest is wrong as well, so SizeMismatch also
         // shows that the size is compared first.
         write_file(package_path("0.2.0"), "package!");
       },
       K::Refused, VK::SizeMismatch},
      {"a signature changed",
       [&] {
         stage("0.2.0", "package");
         auto text = read_all(paths_.staged / "latest.json");
         // Changes the byte whatever it was: an A becomes B, anything else becomes A. The length
         // stays the same.
         text[text.size() - 5] = text[text.size() - 5] == 'A' ? 'B' : 'A';
         write_file(paths_.staged / "latest.json", text);
       },
       K::Refused, VK::BadSignature},
      {"latest.json is a folder",
       [&] {
         // Nothing is staged here. A name that exists but cannot be read as a file is an Io
         // refusal, unlike a missing one, which is NotStaged.
         fs::create_directories(paths_.staged / "latest.json");
       },
       K::Io},
  };
  const std::vector<VerifyingKey> keys{signer_.key()};
  for (const auto& c : cases) {
    // Each case starts from nothing, otherwise the pair staged by the case before would still be
    // there. `paths_` holds only names and stays usable.
    fs::remove_all(root_);
    c.set_up();
    const auto got = verify_staged(paths_, keys, running);
    if (!c.refusal) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->manifest.version, (Version{0, 2, 0})) << c.name;
      EXPECT_EQ(got->package_path, package_path("0.2.0")) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, *c.refusal) << c.name;
    if (*c.refusal == K::Refused) {
      EXPECT_EQ(got.error().refused.kind, c.refused) << c.name;
    }
  }
}

TEST_F(Records, WriteStagedReplacesThePairAndClearStagedEmptiesIt) {
  stage("0.2.0", "old package");
  // Stands for what a broken download may leave; the next write_staged has to empty the folder of
  // it too.
  write_file(paths_.staged / "leftover.part", "half");
  stage("0.3.0", "new package");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(paths_.staged)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. Sorted by byte, the capital B comes before the l of
  // latest.json.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Brindle-0.3.0-" + std::string(kPlatform) + ".zip", "latest.json"}));
  clear_staged(paths_);
  // The folder itself has to survive, since is_empty throws for a path that does not exist.
  EXPECT_TRUE(fs::is_empty(paths_.staged));
}

TEST_F(Records, LoadStateKeepsTheInstalledVersionsNotes) {
  const std::vector<VerifyingKey> keys{signer_.key()};
  const UpdateResult done{true, "0.1.3", "0.2.0", false, std::nullopt, 1, std::nullopt};
  struct Case {
    const char* name;
    UpdateResult result;
    std::string staged_version;
    bool kept;
  };
  // Notes are kept only when the result is a success, has none yet, and the staged version equals
  // its `to`. Each refused case breaks one of these conditions.
  const Case cases[] = {
      {"a success without notes, its version staged", done, "0.2.0", true},
      {"another version staged", done, "0.3.0", false},
      {"a failure", UpdateResult{false, "0.1.3", "0.2.0", true, "crashed_on_start", 1, std::nullopt}, "0.2.0", false},
      {"notes already there", UpdateResult{true, "0.1.3", "0.2.0", false, std::nullopt, 1, UpdateNotes{"x", "y"}},
       "0.2.0", false},
      {"nothing staged", done, "", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    ASSERT_TRUE(write_result(paths_, c.result).has_value());
    if (!c.staged_version.empty()) stage(c.staged_version, "pkg", "Line one\nand more");
    // Taken after staging and just before load_state, so any change to the text is load_state's
    // own.
    const auto before = read_all(paths_.dir / "result.json");
    EXPECT_EQ(load_state(paths_, keys).notes_kept, c.kept) << c.name;
    if (c.kept) {
      const auto r = read_result(paths_);
      ASSERT_TRUE(r.has_value());
      // The second text is the one given to stage; the first comes from the manifest that
      // TestSigner builds.
      EXPECT_EQ(r->notes, (UpdateNotes{"Corrections.", "Line one\nand more"})) << c.name;
    } else {
      EXPECT_EQ(read_all(paths_.dir / "result.json"), before) << c.name;
    }
  }
  fs::remove_all(root_);
  EXPECT_FALSE(load_state(paths_, keys).notes_kept) << "no result at all";
}

}  // namespace
}  // namespace core::update
