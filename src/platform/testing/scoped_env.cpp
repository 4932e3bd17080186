/*
 * Remembers a variable's value before its first change and puts the remembered values back on
 * destruction.
 */
#include "platform/testing/scoped_env.hpp"

#include <algorithm>
#include <cstdlib>

namespace platform::testing {

void ScopedEnv::set(const std::string& name, const char* value) {
  // Only the first change of a name remembers what to restore.
  if (std::none_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; })) {
    const char* old = std::getenv(name.c_str());
    // nullopt records that the variable was not set at all, which is different from set but empty;
    // the destructor then unsets it.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  if (value)
    ::setenv(name.c_str(), value, 1);
  else
    ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

}  // namespace platform::testing
