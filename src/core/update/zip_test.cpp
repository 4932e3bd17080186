#include "core/update/zip.hpp"
