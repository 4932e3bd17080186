// The benchmark's records through simdjson On-Demand. Where the building
// machine has AVX2 this file alone is built for x86-64-v3, so that On-Demand
// runs its fast kernel rather than its portable one; the benchmark checks
// the processor before using it.
#include "ondemand.hpp"

#include <simdjson.h>

// The records through simdjson On-Demand, written out by hand as a decoder
// generated from the declarations would be: each member matched by its
// unescaped key, a bit per field for repeats and for the required ones.
namespace bench::ondemand {

namespace {

using core::wire::Attachment;
using core::wire::MessageRef;
using simdjson::ondemand::value;

bool read(value v, Attachment& a);
bool read(value v, MessageRef& m);
bool read(value v, Message& m);
template <class T>
bool read(value v, std::optional<T>& out);
template <class T>
bool read(value v, std::vector<T>& out);

bool read(value v, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s);
  return true;
}
bool read(value v, bool& out) { return !v.get_bool().get(out); }
bool read(value v, std::int64_t& out) { return !v.get_int64().get(out); }
bool read(value v, std::uint64_t& out) { return !v.get_uint64().get(out); }
bool read(value v, std::uint32_t& out) {
  std::uint64_t n;
  if (v.get_uint64().get(n) || n > UINT32_MAX) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}
template <class T>
bool read(value v, std::optional<T>& out) {
  bool null = false;
  if (v.is_null().get(null)) return false;
  if (null) {
    out.reset();
    return true;
  }
  return read(v, out.emplace());
}
template <class T>
bool read(value v, std::vector<T>& out) {
  simdjson::ondemand::array a;
  if (v.get_array().get(a)) return false;
  out.clear();
  for (auto e : a) {
    value ev;
    if (e.get(ev) || !read(ev, out.emplace_back())) return false;
  }
  return true;
}

// Calls on(index, value) for each member whose key is in `keys`; refuses a
// repeated member and one of `required` (a bit per key) that is missing.
template <std::size_t N, class On>
bool members(value v, const std::string_view (&keys)[N], std::uint32_t required, On on) {
  simdjson::ondemand::object o;
  if (v.get_object().get(o)) return false;
  std::uint32_t seen = 0;
  for (auto field : o) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    std::size_t i = 0;
    while (i < N && keys[i] != key) ++i;
    if (i == N) continue;  // skipped unread
    if (seen & (1u << i)) return false;
    seen |= 1u << i;
    if (!on(i, field.value())) return false;
  }
  return (seen & required) == required;
}

bool read(value v, Attachment& a) {
  static constexpr std::string_view keys[] = {"sha256", "mime", "size", "w", "h", "name"};
  return members(v, keys, 0b100111, [&](std::size_t i, value f) {
    switch (i) {
      case 0: return read(f, a.sha256);
      case 1: return read(f, a.mime);
      case 2: return read(f, a.size);
      case 3: return read(f, a.w);
      case 4: return read(f, a.h);
      default: return read(f, a.name);
    }
  });
}

bool read(value v, MessageRef& m) {
  static constexpr std::string_view keys[] = {"message_id", "author_id", "snippet", "deleted"};
  return members(v, keys, 0b1001, [&](std::size_t i, value f) {
    switch (i) {
      case 0: return read(f, m.message_id);
      case 1: return read(f, m.author_id);
      case 2: return read(f, m.snippet);
      default: return read(f, m.deleted);
    }
  });
}

bool read(value v, Message& m) {
  static constexpr std::string_view keys[] = {"id",      "channel_id",    "guild_id",     "author_id",
                                              "content", "attachments",   "created_at_ms", "edited_at_ms",
                                              "nonce",   "mentions",      "reference",    "pinned_at_ms",
                                              "pinned_by"};
  return members(v, keys, 0b0000001111111, [&](std::size_t i, value f) {
    switch (i) {
      case 0: return read(f, m.id);
      case 1: return read(f, m.channel_id);
      case 2: return read(f, m.guild_id);
      case 3: return read(f, m.author_id);
      case 4: return read(f, m.content);
      case 5: return read(f, m.attachments);
      case 6: return read(f, m.created_at_ms);
      case 7: return read(f, m.edited_at_ms);
      case 8: return read(f, m.nonce);
      case 9: return read(f, m.mentions);
      case 10: return read(f, m.reference);
      case 11: return read(f, m.pinned_at_ms);
      default: return read(f, m.pinned_by);
    }
  });
}

}  // namespace

bool usable() { return simdjson::builtin_implementation()->supported_by_runtime_system(); }

struct Decoder::Parser {
  simdjson::ondemand::parser parser;
};
Decoder::Decoder() : p_(std::make_unique<Parser>()) {}
Decoder::~Decoder() = default;

std::optional<std::vector<Message>> Decoder::decode(const simdjson::padded_string& text) {
  simdjson::ondemand::document doc;
  if (p_->parser.iterate(text).get(doc)) return std::nullopt;
  value root;
  if (doc.get_value().get(root)) return std::nullopt;
  std::vector<Message> out;
  if (!read(root, out)) return std::nullopt;
  return out;
}

}  // namespace bench::ondemand

