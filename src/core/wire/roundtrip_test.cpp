// A large generated guild written and read back on every road, and its
// sorted value checked byte for byte against Python's own sorted dump.
#include <gtest/gtest.h>

#include "platform/testing/peer.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "core/wire/guild.hpp"
#include "core/wire/roads_test.hpp"
#include "core/wire/sample.hpp"
#include "json/record.hpp"

namespace core::wire::brindle_case_core_wire_roundtrip_test {
namespace {

// Python's sorted compact dump of a JSON text, or none when python is missing.
std::optional<std::string> python_sorted(const std::string& text) {
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) return std::nullopt;
  auto path = std::filesystem::temp_directory_path() / ("wire_roundtrip_" + std::to_string(getpid()) + ".json");
  {
    std::ofstream f(path, std::ios::binary);
    f << text;
  }
  std::string cmd = std::string(python) +
                    " -c 'import json,sys; t=open(sys.argv[1],encoding=\"utf-8\").read(); "
                    "sys.stdout.buffer.write(json.dumps(json.loads(t),sort_keys=True,separators=(\",\",\":\"),"
                    "ensure_ascii=False).encode(\"utf-8\"))' " +
                    path.string();
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    EXPECT_EQ(rc, 0) << "python failed";
  }
  std::filesystem::remove(path);
  return out;
}

TEST(GuildFullRoundTrip, EveryRoadAndPython) {
  const GuildFull full = sample::guild_full({.channels = 300, .roles = 40, .members = 1500, .voice_states = 60});
  const std::string text = json::to_json(full);

  EXPECT_EQ(testing::direct<GuildFull>(text), full);
  EXPECT_EQ(testing::buffered<GuildFull>(text), full);
  json::Value value = json::to_value(full);
  const std::string sorted = json::to_json(value);
  EXPECT_EQ(json::from_value<GuildFull>(std::move(value)), full);
  // The sorted value read back as text is the same record too.
  EXPECT_EQ(testing::direct<GuildFull>(sorted), full);

  auto py = python_sorted(text);
  if (!py) {
    BRINDLE_PEER_MISSING("/usr/bin/python3");
  }
  ASSERT_EQ(py->size(), sorted.size());
  EXPECT_TRUE(*py == sorted) << "first difference at byte "
                             << std::mismatch(py->begin(), py->end(), sorted.begin()).first - py->begin();
}

}  // namespace
}  // namespace core::wire
