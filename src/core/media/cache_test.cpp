/*
 * Exercises a media cache that names each item by the SHA-256 of its bytes and keeps it both in a
 * folder per kind and in a bounded memory tier. Tests built on CacheTest put and get real images
 * or filler bytes, and open a second cache on the same folder when the memory tier has to start
 * empty. Tests built on TrimTest lay out sparse files with chosen sizes and times first and open
 * the cache afterwards, because opening is what trims. RecentList, the ordering structure, is
 * tested alone.
 */
#include "core/media/cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "base/log.hpp"
#include "core/media/rules.hpp"
#include "platform/testing/temp_dir.hpp"

namespace core::media::brindle_case_core_media_cache_test {
namespace {

namespace fs = std::filesystem;
using Bytes8 = std::vector<std::uint8_t>;
constexpr std::uint64_t MiB = 1024 * 1024;

// A missing fixture is a non-fatal failure, so the test goes on with empty bytes and later checks
// fail too.
Bytes8 fixture(const std::string& name) {
  std::ifstream f(std::filesystem::path(BRINDLE_SOURCE_DIR) / "tests/fixtures/images" / name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  return {std::istreambuf_iterator<char>(f), {}};
}

// Plants a file behind the cache's back. An existing file at the path is truncated and replaced.
void write(const fs::path& p, const Bytes8& b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
}

// Bytes of any length that are unique to their seed (for the memory tier,
// which does not look at the content).
Bytes8 filler(std::size_t n, std::uint8_t seed) {
  Bytes8 b(n, seed);
  // From eight bytes up, the PNG signature replaces the start of the run, so the seed shows only
  // from the ninth byte on.
  if (n >= 8) std::memcpy(b.data(), "\x89PNG\r\n\x1A\n", 8);
  return b;
}

MediaBlob blob_of(const Bytes8& b, std::string mime = "image/png") { return MediaBlob::of(std::move(mime), b); }

// Members are initialised in the order they stand: the folder before the root, the root before the
// cache, the image before its hash. Reordering them would read unset members.
struct CacheTest : ::testing::Test {
  platform::testing::TempDir tmp;
  fs::path root = tmp / "media";
  std::shared_ptr<MediaCache> cache = MediaCache::open(root);
  Bytes8 png = fixture("orient_6.png");
  std::string png_sha = sha256_hex(png);

  // A second start: a fresh cache (empty memory tier) on the same folder.
  std::shared_ptr<MediaCache> reopen() { return MediaCache::open(root); }
};

TEST_F(CacheTest, StoreThenServeFromMemoryAndFromDisk) {
  // Opening must not create the folder; the first successful put does.
  EXPECT_FALSE(fs::exists(root)) << "created at open";
  ASSERT_TRUE(cache->put(MediaKind::Avatar, png_sha, blob_of(png, "image/x-given")));
  EXPECT_TRUE(fs::exists(root / "avatar" / png_sha));
  auto hit = cache->get(MediaKind::Avatar, png_sha);
  ASSERT_TRUE(hit);
  // The made-up MIME text tells the tiers apart: it can come only from memory, since a disk read
  // detects the type afresh.
  EXPECT_EQ(hit->mime, "image/x-given") << "memory keeps the caller's MIME text";
  EXPECT_EQ(*hit->bytes, png);
  // Compares the buffer addresses, not the contents, so a cache that copied on each hit would fail
  // here.
  EXPECT_EQ(cache->get(MediaKind::Avatar, png_sha)->bytes.get(), hit->bytes.get()) << "a hit shares, not copies";
  EXPECT_FALSE(cache->get(MediaKind::Attachment, png_sha)) << "kinds are separate";

  auto again = reopen();
  EXPECT_FALSE(again->in_memory(MediaKind::Avatar, png_sha));
  auto disk = again->get(MediaKind::Avatar, png_sha);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->mime, "image/png") << "from disk the type is detected";
  EXPECT_EQ(*disk->bytes, png);
  // The disk hit has put the item into the memory tier, which was empty two steps earlier.
  EXPECT_TRUE(again->in_memory(MediaKind::Avatar, png_sha));
}

// A planted file is served only if its name is a well-formed lower-case hash, its bytes match that
// hash and they are an image. Each case breaks one or more of these.
TEST_F(CacheTest, ServesOnlyImagesThatHashToTheirName) {
  const auto gif = fixture("still.gif");
  const auto video = fixture("isom.mp4");
  // Digits pass through toupper unchanged, so this is the same hash value in a different spelling.
  const std::string upper = [&] {
    std::string s = png_sha;
    for (auto& c : s) c = static_cast<char>(std::toupper(c));
    return s;
  }();
  struct Case {
    std::string what, name;
    Bytes8 content;
  } cases[] = {
      {"another item's bytes under this name", png_sha, gif},
      {"a video named by its own hash", sha256_hex(video), video},
      {"a damaged file", sha256_hex(gif), [&] { auto b = gif; b.back() ^= 1; return b; }()},
      {"upper-case name", upper, png},
      {"63 characters", png_sha.substr(0, 63), png},
  };
  for (const auto& c : cases) {
    write(root / "attachment" / c.name, c.content);
    EXPECT_FALSE(cache->get(MediaKind::Attachment, c.name)) << c.what;
    // A refused file is not deleted by the read.
    EXPECT_TRUE(fs::exists(root / "attachment" / c.name)) << c.what << ": left where it is";
    // Clears the way for the next case and for the final check, which needs no file under the
    // image's hash.
    fs::remove(root / "attachment" / c.name);
  }
  EXPECT_FALSE(cache->get(MediaKind::Attachment, png_sha)) << "missing file";
}

// Three wrong names for the same bytes: another item's hash, a hash one character short, and the
// right hash with one letter in upper case. All give the same error.
TEST_F(CacheTest, RefusesBytesThatDoNotMatchTheirName) {
  const auto want = CoreError::bad_request("media bytes do not match their sha256");
  auto other = sha256_hex(fixture("still.gif"));
  EXPECT_EQ(cache->put(MediaKind::Avatar, other, blob_of(png)).error(), want);
  EXPECT_EQ(cache->put(MediaKind::Avatar, png_sha.substr(1), blob_of(png)).error(), want);
  std::string upper = png_sha;
  // Digits sort below 'a', so this finds the first hex letter. The fixture's hash must contain
  // one, or the iterator dereferenced next would be the end.
  auto letter = std::ranges::find_if(upper, [](char c) { return c >= 'a'; });
  *letter = static_cast<char>(std::toupper(*letter));
  EXPECT_EQ(cache->put(MediaKind::Avatar, upper, blob_of(png)).error(), want);
  EXPECT_FALSE(fs::exists(root)) << "nothing was written";
}

// A put compares what is on disk with what it was given: equal content is left alone, different
// content is replaced.
TEST_F(CacheTest, EqualFileIsNotWrittenAgainButADamagedOneIs) {
  ASSERT_TRUE(cache->put(MediaKind::Attachment, png_sha, blob_of(png)));
  const auto path = root / "attachment" / png_sha;
  // Age the file so that a rewrite would show in its time.
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  // Sets both the access and the modification time to second 1000, far from any time a new write
  // would leave.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  struct stat before {};
  ::stat(path.c_str(), &before);

  // A second cache has nothing in memory, so the put cannot be answered from there and the file
  // itself decides.
  auto fresh = reopen();
  ASSERT_TRUE(fresh->put(MediaKind::Attachment, png_sha, blob_of(png)));
  struct stat after {};
  ::stat(path.c_str(), &after);
  // A new file renamed into place would change the inode, and a write in place would change the
  // time; checking both covers either way.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000);
  EXPECT_TRUE(fresh->in_memory(MediaKind::Attachment, png_sha)) << "the memory tier is refreshed";

  auto damaged = png;
  // Flips one byte and keeps the length, so a comparison of sizes alone would miss the damage.
  damaged[40] ^= 0xFF;
  write(path, damaged);
  ASSERT_TRUE(reopen()->put(MediaKind::Attachment, png_sha, blob_of(png)));
  std::ifstream f(path, std::ios::binary);
  EXPECT_EQ(Bytes8(std::istreambuf_iterator<char>(f), {}), png);
}

// Forces a put to fail at two points, making the folder and moving the file to its final name, and
// checks what each failure leaves behind.
TEST_F(CacheTest, FailedStoresReportTheSystemErrorAndLeaveNoTemporaryFile) {
  // The kind folder cannot be made: the root is a file.
  write(root, {1});
  auto e = cache->put(MediaKind::Avatar, png_sha, blob_of(png));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, CoreErrorCode::Internal);
  EXPECT_NE(e.error().detail->find("os error"), std::string::npos) << *e.error().detail;
  // With the blocking file gone, the root can be a folder again for the second half.
  fs::remove(root);

