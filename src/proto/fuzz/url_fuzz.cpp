// Fuzz target: the URL parser, alone and against a base. A parsed URL's href
// must parse again to the same href, and so must its origin's serialisation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/url.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const proto::url::Url& base() {
  static const auto b = *proto::url::parse("https://user:pw@base.example:8443/dir/file?q#f");
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool relative = data[0] & 1;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto u = proto::url::parse(in, relative ? &base() : nullptr);
  if (!u) return 0;
  auto again = proto::url::parse(u->href());
  check(again.has_value());
  check(again->href() == u->href());
  check(again->origin().serialize() == u->origin().serialize());
  const auto origin = u->origin();
  if (!origin.opaque) {
    auto o = proto::url::parse(origin.serialize());
    check(o.has_value() && o->origin() == origin);
  }
  (void)u->request_target();
  (void)u->host();
  return 0;
}
