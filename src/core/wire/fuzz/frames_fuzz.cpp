// Fuzz target: decode_frame over the gateway's received frames, and the
// account stream's frames. Besides not crashing, a decoded operation written
// out again must decode to the same operation with `op` first and with `d`
// first, and a frame of just `op` and `d` must give the same outcome in both
// member orders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/gateway.hpp"
#include "core/wire/stream.hpp"
#include "json/json.hpp"

namespace {

namespace gw = core::wire::gateway;
namespace st = core::wire::stream;

void require(bool ok) {
  if (!ok) std::abort();
}

std::string frame(std::string_view op, std::string_view d, bool d_first) {
  std::string o = "\"op\":" + std::string(op), dd = "\"d\":" + std::string(d);
  return "{" + (d_first ? dd + "," + o : o + "," + dd) + "}";
}

// The text of an operation's `d`, as its records write themselves.
std::string payload_text(const gw::ServerOp& op) {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::remove_cvref_t<decltype(p)>;
        if constexpr (std::is_same_v<P, gw::Dispatch>) {
          std::string d;
          std::visit([&](const auto& e) { d = json::to_json(e); }, p.event.payload);
          return R"({"s":)" + std::to_string(p.s) + R"(,"t":")" + std::string(p.event.name()) + R"(","d":)" + d + "}";
        } else if constexpr (std::is_same_v<P, gw::HeartbeatAck>) {
          return "null";
        } else {
          return json::to_json(p);
        }
      },
      op.payload);
}

// Written out and read again, in both member orders, an operation is unchanged.
void check_round_trip(const gw::ServerOp& op) {
  const std::string name = "\"" + std::string(op.name()) + "\"";
  const std::string d = payload_text(op);
  for (bool d_first : {false, true}) {
    auto again = gw::decode_frame(frame(name, d, d_first));
    require(again.has_value());
    auto* back = std::get_if<gw::ServerOp>(&*again);
    require(back && *back == op);
  }
}

// A frame of exactly the members `op` and `d` gives the same outcome with
// its members swapped.
void check_swapped(std::string_view text, const std::expected<gw::GatewayFrame, json::Error>& first) {
  json::Reader r(text);
  if (r.peek_ws() != '{') return;
  r.bump();
  std::vector<json::MemberAt> members;
  if (!r.index_object(members) || !r.finish() || members.size() != 2 || members[0].key != "d") return;
  auto piece = [&](std::size_t i) {
    json::Reader v(text);
    v.seek(members[i].at);
    v.skip_ws();
    const std::size_t from = v.offset();
    require(v.skip_value());
    return text.substr(from, v.offset() - from);
  };
  const std::string swapped = frame(piece(1), piece(0), true);
  // Keys written with escapes, or the members' own order, are left alone.
  if (frame(piece(1), piece(0), false) != text && swapped != text) return;
  const std::string other = swapped == text ? frame(piece(1), piece(0), false) : swapped;
  auto second = gw::decode_frame(other);
  require(first.has_value() == second.has_value());
  if (!first) return;
  require(first->index() == second->index());
  if (auto* a = std::get_if<gw::ServerOp>(&*first)) require(*a == std::get<gw::ServerOp>(*second));
  if (auto* u = std::get_if<gw::UnknownOp>(&*first)) require(*u == std::get<gw::UnknownOp>(*second));
  if (auto* u = std::get_if<gw::UnknownEvent>(&*first)) require(*u == std::get<gw::UnknownEvent>(*second));
  if (auto* u = std::get_if<gw::UnreadableEvent>(&*first))
    require(u->name == std::get<gw::UnreadableEvent>(*second).name);  // the column moves with the members
}

// A reported name is whole scalars, at most 64 of them.
void check_name(const std::string& name) { require(gw::cut_scalars(name, gw::kNameCut).size() == name.size()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto f = gw::decode_frame(text);
  if (!f) {
    require(f.error().positioned);
    require(!gw::error_category(f.error()).empty());
  } else if (auto* op = std::get_if<gw::ServerOp>(&*f)) {
    check_round_trip(*op);
  } else if (auto* u = std::get_if<gw::UnknownOp>(&*f)) {
    check_name(u->name);
  } else if (auto* e = std::get_if<gw::UnknownEvent>(&*f)) {
    check_name(e->name);
  } else if (auto* e = std::get_if<gw::UnreadableEvent>(&*f)) {
    check_name(e->name);
  }
  check_swapped(text, f);

  if (auto s = st::StreamServerFrame::decode(text)) {
    // A reason this build does not name has no text to be written back with.
    auto* revoked = std::get_if<st::Revoked>(&*s);
    if (!revoked || revoked->reason != st::RevokeReason::Other) {
      auto again = st::StreamServerFrame::decode(json::to_json(*s));
      require(again && *again == *s);
    }
  } else {
    require(s.error().positioned);
  }
  (void)json::from_json<st::StreamClientFrame>(text);
  return 0;
}