  // The rename fails: a folder stands at the final name.
  fs::create_directories(root / "avatar" / png_sha / "x");
  // The folder at the final name has a child, so it is not empty and a file cannot be renamed over
  // it.
  e = cache->put(MediaKind::Avatar, png_sha, blob_of(png));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, CoreErrorCode::Internal);
  // An item that never reached the disk must not be served from memory either.
  EXPECT_FALSE(cache->in_memory(MediaKind::Avatar, png_sha));
  for (const auto& entry : fs::directory_iterator(root / "avatar"))
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
}

// Four threads put the same item into one cache. Each must succeed, and the result must look like
// a single store.
TEST_F(CacheTest, ConcurrentStoresOfOneItem) {
  const auto big = filler(8 * MiB, 7);
  const auto sha = sha256_hex(big);
  std::vector<std::thread> threads;
  // Atomic because all four threads count into it.
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (cache->put(MediaKind::Attachment, sha, blob_of(big))) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  // Counting every entry also catches a temporary file left by a thread that lost the race.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(root / "attachment")) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), sha);
  }
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(fs::file_size(root / "attachment" / sha), big.size());
  // The item is charged once: 8 MiB, not 32 MiB for four puts.
  EXPECT_EQ(cache->memory_total(), big.size());
}

// Walks the memory tier through its limits: eviction by last use, an item of exactly the budget,
// and one a byte larger.
TEST_F(CacheTest, MemoryTierBoundAndLeastRecentlyUsedOrder) {
  // Two of these items make 60 MiB and three make 90 MiB; the expectations below need a budget
  // that holds two but not three.
  const auto a = filler(30 * MiB, 1), b = filler(30 * MiB, 2), c = filler(30 * MiB, 3);
  const auto sa = sha256_hex(a), sb = sha256_hex(b), sc = sha256_hex(c);
  ASSERT_TRUE(cache->put(MediaKind::Attachment, sa, blob_of(a)));
  ASSERT_TRUE(cache->put(MediaKind::Attachment, sb, blob_of(b)));
  ASSERT_TRUE(cache->get(MediaKind::Attachment, sa));  // b is now the least recent
  ASSERT_TRUE(cache->put(MediaKind::Attachment, sc, blob_of(c)));
  EXPECT_TRUE(cache->in_memory(MediaKind::Attachment, sa));
  EXPECT_FALSE(cache->in_memory(MediaKind::Attachment, sb));
  EXPECT_TRUE(cache->in_memory(MediaKind::Attachment, sc));
  EXPECT_EQ(cache->memory_total(), 60 * MiB);

  // Exactly the budget stays and pushes out everything else.
  const auto full = filler(kMemoryBudget, 4);
  const auto sf = sha256_hex(full);
  ASSERT_TRUE(cache->put(MediaKind::Avatar, sf, blob_of(full)));
  EXPECT_TRUE(cache->in_memory(MediaKind::Avatar, sf));
  EXPECT_FALSE(cache->in_memory(MediaKind::Attachment, sa));
  EXPECT_FALSE(cache->in_memory(MediaKind::Attachment, sc));
  EXPECT_EQ(cache->memory_total(), kMemoryBudget);
  // With the file gone, the next hit can come only from memory.
  fs::remove(root / "avatar" / sf);
  EXPECT_TRUE(cache->get(MediaKind::Avatar, sf)) << "served from memory";

  // One byte more goes to disk only and leaves the memory tier as it was.
  const auto over = filler(kMemoryBudget + 1, 5);
  const auto so = sha256_hex(over);
  ASSERT_TRUE(cache->put(MediaKind::Avatar, so, blob_of(over)));
  EXPECT_FALSE(cache->in_memory(MediaKind::Avatar, so));
  EXPECT_TRUE(cache->in_memory(MediaKind::Avatar, sf));
  EXPECT_EQ(fs::file_size(root / "avatar" / so), over.size());
  // The oversized item was never in memory, so without its file the get has to miss.
  fs::remove(root / "avatar" / so);
  EXPECT_FALSE(cache->get(MediaKind::Avatar, so));
}

