/*
 * Drives the file-backed vault against a real folder in a temporary directory and checks both what
 * its calls return and what lies on disk afterwards. The fixture gives each test a folder that
 * does not exist yet and a vault opened on it; tests that need a failed or crashed write open a
 * second vault on the same folder with a fault hook. Files are also listed, damaged and planted
 * directly, because temporary files and strangers never show through the vault's own calls. The
 * last test needs no vault: it checks how the default folder follows from three environment
 * variables.
 */
#include "platform/file_vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <algorithm>
#include <optional>
#include <vector>

#include "platform/testing/scoped_env.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

using platform::CredentialVault;
using platform::VaultError;
using platform::testing::TempDir;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Takes the bytes out of the secret holder into a plain vector, so that they can be compared with
// what bytes() builds.
std::vector<std::uint8_t> copy(const base::SecretBytes& b) { return {b.span().begin(), b.span().end()}; }

// Reads the folder behind the vault's back, so temporary files count too and nothing is swept by
// looking. Directory order is unspecified, hence the sort. Throws when the folder does not exist.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class FileVaultTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Three levels below tmp and not created here, so the first write has to make the parents as
  // well. It must stay declared after tmp and before vault, since members are initialised in that
  // order.
  std::filesystem::path folder = tmp / "share" / "brindle" / "credentials";
  std::shared_ptr<CredentialVault> vault = platform::open_file_vault(folder);
};

TEST_F(FileVaultTest, ReadsBackWhatWasWrittenAndReplaces) {
  EXPECT_EQ(vault->read("vellum/p/a").error(), VaultError::missing());
  ASSERT_TRUE(vault->write("vellum/p/a", bytes("one")));
  ASSERT_TRUE(vault->write("vellum/p/a", bytes("second value")));
  auto got = vault->read("vellum/p/a");
  ASSERT_TRUE(got);
  EXPECT_EQ(copy(*got), bytes("second value"));
  // Exactly one file: the second write replaced the first and left no temporary file beside it.
  EXPECT_EQ(files_in(folder), std::vector<std::string>{platform::credential_file_name("vellum/p/a")});
}

TEST_F(FileVaultTest, LimitsOfTargetAndBlob) {
  // Both limits are inclusive: a name and a blob of exactly the maximum size go through together,
  // and one byte more on either gives TooLong.
  const std::string longest(CredentialVault::kMaxTarget, 'n');
  std::vector<std::uint8_t> biggest(CredentialVault::kMaxBlob, 0xab);
  ASSERT_TRUE(vault->write(longest, biggest));
  EXPECT_EQ(copy(*vault->read(longest)), biggest);

  EXPECT_EQ(vault->write(longest + "n", biggest).error().kind, VaultError::Kind::TooLong);
  biggest.push_back(0);
  EXPECT_EQ(vault->write("t", biggest).error().kind, VaultError::Kind::TooLong);
  EXPECT_FALSE(vault->write("", biggest));
}

TEST_F(FileVaultTest, RemoveAndAbsentFolder) {
  // Nothing is created by reading, removing or listing.
  EXPECT_TRUE(vault->remove("a").error().not_found());
  // Listing a folder that does not exist succeeds with an empty list, whereas read and remove
  // report not found.
  EXPECT_TRUE(vault->enumerate("")->empty());
  EXPECT_FALSE(std::filesystem::exists(folder));

  ASSERT_TRUE(vault->write("a", bytes("x")));
  EXPECT_TRUE(vault->remove("a"));
  EXPECT_TRUE(vault->remove("a").error().not_found());
  EXPECT_TRUE(vault->read("a").error().not_found());
}

