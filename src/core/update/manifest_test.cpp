/*
 * Tests the manifest checks against results produced outside this code: envelopes and vectors from
 * a Python signer, and digests from sha256sum. signed_cases runs the signer, reads its JSON output
 * and hands the cases to two tests, which turn the hex fields into bytes and compare outcomes.
 * Package checks use small in-memory data, while the hash_file and clear_dir tests work in a
 * scratch folder that is recreated for each test. A missing tool skips the affected test locally
 * but fails it when CI is set.
 */
#include "core/update/manifest.hpp"

#include "core/update/testing/signed.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace core::update::manifest::brindle_case_core_update_manifest_test {
namespace {

namespace fs = std::filesystem;

// Reads two digits at a time, so "0aff" gives 0x0a and 0xff; an odd last digit is ignored.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Expects 64 hex digits, since the decoded bytes are copied into a 32-byte array.
VerifyingKey key_of(std::string_view hex) {
  VerifyingKey k;
  const auto b = from_hex(hex);
  std::copy(b.begin(), b.end(), k.bytes.begin());
  return k;
}

// The keys and the envelope are hex text. want is the exact string that outcome() must produce, so
// rewording a to_string message means changing the signer's expectations too.
struct SignedCase {
  std::string name;
  std::vector<std::string> keys;
  std::string envelope;
  std::string want;
  friend constexpr auto json_record(json::tag<SignedCase>) {
    return json::record("SignedCase", json::field("name", &SignedCase::name), json::field("keys", &SignedCase::keys),
                        json::field("envelope", &SignedCase::envelope), json::field("want", &SignedCase::want));
  }
};
struct RfcVector {
  std::string key;
  std::string message;
  std::string signature;
  friend constexpr auto json_record(json::tag<RfcVector>) {
    return json::record("RfcVector", json::field("key", &RfcVector::key), json::field("message", &RfcVector::message),
                        json::field("signature", &RfcVector::signature));
  }
};
struct SignedFile {
  std::vector<SignedCase> cases;
  std::vector<RfcVector> rfc8032;
  friend constexpr auto json_record(json::tag<SignedFile>) {
    return json::record("SignedFile", json::field("cases", &SignedFile::cases),
                        json::field("rfc8032", &SignedFile::rfc8032));
  }
};

// Returning false makes the caller leave early. With CI set, the added failure keeps a missing
// tool from passing as a success.
bool have(const char* tool) {
  if (::access(tool, X_OK) == 0) return true;
  if (std::getenv("CI")) ADD_FAILURE() << tool << " is missing";
  return false;
}

// The cases signed by python3-nacl with this build's label.
std::optional<SignedFile> signed_cases() {
  if (!have("/usr/bin/python3")) return std::nullopt;
  // The process id keeps test processes running at the same time from overwriting each other's
  // file.
  const auto out = fs::temp_directory_path() / ("signed_manifests." + std::to_string(::getpid()) + ".json");
  const std::string script = std::string(BRINDLE_SOURCE_DIR) + "/src/core/update/testdata/sign_manifests.py";
  // The label is passed as an argument, so the script signs with the label this build checks.
  const std::string cmd = "/usr/bin/python3 '" + script + "' '" + std::string(release_label()) + "' '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "the signer did not run (python3-nacl missing?)";
    return std::nullopt;
  }
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  fs::remove(out);
  auto parsed = json::from_json<SignedFile>(text.str());
  if (!parsed) ADD_FAILURE() << json::to_string(parsed.error());
  return parsed ? std::optional(std::move(*parsed)) : std::nullopt;
}

// Folds success and failure into one string, so a single comparison covers the version as well as
// the exact error.
std::string outcome(const std::expected<VerifiedManifest, VerifyError>& r) {
  return r ? "ok " + to_string(r->version) : to_string(r.error());
}

TEST(ManifestCheck, EnvelopesSignedApartFromTheClient) {
  const auto file = signed_cases();
  if (!file) return;
  // Without this, an empty case list would let the loop pass with nothing checked.
  ASSERT_FALSE(file->cases.empty());
  for (const auto& c : file->cases) {
    std::vector<VerifyingKey> keys;
    for (const auto& k : c.keys) keys.push_back(key_of(k));
    EXPECT_EQ(outcome(verify_signed(from_hex(c.envelope), keys)), c.want) << c.name;
  }
}

