/*
 * Drives unpack_package and package_has_exe with archives made in memory by ZipBuilder. The
 * fixture gives each test a fresh base folder with two children: "stage", where the package is
 * unpacked, and "outside", which must stay as it was. Tests compare the returned file list, the
 * tree on disk and the error's kind, text and reason. Tests that loop over several packages empty
 * the stage themselves before each round, because a file left from the round before would make the
 * next unpack fail.
 */
#include "core/update/package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "core/update/product.hpp"
#include "core/update/testing/zip_builder.hpp"

namespace core::update::brindle_case_core_update_package_test {
namespace {

namespace fs = std::filesystem;
using zip::testing::Bytes;
using zip::testing::bytes_of;
using zip::testing::TestEntry;
using zip::testing::ZipBuilder;

Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Every path below a folder, relative to it.
std::set<std::string> tree(const fs::path& root) {
  // Folders are listed as well as files, so a folder made by mistake also breaks a comparison. The
  // iterator does not descend into linked folders.
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

class UnpackPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs out of each other's folders. A process id
    // can come round again, so leftovers under the same name are removed first.
    base_ = fs::temp_directory_path() / ("unpack_test." + std::to_string(::getpid()) + "." +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "outside");
    fs::create_directories(dest());
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path dest() const { return base_ / "stage"; }
  fs::path base_;
};

// 5011 bytes with a distinct ending, so a result cut short would not compare equal.
const Bytes kProgram = bytes_of(std::string(5000, 'P') + "program end");
const Bytes kLib = bytes_of(std::string(900, 'L'));
const Bytes kText = bytes_of("guild voice message\n");

// The entries are added out of order and mixed with folder records, an empty file and names
// outside the product folder. The result must hold just the five product files, in byte order and
// with matching digests.
TEST_F(UnpackPackage, WritesTheProductFolderSortedAndHashed) {
  const Bytes zip = ZipBuilder()
                        .add({.name = "Brindle/", .data = {}, .method = 0})
                        .add({.name = "Brindle/pages/en.txt", .data = kText})
                        .add({.name = "Brindle/lib/", .data = {}, .method = 0})
                        .add({.name = "Brindle/lib/x.so", .data = kLib, .method = 0})
                        .add({.name = "Brindle/brindle", .data = kProgram})
                        .add({.name = "Brindle/lib-a", .data = kText})
                        .add({.name = "Brindle/Z", .data = {}})
                        .add({.name = "Other/readme.txt", .data = kText})
                        .add({.name = "README", .data = kText})
                        .build();
  auto files = zip::unpack_package(zip, dest());
  ASSERT_TRUE(files) << to_string(files.error());
  // Byte order: 'Z' before 'b', '-' before '/'.
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"Z", "brindle", "lib-a", "lib/x.so", "pages/en.txt"}));
  // "pages" has no folder record in the archive and must still appear: folders are made from the
  // file paths, while the records themselves are skipped.
  EXPECT_EQ(tree(dest()), (std::set<std::string>{"Z", "brindle", "lib-a", "lib", "lib/x.so", "pages", "pages/en.txt"}));
  for (const auto& f : *files) {
    SCOPED_TRACE(f.path);
    const Bytes on_disk = read_file(dest() / f.path);
    EXPECT_EQ(f.size, on_disk.size());
    // The peer's digest of the file as written.
    std::string cmd = "sha256sum '" + (dest() / f.path).string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    // A SHA-256 digest is 64 hexadecimal digits, and the last byte holds the terminator. The %64s
    // stops at the blank before the file name that sha256sum prints.
    char digest[65] = {};
    ASSERT_EQ(std::fscanf(p, "%64s", digest), 1);
    ::pclose(p);
    EXPECT_EQ(f.sha256, digest);
  }
  EXPECT_EQ(read_file(dest() / "brindle"), kProgram);
  EXPECT_EQ(read_file(dest() / "lib/x.so"), kLib);
  struct stat st {};
  ASSERT_EQ(::stat((dest() / "brindle").c_str(), &st), 0);
  // Only the program file gets 0755; the library, like other files, gets 0644 and so no execute
  // bit.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_EQ(::stat((dest() / "lib/x.so").c_str(), &st), 0);
  EXPECT_FALSE(st.st_mode & S_IXUSR);
}