TEST_F(FileVaultTest, EnumerateMatchesBytesAndSkipsStrangers) {
  // Only the first two match the prefix "vellum/p-1/": "p-1x" differs where the slash should be,
  // and "VELLUM" differs in case, as the match is by bytes.
  for (auto t : {"vellum/p-1/a", "vellum/p-1/b", "vellum/p-1x/c", "VELLUM/p-1/d"}) ASSERT_TRUE(vault->write(t, bytes(t)));
  // A stray file, a temporary file, a folder and a FIFO named like credentials,
  // and a credential copied under another name.
  std::ofstream(folder / "notes.txt") << "hello";
  std::ofstream(folder / (".tmp-" + platform::credential_file_name("vellum/p-1/e") + "-00")) << "x";
  std::filesystem::create_directory(folder / platform::credential_file_name("vellum/p-1/f"));
  // Opening a FIFO for reading normally blocks until a writer comes, so a vault that opened it
  // like a regular file would hang this test.
  ASSERT_EQ(::mkfifo((folder / platform::credential_file_name("vellum/p-1/g")).c_str(), 0600), 0);
  std::filesystem::copy_file(folder / platform::credential_file_name("vellum/p-1/a"),
                             folder / platform::credential_file_name("vellum/p-1/h"));

  auto found = vault->enumerate("vellum/p-1/");
  ASSERT_TRUE(found);
  std::sort(found->begin(), found->end());
  EXPECT_EQ(*found, (std::vector<std::string>{"vellum/p-1/a", "vellum/p-1/b"}));
  // The four targets written above and nothing else: the copy made under h's file name does not
  // make a's name appear twice.
  EXPECT_EQ(vault->enumerate("")->size(), 4u);

  // The copy is not readable as the credential its file name claims.
  EXPECT_EQ(vault->read("vellum/p-1/h").error().kind, VaultError::Kind::BadFormat);
  EXPECT_EQ(vault->read("vellum/p-1/g").error().kind, VaultError::Kind::BadFormat);
}

TEST_F(FileVaultTest, DamagedFileIsReportedNotReturned) {
  ASSERT_TRUE(vault->write("vellum/p/a", bytes("secret")));
  const auto file = folder / platform::credential_file_name("vellum/p/a");
  // The last two need explicit lengths because the text holds a zero byte. The third is consistent
  // in itself, 4 + 2 + 9 = 15 bytes, but names "vellum/p/" instead of the target asked for. The
  // fourth, 4 + 2 + 10 + 6 = 22 bytes, has the right name and a blob, and only its first four
  // bytes are wrong.
  for (std::string junk : {std::string(""), std::string("bcv"), std::string("bcv1\x00\x09vellum/p/", 15),
                           std::string("xxxx\x00\x0avellum/p/asecret", 22)}) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the read below.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << junk;
    auto got = vault->read("vellum/p/a");
    ASSERT_FALSE(got) << junk;
    EXPECT_EQ(got.error(), (VaultError{VaultError::Kind::BadFormat, "credential file is damaged"}));
  }
}