TEST(ManifestCheck, Rfc8032VectorsAndOneChangedByte) {
  const auto file = signed_cases();
  if (!file) return;
  ASSERT_EQ(file->rfc8032.size(), 3u);
  for (const auto& v : file->rfc8032) {
    const auto msg = from_hex(v.message);
    auto sig = from_hex(v.signature);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(verify_ed25519(key_of(v.key), msg, std::span<const std::uint8_t, 64>(sig.data(), 64))) << v.key;
    // Byte 10 lies in the first half of the signature, the encoded R, so one flipped bit there
    // must make verification fail.
    sig[10] ^= 1;
    EXPECT_FALSE(verify_ed25519(key_of(v.key), msg, std::span<const std::uint8_t, 64>(sig.data(), 64))) << v.key;
  }
}

TEST(ManifestCheck, AnEmptyEnvelopeIsNotParsed) {
  const testing::TestSigner s;
  // A usable key is supplied, so the refusal can only come from the empty envelope.
  const std::vector<VerifyingKey> keys{s.key()};
  EXPECT_EQ(outcome(verify_signed({}, keys)), "not a signed manifest envelope");
}

TEST(ManifestCheck, PackageSizeBeforeDigest) {
  const std::string body = "package bytes";
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  UpdateManifest m;
  m.size = bytes.size();
  m.sha256 = sha256_hex(bytes);
  EXPECT_TRUE(check_package(m, bytes).has_value());
  // 12 bytes against the announced 13. The digest would differ too, so getting SizeMismatch shows
  // that the size is compared first.
  const std::span<const std::uint8_t> short_one(bytes.data(), bytes.size() - 1);
  EXPECT_EQ(check_package(m, short_one).error().kind, VerifyError::Kind::SizeMismatch);
  // Same length with one bit changed: the size check passes and the digest has to catch it.
  auto changed = bytes;
  changed[0] ^= 1;
  EXPECT_EQ(check_package(m, changed).error().kind, VerifyError::Kind::ShaMismatch);
  EXPECT_EQ(to_string(check_package(m, changed).error()), "package SHA-256 differs from the manifest");
}

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("update_manifest." + std::to_string(::getpid()));
    // Removes what an earlier process with the same id may have left, so the test starts from an
    // empty folder.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using HashFile = ScratchDir;

TEST_F(HashFile, EqualsSha256sumAroundTheBufferSize) {
  if (!have("/usr/bin/sha256sum")) return;
  // hash_file reads up to 262,144 bytes at a time. These sizes cover no data, one byte below,
  // exactly at and one byte above that limit, and 786,449 bytes, which need at least four reads.
  for (const std::size_t n : {std::size_t{0}, std::size_t{262'143}, std::size_t{262'144}, std::size_t{262'145},
                              std::size_t{3 * 262'144 + 17}}) {
    const auto file = dir_ / ("f" + std::to_string(n));
    {
      // The inner block closes the stream, so the data is written out before sha256sum and
      // hash_file read the file.
      std::ofstream out(file, std::ios::binary);
      // The pattern repeats every 1,792 bytes, which does not divide 262,144, so neighbouring
      // buffers differ and a repeated or swapped one would change the digest.
      for (std::size_t i = 0; i < n; ++i) out.put(static_cast<char>((i * 131 + i / 7) & 0xff));
    }
    const std::string cmd = "/usr/bin/sha256sum '" + file.string() + "'";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[65] = {};
    // sha256sum prints the 64 digits first; the file name after them is not read.
    ASSERT_EQ(std::fread(buf, 1, 64, p), 64u);
    ::pclose(p);
    const auto got = hash_file(file);
    ASSERT_TRUE(got.has_value()) << n;
    EXPECT_EQ(got->sha256, std::string(buf, 64)) << n;
    EXPECT_EQ(got->size, n);
  }
  EXPECT_EQ(hash_file(dir_ / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(hash_file(dir_).error(), std::errc::is_a_directory);
}

using ClearDir = ScratchDir;

TEST_F(ClearDir, EmptiesTheFolderAndRemovesALinkAsALink) {
  clear_dir(dir_ / "missing");  // nothing to do, and no failure
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  // The link target sits outside the folder being emptied, so its survival can be checked
  // afterwards.
  const auto target = dir_ / "target";
  fs::create_directories(target / "inside");
  std::ofstream(target / "inside" / "kept.txt") << "kept";
  const auto folder = dir_ / "folder";
  fs::create_directories(folder / "sub" / "deeper");
  std::ofstream(folder / "file.bin") << "x";
  std::ofstream(folder / "sub" / "deeper" / "f") << "y";
  fs::create_directory_symlink(target, folder / "link-to-folder");
  fs::create_symlink(target / "inside" / "kept.txt", folder / "link-to-file");
  // A link to nothing must go as well; a check that followed links would find no file there.
  fs::create_symlink(dir_ / "nowhere", folder / "dangling");

  clear_dir(folder);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(fs::exists(target / "inside" / "kept.txt")) << "a link's target stays";
}

}  // namespace
}  // namespace core::update::manifest