// A refused name ends the unpacking at that entry. Since the program file is always first in these
// archives, it is the one file on disk when the error comes back.
TEST_F(UnpackPackage, RefusesUnsafeAndCollidingNames) {
  const char* names[] = {
      "Brindle/../x",         "Brindle/a/../../x", "Brindle//x",           "Brindle/..\\x",
      "Brindle/data/x",       "Brindle/CON.txt",   "Brindle/previous.old/y", "Brindle/a/b/c/d/e",
      "Brindle/.hidden",      "Brindle/a b",       "Brindle/Updates/x",     "Brindle/x/nul",
  };
  // Taken while the stage is still empty. The stage is emptied again after the loop, so the two
  // listings can be compared as a whole.
  const auto outside_before = tree(base_);
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // The program file from the previous round must go, or its exclusive creation would fail with
    // Unpack before the bad name was reached.
    fs::remove_all(dest());
    fs::create_directories(dest());
    const Bytes zip = ZipBuilder()
                          .add({.name = "Brindle/brindle", .data = kProgram})
                          .add({.name = name, .data = kText})
                          .build();
    auto r = zip::unpack_package(zip, dest());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, InstallError::Kind::BadName);
    // The message quotes the entry name as the archive has it, with the product folder in front.
    EXPECT_EQ(to_string(r.error()), std::string("refused file name ") + name);
    EXPECT_EQ(r.error().reason(), SwapReason::BadPackage);
    // Only the program file came before it.
    EXPECT_EQ(tree(dest()), (std::set<std::string>{"brindle"}));
    EXPECT_EQ(tree(base_ / "outside"), std::set<std::string>{});
  }
  fs::remove_all(dest());
  fs::create_directories(dest());
  EXPECT_EQ(tree(base_), outside_before);

  // Names one folder cannot tell apart: the second is refused.
  const Bytes twins = ZipBuilder()
                          .add({.name = "Brindle/brindle", .data = kProgram})
                          .add({.name = "Brindle/Lib/a.so", .data = kLib})
                          .add({.name = "Brindle/lib/A.so", .data = kLib})
                          .build();
  // Both names fold to "lib/a.so". The first one is accepted and the second reported, even though
  // a case-sensitive file system could hold both.
  auto r = zip::unpack_package(twins, dest());
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "refused file name Brindle/lib/A.so");
}

// Names without the exact "Brindle/" prefix are passed over, not refused, so even "../Brindle/x"
// gives no BadName here. The bare "Brindle" is one character short of the prefix, and
// "brindle/brindle" differs in case.
TEST_F(UnpackPackage, SkipsWhatLiesOutsideTheProductFolder) {
  const Bytes zip = ZipBuilder()
                        .add({.name = "/etc/x", .data = kText})
                        .add({.name = "x/Brindle", .data = kText})
                        .add({.name = "x/Brindle/brindle", .data = kText})
                        .add({.name = "Brindle", .data = kText})
                        .add({.name = "brindle/brindle", .data = kText})
                        .add({.name = "../Brindle/x", .data = kText})
                        .add({.name = "Brindle/brindle", .data = kProgram})
                        .build();
  auto files = zip::unpack_package(zip, dest());
  ASSERT_TRUE(files) << to_string(files.error());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].path, "brindle");
  EXPECT_EQ(tree(dest()), std::set<std::string>{"brindle"});
  EXPECT_EQ(tree(base_ / "outside"), std::set<std::string>{});
}