// After the six touches the order grows as a; a b; a b c; a c b; c b a; c b a d. A repeated key
// moves and is never listed twice.
TEST(RecentListTest, TouchMovesToTheBackAndPopTakesTheFront) {
  RecentList l;
  for (auto k : {"a", "b", "c", "b", "a", "d"}) l.touch(k);
  EXPECT_EQ(l.keys(), (std::vector<std::string>{"c", "b", "a", "d"}));
  // touch returns a reference to the key's blob slot, so the assignment fills it, and the call
  // also moves c to the back.
  l.touch("c") = MediaBlob::of("image/png", {1, 2});
  std::optional<MediaBlob> blob;
  ASSERT_TRUE(l.pop_front(blob));
  // The popped key b never got a blob. The return value says whether a key was removed, not
  // whether it had content.
  EXPECT_FALSE(blob);
  EXPECT_EQ(l.keys(), (std::vector<std::string>{"a", "d", "c"}));
  EXPECT_EQ(l.find("b"), nullptr);
  // Takes a, d and c in that order, so the blob left at the end is the two-byte one given to c.
  ASSERT_TRUE(l.pop_front(blob) && l.pop_front(blob) && l.pop_front(blob));
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), 2u);
  EXPECT_FALSE(l.pop_front(blob));
}

