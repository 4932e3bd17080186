#pragma once
// Importing the profile of an older install: the inventory and check of its
// data folder, the staged and verified copy, and the apply at the next start.
#include "core/profile/import/apply.hpp"
#include "core/profile/import/files.hpp"
#include "core/profile/import/inventory.hpp"
#include "core/profile/import/outcome.hpp"
#include "core/profile/import/stage.hpp"
#include "core/profile/import/verify.hpp"
