#include "core/update/package.hpp"