TEST_F(FileVaultTest, ModesAreExactWhateverTheUmask) {
  // With a umask of 0 no permission bit is masked away, so a mode that was asked for too widely
  // would show. The umask belongs to the whole process and is put back before the first assertion
  // can leave the test.
  const mode_t old = ::umask(0);
  auto ok = vault->write("vellum/p/a", bytes("x"));
  ::umask(old);
  ASSERT_TRUE(ok);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so those must
  // be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(folder.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // created parents are private too
  ASSERT_EQ(::stat((folder / platform::credential_file_name("vellum/p/a")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A folder someone opened up is closed again.
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  // A read is enough to tighten the folder; no write is needed.
  ASSERT_TRUE(vault->read("vellum/p/a"));
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(FileVaultTest, RefusesALinkedOrForeignFolder) {
  auto real = tmp / "real";
  std::filesystem::create_directory(real);
  // Only the parents are made, which leaves the last name free for the link.
  std::filesystem::create_directories(folder.parent_path());
  std::filesystem::create_directory_symlink(real, folder);
  // The link leads to a real directory of this user, yet it is refused with ENOTDIR, and nothing
  // may be written through it.
  auto linked = vault->write("a", bytes("x"));
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message.find("Not a directory (errno 20)"), std::string::npos)
      << linked.error().message;
  EXPECT_TRUE(std::filesystem::is_empty(real));

  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  // Removes the link itself, not the directory it points to, so that a real folder can take the
  // name.
  std::filesystem::remove(folder);
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  auto foreign = vault->read("a");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "credential folder " + folder.string() + " is not owned by this user");
}

TEST_F(FileVaultTest, FailureBeforeRenameKeepsTheOldValue) {
  ASSERT_TRUE(vault->write("vellum/p/a", bytes("old")));
  for (bool crash : {false, true}) {
    // The hook fails at whatever step it is called for, which is after the temporary file is
    // synced and before the rename. The old file is therefore still in place. keep_temp decides
    // whether the temporary file is cleaned up, as after an error, or stays, as after a crash.
    auto broken = platform::open_file_vault(folder, {.fail = [](auto) { return EIO; }, .keep_temp = crash});
    auto w = broken->write("vellum/p/a", bytes("new"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "rename credential file: Input/output error (errno 5)");
    EXPECT_EQ(copy(*vault->read("vellum/p/a")), bytes("old"));
    // The second round leaves two files: the old credential and the temporary one.
    EXPECT_EQ(files_in(folder).size(), crash ? 2u : 1u);
  }
  // What the crash left is not a credential, and goes with the next write.
  EXPECT_EQ(*vault->enumerate(""), std::vector<std::string>{"vellum/p/a"});
  ASSERT_TRUE(vault->write("vellum/p/a", bytes("newer")));
  EXPECT_EQ(files_in(folder).size(), 1u);
}

TEST_F(FileVaultTest, RemoveTakesCrashLeftoversAlong) {
  ASSERT_TRUE(vault->write("vellum/p/a", bytes("old")));
  ASSERT_TRUE(vault->write("vellum/p/b", bytes("other")));
  auto broken = platform::open_file_vault(folder, {.fail = [](auto) { return EIO; }, .keep_temp = true});
  ASSERT_FALSE(broken->write("vellum/p/a", bytes("new")));
  ASSERT_FALSE(broken->write("vellum/p/b", bytes("new")));
  // Two credentials and a leftover for each. Listing through the vault here would sweep the
  // leftovers and spoil the check on remove.
  ASSERT_EQ(files_in(folder).size(), 4u);
  ASSERT_TRUE(vault->remove("vellum/p/a"));
  // Only b's file and b's leftover remain.
  auto left = files_in(folder);
  ASSERT_EQ(left.size(), 2u);
  // A temporary file's name contains the credential's file name, so one substring search
  // recognises both of b's files.
  for (const auto& f : left) EXPECT_NE(f.find(platform::credential_file_name("vellum/p/b")), std::string::npos) << f;
}

// Forgetting a profile lists its credentials and removes each one: a secret
// that a crash left in a temporary file, under a name that never reached its
// own file, must not outlive the sweep.
TEST_F(FileVaultTest, ListThenRemoveSweepLeavesNoSecretBehind) {
  ASSERT_TRUE(vault->write("vellum/p-9/kept", bytes("first-secret")));
  auto broken = platform::open_file_vault(folder, {.fail = [](auto) { return EIO; }, .keep_temp = true});
  ASSERT_FALSE(broken->write("vellum/p-9/kept", bytes("second-secret")));
  // This target never gets a file of its own, so the listing cannot return it and the loop never
  // removes it. Its secret goes only because listing deletes temporary files.
  ASSERT_FALSE(broken->write("vellum/p-9/never-landed", bytes("third-secret")));
  // Written last as a control: the sweep must leave another profile alone. Its value avoids the
  // word "secret", which the scan below searches for.
  ASSERT_TRUE(vault->write("vellum/p-other/x", bytes("other-profile")));

  auto listed = vault->enumerate("vellum/p-9/");
  ASSERT_TRUE(listed);
  for (const auto& t : *listed) ASSERT_TRUE(vault->remove(t)) << t;

  for (const auto& f : files_in(folder)) {
    std::ifstream in(folder / f, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find("vellum/p-9/"), std::string::npos) << f;
    EXPECT_EQ(content.find("secret"), std::string::npos) << f;
  }
  EXPECT_EQ(files_in(folder), std::vector<std::string>{platform::credential_file_name("vellum/p-other/x")});
  EXPECT_EQ(copy(*vault->read("vellum/p-other/x")), bytes("other-profile"));
}

TEST(DefaultFolder, FollowsTheEnvironment) {
  platform::testing::ScopedEnv env;
  struct Case {
    const char* override_dir;
    const char* data_home;
    const char* home;
    std::string want;  // empty: an error
  };
  // A relative override is an error and does not fall through, while an empty one counts as not
  // set. A relative XDG_DATA_HOME is passed over in favour of HOME.
  const Case cases[] = {
      {"/srv/creds", "/d", "/h", "/srv/creds"},
      {"relative/creds", "/d", "/h", ""},
      {nullptr, "/d", "/h", "/d/brindle/credentials"},
      {"", "/d", "/h", "/d/brindle/credentials"},
      {nullptr, "relative", "/h", "/h/.local/share/brindle/credentials"},
      {nullptr, nullptr, "/h", "/h/.local/share/brindle/credentials"},
  };
  for (const auto& c : cases) {
    env.set("BRINDLE_CREDENTIAL_DIR", c.override_dir);
    env.set("XDG_DATA_HOME", c.data_home);
    env.set("HOME", c.home);
    auto got = platform::default_credential_folder();
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "BRINDLE_CREDENTIAL_DIR is not an absolute path: relative/creds");
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->string(), c.want);
    }
  }
}

}  // namespace