// Clearing empties both tiers and removes the root, yet the same cache object can store again and
// recreates the folder.
TEST_F(CacheTest, ClearForgetsEverythingAndRemovesTheFolder) {
  ASSERT_TRUE(cache->put(MediaKind::Avatar, png_sha, blob_of(png)));
  cache->clear();
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(cache->get(MediaKind::Avatar, png_sha));
  EXPECT_EQ(cache->memory_total(), 0u);
  ASSERT_TRUE(cache->put(MediaKind::Avatar, png_sha, blob_of(png)));
  EXPECT_TRUE(fs::exists(root / "avatar" / png_sha));
}

// ---- trimming at open, on sparse files of any size

struct TrimTest : ::testing::Test {
  platform::testing::TempDir tmp;
  fs::path root = tmp / "media";
  // Modification time, in seconds, for the next file. Tests set it or step it back to control age.
  int clock = 1'000'000;

  // A sparse file of `size` bytes, each newer than the one before.
  fs::path file(MediaKind kind, const std::string& name, std::uint64_t size) {
    // The name may contain a sub-folder, which is created as well.
    const auto p = root / kind_folder(kind) / name;
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    // Growing an empty file this way writes no data, so files of many gigabytes take almost no
    // room where sparse files are supported.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    const timespec t[2] = {{clock, 0}, {clock, 0}};
    ++clock;
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
    return p;
  }
  // Zero-padded to 64 hex digits, the length of a real hash, so names sort in the order of their
  // numbers.
  static std::string name(int i) { return fmt::format("{:064x}", i); }
};

TEST_F(TrimTest, OldestAttachmentsGoFirstAndAvatarsStay) {
  std::vector<fs::path> attachments, avatars;
  // Names run against age, so that name order is not the order of deletion.
  clock = 2'000'000;
  // The first and oldest file gets the highest name, number 100, and the last gets number 69.
  for (int i = 0; i < 32; ++i) attachments.push_back(file(MediaKind::Attachment, name(100 - i), 96 * MiB));
  clock = 1'000'000;  // avatars are older than every attachment: kind comes before age
  for (int i = 0; i < 4; ++i) avatars.push_back(file(MediaKind::Avatar, name(i), 25 * MiB));
  // 3 GiB of attachments and 100 MiB of avatars: twelve of 96 MiB must go.
  base::log::ScopedCapture logs;
  MediaCache::open(root);
  // The total is 32 * 96 + 4 * 25 = 3172 MiB against 2048. Eleven deletions leave 2116, still
  // over; the twelfth leaves 2020.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(fs::exists(attachments[i]), i >= 12) << i;
  for (const auto& p : avatars) EXPECT_TRUE(fs::exists(p));
  const auto rec = logs->with_message("media cache trimmed");
  ASSERT_EQ(rec.size(), 1u);
  // The whole trim is logged as one record with a total, not one per file.
  EXPECT_EQ(rec[0].field("count"), "12");
}

