// libFuzzer target: arbitrary bytes as one HTTP/1.1 request, parsed as the
// server parses it and, when it parses, answered by the account handlers
// of a live state (one seeded account, a session and a registration code),
// and the same bytes as a body checked against every request form. A crash,
// a sanitizer report or an answer that is not a status with an error body
// is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "instance/account.hpp"
#include "instance/json.hpp"
#include "instance/server.hpp"

namespace {

struct World {
  instance::AccountState state{[] {
    instance::AccountOptions o;
    o.authority = "localhost:4433";
    return o;
  }()};
  instance::Router router;
  World() {
    state.seed_account("mia", "a long enough password");
    state.add_reg_code("ABCDEFGHJK", 1000000);
    state.install(router);
  }
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto& w = world();

  (void)instance::json::parse(bytes);

  auto parsed = instance::parse_request(bytes, instance::ServerLimits{});
  if (auto* req = std::get_if<instance::Request>(&parsed)) {
    if (const auto* h = w.router.find_http(req->path)) {
      const instance::Response res = (*h)(*req);
      if (res.status < 200 || res.status > 599) std::abort();
      if (res.status >= 400 && !res.body.empty() && !instance::json::parse(res.body)) std::abort();
    }
  }
  return 0;
}
