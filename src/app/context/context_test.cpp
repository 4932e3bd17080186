/*
 * Pins the compiled-in values and the policy text. The policy is compared as one whole string, so
 * a directive lost, moved or reworded fails as surely as a wrong port does, and the context is
 * built around fixture pages with a short command list.
 */
#include "app/context/context.hpp"

#include <gtest/gtest.h>

#include <array>

#include "app/testing/fixture_assets.hpp"

namespace app::context::brindle_case_app_context_context_test {
namespace {

TEST(CspWithRelay, ThePolicyForAPort) {
  struct Case {
    std::uint16_t port;
    std::string_view connect;
  };
  // The smallest port above zero and the largest 16-bit one bracket an ordinary value.
  const Case cases[] = {
      {1, "connect-src 'self' ws://127.0.0.1:1 http://127.0.0.1:1"},
      {54321, "connect-src 'self' ws://127.0.0.1:54321 http://127.0.0.1:54321"},
      {65535, "connect-src 'self' ws://127.0.0.1:65535 http://127.0.0.1:65535"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(csp_with_relay(c.port),
              "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; img-src 'self' "
              "https://vmedia.brindle.invalid blob: data:; media-src 'self' blob: mediastream:; " +
                  std::string(c.connect) + "; object-src 'none'; frame-src 'none'; base-uri 'none'");
}

TEST(BuildContext, TheCompiledInValues) {
  constexpr std::array<std::string_view, 2> names{"app_info", "core_call"};
  auto ctx = build_context(fixture_asset_data(), names);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->config.product_name, "Brindle");
  EXPECT_EQ(ctx->config.version, "0.1.3");
  EXPECT_TRUE(ctx->config.windows.empty());  // the setup makes "main" itself
  EXPECT_EQ(ctx->config.csp, kBaseCsp);
  EXPECT_EQ(ctx->package.version, (core::update::manifest::Version{0, 1, 3}));
  EXPECT_EQ(ctx->package.package_name, "vellum");
  EXPECT_EQ(ctx->package.description.size(), 79u);
  // Two names give four permissions but two rows, as only the allow half of each pair makes a
  // grant.
  EXPECT_EQ(ctx->commands.rows().size(), 2u);
  EXPECT_TRUE(ctx->assets.get("/index.html"));
}

}  // namespace
}  // namespace app::context