// With no attachments to give up, avatars are deleted too, oldest first.
TEST_F(TrimTest, AvatarsAloneAreTrimmedOldestFirst) {
  std::vector<fs::path> avatars;
  for (int i = 0; i < 10; ++i) avatars.push_back(file(MediaKind::Avatar, name(50 - i), 256 * MiB));
  // 2.5 GiB: two of 256 MiB bring it to 2 GiB exactly, which is within the limit.
  EXPECT_EQ(MediaCache::open(root)->root(), root);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(fs::exists(avatars[i]), i >= 2) << i;
}

// Three files of half the budget make one and a half budgets, so exactly one must go, and with
// equal times the lowest name goes.
TEST_F(TrimTest, EqualTimesAreOrderedByName) {
  for (int i : {3, 1, 2}) {
    file(MediaKind::Attachment, name(i), kCacheBudget / 2);
    // Undoes the step that file() just made. Creation runs 3, 1, 2, so creation order cannot pass
    // for name order.
    --clock;  // all three at one time
  }
  MediaCache::open(root);
  EXPECT_FALSE(fs::exists(root / "attachment" / name(1)));
  EXPECT_TRUE(fs::exists(root / "attachment" / name(2)));
  EXPECT_TRUE(fs::exists(root / "attachment" / name(3)));
}

// Only regular files directly inside a kind folder are candidates. The oversized entries would
// push out the small avatar if they were wrongly counted.
TEST_F(TrimTest, TemporaryFilesGoEvenUnderTheLimitWhileFoldersAndLinksAreLeftAlone) {
  const auto small = file(MediaKind::Avatar, name(1), 10);
  const auto tmp1 = file(MediaKind::Avatar, name(1) + ".4242.0.tmp", 10);
  const auto tmp2 = file(MediaKind::Attachment, name(2) + ".1.7.tmp", 3 * kCacheBudget);
  const auto upper_tmp = file(MediaKind::Avatar, name(3) + ".TMP", 10);
  // A big file inside a sub-folder, and a link to a big file elsewhere:
  // neither counts, so nothing else is deleted, and neither is touched.
  const auto inner = file(MediaKind::Attachment, "sub/" + name(4), 3 * kCacheBudget);
  const auto target = tmp / "outside";
  { std::ofstream(target) << "x"; }
  // Makes the link's target larger than the whole budget, so following the link would show as
  // extra deletions.
  fs::resize_file(target, 3 * kCacheBudget);
  fs::create_symlink(target, root / "attachment" / name(5));
  // A folder whose name ends in the temporary suffix must survive, as the suffix applies to files
  // only.
  fs::create_directories(root / "avatar" / (name(6) + ".tmp"));

  base::log::ScopedCapture logs;
  MediaCache::open(root);
  EXPECT_TRUE(fs::exists(small));
  EXPECT_FALSE(fs::exists(tmp1));
  EXPECT_FALSE(fs::exists(tmp2));
  EXPECT_TRUE(fs::exists(upper_tmp)) << "the suffix is compared exactly";
  EXPECT_TRUE(fs::exists(inner));
  EXPECT_TRUE(fs::is_symlink(root / "attachment" / name(5)));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_directory(root / "avatar" / (name(6) + ".tmp")));
  const auto rec = logs->with_message("media cache trimmed");
  ASSERT_EQ(rec.size(), 1u);
  // Just the two temporary files are counted.
  EXPECT_EQ(rec[0].field("count"), "2");
}

TEST_F(TrimTest, NothingToDoLogsNothing) {
  file(MediaKind::Avatar, name(1), 10);
  base::log::ScopedCapture logs;
  // Opening has already trimmed once; the explicit call returns the number of files removed.
  EXPECT_EQ(MediaCache::open(root)->trim(kCacheBudget), 0u);
  EXPECT_TRUE(logs->with_message("media cache trimmed").empty());
  // A limit of zero would delete whatever is there, so the result rests on the folder being
  // absent.
  EXPECT_EQ(MediaCache::open(tmp / "missing")->trim(0), 0u) << "a missing folder is no failure";
}

}  // namespace
}  // namespace core::media