// Each package lacks a file at exactly "Brindle/brindle". "Brindle/BRINDLE" is a valid file name
// and gets unpacked, but the final check compares case, so it does not stand for the program. The
// last package has only a folder record of that name, which is skipped.
TEST_F(UnpackPackage, WantsTheProgramFileExactly) {
  const std::vector<std::vector<TestEntry>> packages = {
      {},
      {{.name = "Brindle/Brindle", .data = kProgram}},
      {{.name = "Brindle/BRINDLE", .data = kProgram}},
      {{.name = "Brindle/bin/brindle", .data = kProgram}},
      {{.name = "brindle", .data = kProgram}},
      {{.name = "Brindle/brindle/", .data = {}, .method = 0}},
  };
  for (const auto& entries : packages) {
    fs::remove_all(dest());
    fs::create_directories(dest());
    ZipBuilder b;
    for (const auto& e : entries) b.add(e);
    auto r = zip::unpack_package(b.build(), dest());
    ASSERT_FALSE(r) << (entries.empty() ? "empty" : entries[0].name);
    EXPECT_EQ(r.error().kind, InstallError::Kind::NoProgram);
    EXPECT_EQ(to_string(r.error()), "the package has no brindle");
  }
}

TEST_F(UnpackPackage, ReaderFailuresComeBackAsZip) {
  // The entry claims a CRC-32 of 1, which its data does not have. The directory still reads well,
  // so the error comes from extracting the entry.
  const Bytes bad_crc = ZipBuilder()
                            .add({.name = "Brindle/brindle", .data = kProgram, .crc = 1})
                            .build();
  auto r = zip::unpack_package(bad_crc, dest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, InstallError::Kind::Zip);
  EXPECT_EQ(to_string(r.error()), "zip entry CRC-32 mismatch");
  EXPECT_EQ(r.error().reason(), SwapReason::BadPackage);
  // These 20 bytes are fewer than the 22 of the smallest zip end record, so reading the directory
  // fails already.
  auto not_zip = zip::unpack_package(kText, dest());
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(to_string(not_zip.error()), "malformed zip: shorter than an end record");
}

// Something is put in the way inside the stage before unpacking. Links and files at "brindle" are
// stopped by the exclusive create. At "lib", mkdirat reports EEXIST, which is let through, and
// then the openat refuses the link or the plain file. All five must end as Unpack errors.
TEST_F(UnpackPackage, NeverWritesThroughALinkOrOverAFile) {
  const Bytes zip = ZipBuilder()
                        .add({.name = "Brindle/brindle", .data = kProgram})
                        .add({.name = "Brindle/lib/x.so", .data = kLib})
                        .build();
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, so the folders are passed
    // in as arguments.
    void (*plant)(const fs::path& stage, const fs::path& outside);
  };
  const Case cases[] = {
      {"a folder link", [](const fs::path& s, const fs::path& o) { fs::create_directory_symlink(o, s / "lib"); }},
      {"a file link", [](const fs::path& s, const fs::path& o) { fs::create_symlink(o / "target", s / "brindle"); }},
      {"a dangling link", [](const fs::path& s, const fs::path& o) { fs::create_symlink(o / "none", s / "brindle"); }},
      {"a file left over", [](const fs::path& s, const fs::path&) { std::ofstream(s / "brindle") << "old"; }},
      {"a file where a folder goes", [](const fs::path& s, const fs::path&) { std::ofstream(s / "lib") << "old"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest());
    fs::create_directories(dest());
    // "outside" is rebuilt for each case, so a stray write in one round cannot show up in another.
    fs::remove_all(base_ / "outside");
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "outside/target") << "keep";
    c.plant(dest(), base_ / "outside");
    auto r = zip::unpack_package(zip, dest());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, InstallError::Kind::Unpack);
    EXPECT_EQ(r.error().reason(), SwapReason::Disk);
    EXPECT_TRUE(to_string(r.error()).starts_with("unpacking: ")) << to_string(r.error());
    // Both checks are needed: the listing catches a new file, such as "none" created through the
    // dangling link, and the content check catches a write into the existing target.
    EXPECT_EQ(tree(base_ / "outside"), std::set<std::string>{"target"});
    EXPECT_EQ(read_file(base_ / "outside/target"), bytes_of("keep"));
  }
  // The archive is sound, so the error comes from opening the destination, which unpack_package
  // does not create.
  auto missing = zip::unpack_package(zip, base_ / "no such folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "unpacking: No such file or directory");
}

