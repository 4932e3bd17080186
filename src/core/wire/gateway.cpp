#include "core/wire/gateway.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "json/tree.hpp"

namespace core::wire::gateway {
namespace {

using json::Error;
using json::Reader;

// The index of `name` in a name table, or -1.
template <std::size_t N>
int find_name(const std::string_view (&names)[N], std::string_view name) noexcept {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

// An operation name: a string, or in an object frame also the one-member
// object {"name": null}; a name outside the table is refused.
bool read_op_name(Reader& r, bool object_form, int& index) {
  int c = r.peek_ws();
  std::string_view s;
  if (c == '"') {
    if (!r.read_string(s)) return false;
    index = find_name(op_names, s);
    return index >= 0 || r.fail(Error::unknown_variant(s, json::one_of(op_names)));
  }
  if (c < 0) return r.fail(json::Code::eof_while_parsing_value);
  if (!object_form) return r.invalid_type("variant identifier");
  if (c != '{') return r.fail_peek(json::Code::expected_value);
  if (!r.enter()) return false;
  r.bump();
  if (r.peek_ws() == '}') return r.fail_peek(json::Code::expected_value);
  bool first = true;
  if (r.next_key(first, s) < 0) return false;
  index = find_name(op_names, s);
  if (index < 0) return r.fail(Error::unknown_variant(s, json::one_of(op_names)));
  if (!r.colon()) return false;
  if (r.peek_ws() != 'n') return r.invalid_type("unit");
  int lit;
  if (!r.read_literal(lit)) return false;
  if (lit != 0) return r.invalid_type("unit");
  int end = r.peek_ws();
  if (end != '}') return end < 0 ? r.fail_peek(json::Code::eof_while_parsing_object) : r.fail_peek(json::Code::expected_value);
  r.bump();
  r.leave();
  return true;
}

// An event name, read whole first as a Dispatch holds it: a string, or an
// object of exactly one member whose value is null or {}.
bool read_event_name(Reader& r, int& index) {
  if (r.peek_ws() == '"') {
    std::string_view s;
    if (!r.read_string(s)) return false;
    index = find_name(event_names, s);
    return index >= 0 || r.fail(Error::unknown_variant(s, json::one_of(event_names)));
  }
  json::Content v;
  if (!json::read_content(r, v)) return false;
  std::string_view name;
  if (v.is_string()) {
    name = v.as_string();
  } else if (v.is_object()) {
    const auto& m = v.members();
    if (m.size() != 1) return r.fail(Error::invalid_value(json::describe::map(), "map with a single key"));
    const auto& inner = m[0].value;
    if (!inner.is_null() && !(inner.is_object() && inner.members().empty()))
      return r.fail(Error::invalid_type(inner.describe(), "unit"));
    name = m[0].key;
  } else {
    return r.fail(Error::invalid_type(v.describe(), "string or map"));
  }
  index = find_name(event_names, name);
  return index >= 0 || r.fail(Error::unknown_variant(name, json::one_of(event_names)));
}

// Walks the members of an object whose '{' was consumed: on(key) for each,
// with the cursor after the key's colon; `on` reads or skips the value and
// gives false to stop. True at the closing '}'.
template <class F>
bool each_member(Reader& r, F&& on) {
  bool first = true;
  std::string_view key;
  while (true) {
    const int st = r.next_key(first, key);
    if (st < 0) return false;
    if (st == 0) return true;
    if (!r.colon() || !on(key)) return false;
  }
}

// ---------------------------------------------------------------------------
// Guild events and Dispatch.

template <std::size_t I>
bool read_event_payload(Reader& r, WireEventPayload& out) {
  return json::read(r, out.template emplace<I>());
}
using EventFn = bool (*)(Reader&, WireEventPayload&);
constexpr auto event_readers = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<EventFn, sizeof...(I)>{&read_event_payload<I>...};
}(std::make_index_sequence<std::variant_size_v<WireEventPayload>>{});

// {"s", "t", "d"} in any order, other members skipped. Only `s` is read on
// the walk; `t` and `d` are read once the whole object was walked, so the
// outcome (and which fault is reported first) is the same in every order.
bool read_dispatch(Reader& r, Dispatch& out) {
  if (r.peek_ws() != '{') return r.invalid_type("struct Dispatch");
  if (!r.enter()) return false;
  r.bump();
  bool has_s = false;
  std::optional<std::size_t> t_at, d_at;
  std::string_view repeated;  // the first of `t` and `d` met twice
  std::size_t repeated_at = 0;
  const bool walked = each_member(r, [&](std::string_view key) {
    if (key == "s") {
      if (has_s) return r.fail(Error::duplicate_field("s"));
      has_s = true;
      return json::read(r, out.s);
    }
    auto* held = key == "t" ? &t_at : key == "d" ? &d_at : nullptr;
    if (held && held->has_value() && repeated.empty()) {
      repeated = key == "t" ? "t" : "d";
      repeated_at = r.offset();
    }
    r.skip_ws();
    if (held && !held->has_value()) *held = r.offset();
    return r.skip_value();
  });
  if (!walked) return false;
  if (!has_s) return r.fail(Error::missing_field("s"));
  if (!repeated.empty()) return r.fail_at(Error::duplicate_field(repeated), repeated_at);
  if (!t_at) return r.fail(Error::missing_field("t"));
  if (!d_at) return r.fail(Error::missing_field("d"));
  const std::size_t end = r.offset();
  int event = -1;
  r.seek(*t_at);
  if (!read_event_name(r, event)) return false;
  r.seek(*d_at);
  if (!event_readers[static_cast<std::size_t>(event)](r, out.event.payload)) return false;
  r.seek(end);
  r.leave();
  return true;
}

// ---------------------------------------------------------------------------
// ServerOp.
//
// The frames are adjacently tagged: the name in `op` (in `t` for an event)
// and the payload beside it in `d`, where json/tagged.hpp reads a tag that
// stands among the variant's own members. The frames also have rules of
// their own, with their own fault texts and order: a name may be the
// one-member object {"name": null}, an ack comes without `d`, an event's
// name and payload are read only once its whole object was walked. So this
// reader stays apart from the tagged codec, over the same pull reader.

bool read_ack(Reader& r) {
  if (r.peek_ws() != 'n') return r.invalid_type("unit");
  int lit;
  if (!r.read_literal(lit)) return false;
  return lit == 0 || r.invalid_type("unit");
}

template <std::size_t I>
bool read_op_payload(Reader& r, ServerOpPayload& out) {
  auto& alt = out.template emplace<I>();
  using A = std::remove_cvref_t<decltype(alt)>;
  if constexpr (std::is_same_v<A, Dispatch>) return read_dispatch(r, alt);
  else if constexpr (std::is_same_v<A, HeartbeatAck>) return read_ack(r);
  else return json::read(r, alt);
}
using OpFn = bool (*)(Reader&, ServerOpPayload&);
constexpr auto op_readers = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<OpFn, sizeof...(I)>{&read_op_payload<I>...};
}(std::make_index_sequence<std::variant_size_v<ServerOpPayload>>{});
constexpr int kHeartbeatAck = 6;
static_assert(op_names[kHeartbeatAck] == "heartbeat_ack");

bool read_server_op_object(Reader& r, ServerOp& out) {
  r.bump();
  bool has_d = false;
  int op = -1;
  std::size_t held_d = 0;  // where a `d` met before `op` starts
  bool d_held = false;
  const bool walked = each_member(r, [&](std::string_view key) {
    if (key == "op") {
      if (op >= 0) return r.fail(Error::duplicate_field("op"));
      return read_op_name(r, true, op);
    }
    if (key != "d") return r.skip_value();
    if (has_d) return r.fail(Error::duplicate_field("d"));
    has_d = true;
    if (op >= 0) return op_readers[static_cast<std::size_t>(op)](r, out.payload);
    r.skip_ws();
    held_d = r.offset();
    d_held = true;
    return r.skip_value();
  });
  if (!walked) return false;
  if (op < 0) return r.fail(Error::missing_field("op"));
  if (d_held) {
    const std::size_t end = r.offset();
    r.seek(held_d);
    if (!op_readers[static_cast<std::size_t>(op)](r, out.payload)) return false;
    r.seek(end);
  } else if (!has_d) {
    if (op != kHeartbeatAck) return r.fail(Error::missing_field("d"));
    out.payload.emplace<kHeartbeatAck>();
  }
  return true;
}

bool read_server_op(Reader& r, ServerOp& out) {
  int c = r.peek_ws();
  if (c == '{') {
    if (!r.enter() || !read_server_op_object(r, out)) return false;
    r.leave();
    return true;
  }
  if (c == '[') {
    if (!r.enter()) return false;
    r.bump();
    bool first = true;
    int op = -1;
    for (int i = 0; i < 2; ++i) {
      int st = r.next_element(first);
      if (st < 0) return false;
      if (st == 0) return r.fail(Error::invalid_length(static_cast<std::size_t>(i), "adjacently tagged enum ServerOp"));
      if (i == 0 ? !read_op_name(r, false, op) : !op_readers[static_cast<std::size_t>(op)](r, out.payload))
        return false;
    }
    if (!r.end_array()) return false;
    r.leave();
    return true;
  }
  return r.invalid_type("adjacently tagged enum ServerOp");
}

// ---------------------------------------------------------------------------
// Quick looks: one member's text value of an object, every other value
// skipped; the last occurrence counts. No result unless the whole text is
// that object and the value is a text.

enum class Look { none, text };

// On the object's '{': finds `key`; a nested look goes one level down through `outer`.
bool look_member(Reader& r, std::string_view key, std::size_t& value_at, bool& found) {
  if (r.peek_ws() != '{') return false;
  r.bump();
  found = false;
  return each_member(r, [&](std::string_view k) {
    const bool match = k == key;
    r.skip_ws();
    if (match) {
      value_at = r.offset();
      found = true;
    }
    return r.skip_value();
  });
}

// The text at `at`, read into `out`.
bool text_at(Reader& r, std::size_t at, std::string& out) {
  r.seek(at);
  if (r.peek() != '"') return false;
  std::string_view s;
  if (!r.read_string(s)) return false;
  out.assign(s);
  return true;
}

std::optional<std::string> quick_look(std::string_view text, std::string_view outer, std::string_view key) {
  Reader r(text);
  std::size_t at = 0;
  bool found = false;
  if (!look_member(r, outer.empty() ? key : outer, at, found) || !r.finish() || !found) return std::nullopt;
  std::string name;
  if (!outer.empty()) {
    r.seek(at);
    if (!look_member(r, key, at, found) || !found) return std::nullopt;
  }
  if (!text_at(r, at, name)) return std::nullopt;
  return name;
}

}  // namespace

