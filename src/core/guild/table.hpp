#pragma once
// The core's host table: guild host entries by normalised origin, behind one
// mutex held only for a single look-up, insertion, removal or copy.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::guild {

struct HostConn;  // core/guild/host.hpp

class HostTable {
 public:
  std::shared_ptr<HostConn> find(std::string_view origin) const {
    std::lock_guard l(mu_);
    auto it = map_.find(origin);
    return it == map_.end() ? nullptr : it->second;
  }

  // The entry of `origin`, or a new one from make() inserted under the same
  // holding of the lock; true when this call inserted it.
  template <class Make>
  std::pair<std::shared_ptr<HostConn>, bool> find_or_insert(const std::string& origin, Make&& make) {
    std::lock_guard l(mu_);
    if (auto it = map_.find(origin); it != map_.end()) return {it->second, false};
    std::shared_ptr<HostConn> made = std::forward<Make>(make)();
    map_.emplace(origin, made);
    return {std::move(made), true};
  }

  // Whether an entry was removed. Holders of its handle keep it alive.
  bool remove(std::string_view origin) {
    std::shared_ptr<HostConn> gone;  // released after the lock
    std::lock_guard l(mu_);
    auto it = map_.find(origin);
    if (it == map_.end()) return false;
    gone = std::move(it->second);
    map_.erase(it);
    return true;
  }

  // Every handle, in origin order.
  std::vector<std::shared_ptr<HostConn>> handles() const {
    std::lock_guard l(mu_);
    std::vector<std::shared_ptr<HostConn>> out;
    out.reserve(map_.size());
    for (const auto& [_, h] : map_) out.push_back(h);
    return out;
  }

  bool empty() const { return size() == 0; }

  std::size_t size() const {
    std::lock_guard l(mu_);
    return map_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<HostConn>, std::less<>> map_;
};

}  // namespace core::guild
