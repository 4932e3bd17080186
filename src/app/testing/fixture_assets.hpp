#pragma once
// The test pages (tests/shell/fixture_dist) packed like the real ones.
#include "app/context/assets.hpp"

namespace app::context {
AssetData fixture_asset_data();
}  // namespace app::context
