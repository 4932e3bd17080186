// Fuzz target: the reader, both trees and a record decode on every road,
// with round trips that must hold whenever a decode succeeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/test_enums.hpp"

namespace fz {

using json::test_enums::Kind;
using json::test_enums::Lang;

struct Inner {
  std::string role_id;
  std::uint64_t allow = 0;
  std::optional<std::int32_t> pos;
  friend constexpr auto json_record(json::tag<Inner>) {
    return json::record("Inner", json::field("role_id", &Inner::role_id),
                        json::field("allow", &Inner::allow, json::decimal), json::field("pos", &Inner::pos));
  }
};

// Mixes the field options in one record: id and kind carry no default, others are defaulted, and
// at and tri are also left out when empty. The default named for n is 7, not its initialiser 0.
// The nested optional of tri has three states: empty, holding an empty optional, and holding a
// string.
struct Rec {
  std::string id;
  Kind kind{};
  std::optional<Lang> lang;
  std::vector<Inner> items;
  std::uint32_t n = 0;
  std::optional<std::int64_t> at;
  bool flag = false;
  double f = 0;
  std::map<std::string, std::uint8_t> counts;
  json::Value extra;
  std::optional<std::optional<std::string>> tri;
  friend constexpr auto json_record(json::tag<Rec>) {
    return json::record("Rec", json::field("id", &Rec::id), json::field("kind", &Rec::kind),
                        json::field("lang", &Rec::lang), json::field("items", &Rec::items, json::defaulted()),
                        json::field("n", &Rec::n, json::defaulted(7u)),
                        json::field("at", &Rec::at, json::defaulted(), json::omit_if_none),
                        json::field("flag", &Rec::flag, json::defaulted()), json::field("f", &Rec::f, json::defaulted()),
                        json::field("counts", &Rec::counts, json::defaulted()),
                        json::field("extra", &Rec::extra, json::defaulted()),
                        json::field("tri", &Rec::tri, json::defaulted(), json::omit_if_none));
  }
};

// Aborts instead of using assert, so the checks stay on in builds with NDEBUG, and the fuzzer
// records the abort as a crash.
void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace fz

// A refused text is an ordinary outcome and returns 0 like an accepted one; only a broken property
// aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Borrows the fuzzer's buffer, which has no terminator, so the length must travel with it.
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto content = json::parse_content(text);
  auto value = json::parse_value(text);
  // The block under if (value) relies on this too: it dereferences content without a test of its
  // own.
  fz::require(content.has_value() == value.has_value());
  if (!content) fz::require(content.error().positioned);

  if (value) {
    // Written and read again, a value is unchanged, compact or indented.
    auto again = json::parse_value(json::to_json(*value));
    fz::require(again && *again == *value);
    auto pretty = json::parse_value(json::to_json_indented(*value));
    fz::require(pretty && *pretty == *value);
    // Hands over a copy, because content is needed again for the buffered decode below.
    fz::require(json::to_sorted(json::Content(*content)) == *value);
  }

  auto direct = json::from_json<fz::Rec>(text);
  // The direct and the buffered roads accept exactly the same texts.
  const bool buffered = content && json::from_content<fz::Rec>(json::Content(*content)).has_value();
  fz::require(direct.has_value() == buffered);
  if (direct) {
    std::string out = json::to_json(*direct);
    auto back = json::from_json<fz::Rec>(out);
    // Rec has no operator==, so sameness is judged on the written text: decoding out and writing
    // it again must give out.
    fz::require(back && json::to_json(*back) == out);
    // The tree built straight from the record and the one parsed from its text must be written
    // alike.
    fz::require(json::to_json(json::to_value(*direct)) == json::to_json(*json::parse_value(out)));
  } else {
    fz::require(direct.error().positioned);
  }
  // The last use of value, which is moved from here. The outcome is dropped, so this road is only
  // run for crashes.
  if (value) (void)json::from_value<fz::Rec>(std::move(*value));

  // Runs the skipping road on the same text; its verdict is not compared here, as the corpus test
  // does that.
  json::Reader r(text);
  (void)(r.skip_value() && r.finish());
  return 0;
}