// Pins the text and the SwapReason of the error kinds, including those that unpacking does not
// give. Package faults map to BadPackage, a failed unpack to Disk, and the steps after it to
// SwapFailed or SwapIncomplete.
TEST(InstallErrorText, EachVariant) {
  struct Case {
    InstallError error;
    std::string text;
    SwapReason reason;
  };
  // One error code serves several rows, so their texts differ only in the words that name the
  // step.
  const std::error_code denied(EACCES, std::generic_category());
  const Case cases[] = {
      {InstallError::from_zip({zip::ZipError::Kind::Malformed, "no end record"}), "malformed zip: no end record",
       SwapReason::BadPackage},
      {InstallError::no_program(), "the package has no brindle", SwapReason::BadPackage},
      {InstallError::bad_name("Brindle/../x"), "refused file name Brindle/../x", SwapReason::BadPackage},
      {InstallError::unpack(denied), "unpacking: Permission denied", SwapReason::Disk},
      {{InstallError::Kind::Backup, {}, {}, denied, {}, {}}, "backing up the current files: Permission denied",
       SwapReason::SwapFailed},
      {{InstallError::Kind::MoveIn, {}, {}, denied, {}, {}}, "moving the new files in: Permission denied",
       SwapReason::SwapFailed},
      {{InstallError::Kind::Incomplete, {}, {}, denied, {"brindle", "lib/x.so"}, {}},
       "Permission denied; and 2 file(s) could not be put back, their copies stay in the backup folder: brindle, "
       "lib/x.so",
       SwapReason::SwapIncomplete},
      {{InstallError::Kind::NoPrevious, {}, {}, {}, {}, {}}, "no previous version to go back to",
       SwapReason::SwapFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
    EXPECT_EQ(c.error.reason(), c.reason) << c.text;
  }
  // The reason also has a text form of its own, in lower case with underscores.
  EXPECT_EQ(to_string(SwapReason::SwapIncomplete), "swap_incomplete");
}

// The row with a false CRC must still give true, which shows that no entry data is checked. A
// package can therefore pass here and fail later in unpack_package.
TEST(PackageHasExe, LooksAtTheDirectoryOnly) {
  struct Case {
    const char* name;
    Bytes zip;
    bool want;
  };
  const Case cases[] = {
      {"the program file", ZipBuilder().add({.name = "Brindle/brindle", .data = kProgram}).build(), true},
      {"its data damaged", ZipBuilder().add({.name = "Brindle/brindle", .data = kProgram, .crc = 7}).build(), true},
      {"another case", ZipBuilder().add({.name = "Brindle/Brindle", .data = kProgram}).build(), false},
      {"at the top", ZipBuilder().add({.name = "brindle", .data = kProgram}).build(), false},
      {"deeper", ZipBuilder().add({.name = "Brindle/bin/brindle", .data = kProgram}).build(), false},
      {"a folder of that name", ZipBuilder().add({.name = "Brindle/brindle/", .data = {}, .method = 0}).build(), false},
      {"not a zip", kText, false},
      {"an empty zip", ZipBuilder().build(), false},
  };
  // A package that cannot be read gives false, the same answer as one without the program file.
  for (const auto& c : cases) EXPECT_EQ(package_has_exe(c.zip), c.want) << c.name;
}

}  // namespace
}  // namespace core::update