std::string_view cut_scalars(std::string_view s, std::size_t n) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == n) return s.substr(0, i);
    ++count;
  }
  return s;
}

std::string_view error_category(const json::Error& e) noexcept {
  using json::Code;
  switch (e.code) {
    case Code::eof_while_parsing_list:
    case Code::eof_while_parsing_object:
    case Code::eof_while_parsing_string:
    case Code::eof_while_parsing_value: return "Eof";
    case Code::missing_field:
    case Code::duplicate_field:
    case Code::invalid_length:
    case Code::invalid_type:
    case Code::invalid_value:
    case Code::unknown_variant:
    case Code::expected_decimal_u64:
    case Code::number_too_large:
    case Code::custom: return "Data";
    default: return "Syntax";
  }
}

std::expected<ServerOp, json::Error> decode_server_op(std::string_view text) {
  Reader r(text);
  ServerOp out;
  if (!read_server_op(r, out) || !r.finish()) return std::unexpected(r.take_error());
  return out;
}

// The quick look at `op` comes after the decoding, not before: a frame that
// decodes has one `op`, a known name or the object form, where the look
// would have found nothing to skip. So only a failed frame pays for it.
std::expected<GatewayFrame, json::Error> decode_frame(std::string_view text) {
  auto decoded = decode_server_op(text);
  if (decoded) return GatewayFrame(std::move(*decoded));
  std::optional<std::string> op = quick_look(text, {}, "op");
  if (op && find_name(op_names, *op) < 0) return UnknownOp{std::string(cut_scalars(*op, kNameCut))};
  if (op && *op == "dispatch") {
    if (auto t = quick_look(text, "d", "t")) {
      std::string name(cut_scalars(*t, kNameCut));
      if (find_name(event_names, *t) < 0) return UnknownEvent{std::move(name)};
      std::string detail(error_category(decoded.error()));
      detail += " at column ";
      detail += std::to_string(decoded.error().column);
      return UnreadableEvent{std::move(name), std::move(detail)};
    }
  }
  return std::unexpected(std::move(decoded.error()));
}

