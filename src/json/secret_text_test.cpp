// Text written with wiping growth: the same bytes as plain text, and no
// released buffer that still holds what was written.
#include "json/secret_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/testing/freed_watch.hpp"

namespace {

struct Inner {
  std::string s;
  std::vector<std::int64_t> n;
  friend constexpr auto json_record(json::tag<Inner>) {
    return json::record("Inner", json::field("s", &Inner::s), json::field("n", &Inner::n));
  }
};
struct Outer {
  std::string text;
  std::optional<double> f;
  Inner inner;
  bool b = false;
  friend constexpr auto json_record(json::tag<Outer>) {
    return json::record("Outer", json::field("text", &Outer::text), json::field("f", &Outer::f),
                        json::field("inner", &Outer::inner), json::field("b", &Outer::b));
  }
};

TEST(WipingWriter, WritesWhatThePlainWriterWrites) {
  const Outer cases[] = {
      {},
      {"quote \" backslash \\ tab \t nul " + std::string(1, '\0') + " \x1f end", 1.5, {"x", {-1, 0, 7}}, true},
      {std::string(1000, 'a'), std::nullopt, {std::string(300, '\n'), std::vector<std::int64_t>(50, 123456789)}, false},
  };
  for (const auto& c : cases) {
    for (auto style : {json::Style::compact, json::Style::indented}) {
      for (std::size_t start : {0u, 1u, 16u, 128u}) {
        std::string plain, wiping;
        json::Writer p(plain, style);
        json::write(p, c);
        wiping.reserve(start);
        json::Writer w(wiping, style, json::Growth::wiping);
        json::write(w, c);
        EXPECT_EQ(wiping, plain) << "start " << start;
      }
    }
  }
  EXPECT_EQ(json::to_secret_json(Inner{"k", {1}}).view(), R"({"s":"k","n":[1]})");
}

TEST(SecretText, NoReleasedBufferHoldsTheText) {
  // Built before the watch: the record's own strings are not the writer's business.
  const Outer rec{std::string(40, 'p') + "marker-7Qz" + std::string(40, 'q'), std::nullopt, {"marker-7Qz", {}}, true};
  base::testing::FreedWatch watch("marker-7Qz");
  {
    // 16 bytes to start with: the text must move several times.
    json::SecretText t = json::to_secret_json(rec, 16);
    EXPECT_GT(t.capacity(), 128u);
    json::SecretText moved = std::move(t);
    EXPECT_NE(moved.view().find("marker-7Qz"), std::string_view::npos);
    EXPECT_EQ(t.size(), 0u);
  }
  EXPECT_GE(watch.released(), 3u);  // the buffers it grew out of and its last one
  EXPECT_EQ(watch.leaked(), 0u);
}

TEST(SecretText, APlainStringLeavesItsOldBuffersBehind) {
  // What the watch would see without wiping growth: the check can fail.
  const Outer rec{std::string(40, 'p') + "marker-8Rk" + std::string(40, 'q'), std::nullopt, {}, true};
  base::testing::FreedWatch watch("marker-8Rk");
  {
    std::string out;
    out.reserve(16);
    json::Writer w(out);
    json::write(w, rec);
    json::write(w, rec);
  }
  EXPECT_GE(watch.leaked(), 1u);
}

}  // namespace