// ---------------------------------------------------------------------------
// ClientOp.

ClientOp ClientOp::identify(base::SecretString token, std::optional<std::string> invite_code,
                            std::optional<ClientInfo> client) {
  return {Identify{std::move(token), std::move(invite_code), std::move(client)}};
}
ClientOp ClientOp::resume(base::SecretString guild_session, std::optional<ClientInfo> client) {
  return {Resume{std::move(guild_session), std::move(client)}};
}
ClientOp ClientOp::nonce_request() { return {NonceRequest{}}; }
ClientOp ClientOp::reidentify(base::SecretString token) { return {Reidentify{std::move(token)}}; }
ClientOp ClientOp::heartbeat() { return {Heartbeat{}}; }
ClientOp ClientOp::typing(std::string channel_id) {
  return {ClientOpPayload(std::in_place_index<kTypingOp>, ChannelRef{std::move(channel_id)})};
}
ClientOp ClientOp::voice_join(std::string channel_id) {
  return {ClientOpPayload(std::in_place_index<kVoiceJoinOp>, ChannelRef{std::move(channel_id)})};
}
ClientOp ClientOp::voice_leave() { return {VoiceLeave{}}; }
ClientOp ClientOp::voice_state(bool self_mute, bool self_deaf, bool mic_error) {
  return {VoiceStateSet{self_mute, self_deaf, mic_error}};
}
ClientOp ClientOp::voice_speaking(bool on) { return {Speaking{on}}; }
ClientOp ClientOp::voice_rtt(std::uint32_t rtt_ms) { return {Rtt{rtt_ms}}; }

namespace {
// {"op":name,"d":payload}, or {"op":name} for a payload-less op.
struct ClientOpText {
  const ClientOp& op;
};
}  // namespace

}  // namespace core::wire::gateway

template <>
struct json::Codec<core::wire::gateway::ClientOpText> {
  static void write(Writer& w, const core::wire::gateway::ClientOpText& v) {
    w.begin_object();
    w.key("op");
    w.string(v.op.name());
    std::visit(
        [&](const auto& p) {
          using P = std::remove_cvref_t<decltype(p)>;
          if constexpr (json::declared_record<P>) {
            w.key("d");
            json::Codec<P>::write(w, p);
          }
        },
        v.op.payload);
    w.end_object();
  }
};

namespace core::wire::gateway {
json::SecretText ClientOp::encode() const { return json::to_secret_json(ClientOpText{*this}); }
}  // namespace core::wire::gateway
