#pragma once
// The test instance's own small JSON: a parser that keeps members in text
// order (repeats included), a compact encoder, and a checker that holds a
// client's body to its one canonical form. It shares no code with the
// client's JSON library on purpose: a fault the client's reader and writer
// had in common would otherwise go unseen.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace instance::json {

struct Value;
using Member = std::pair<std::string, Value>;

struct Value {
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // a string's value, or a number's text as written
  std::vector<Value> items;
  std::vector<Member> members;

  bool is(Type t) const noexcept { return type == t; }
  // The first member of that name, or null.
  const Value* find(std::string_view key) const noexcept;
  // A number written as an integer (no fraction, no exponent) in range.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::uint32_t> as_u32() const;
};

struct ParseError {
  std::size_t offset = 0;
  std::string what;
};

inline constexpr int kMaxDepth = 64;

// One value and nothing but whitespace after it.
std::expected<Value, ParseError> parse(std::string_view text, int max_depth = kMaxDepth);

// A JSON string with the standard escapes: the two-letter ones for
// \b \f \n \r \t " \\, \u00xx (lower-case hex) for the other controls, every
// other byte as it is.
std::string quote(std::string_view s);
// The compact form of a parsed value.
std::string encode(const Value& v);

// Builds a compact object member by member.
class Object {
 public:
  Object& str(std::string_view key, std::string_view value);
  Object& opt_str(std::string_view key, const std::optional<std::string>& value);  // null when absent
  Object& num(std::string_view key, std::int64_t value);
  Object& unum(std::string_view key, std::uint64_t value);
  Object& boolean(std::string_view key, bool value);
  Object& raw(std::string_view key, std::string_view json);  // an encoded value
  Object& null(std::string_view key);
  std::string done() const { return text_ + "}"; }

 private:
  void key(std::string_view k);
  std::string text_ = "{";
};

// What a body is held to: members in this order, of these kinds.
enum class Kind : std::uint8_t { String, Bool, U32, I64, Object, Strings };  // Strings: an array of strings
enum class Presence : std::uint8_t { Always, Omittable };

struct Schema;
struct Field {
  std::string_view name;
  Kind kind = Kind::String;
  Presence presence = Presence::Always;
  const Schema* nested = nullptr;  // for Kind::Object
  bool nullable = false;           // null stands for "no change" or "none"
};
struct Schema {
  std::string_view name;
  std::vector<Field> fields;
};

// Parses `body` and checks it against the schema: an object, every member
// known, none twice, in the schema's order, of the right kind, every
// always-present member there, then the bytes equal to the compact
// re-encoding. The failure text says what differed.
std::expected<Value, std::string> check(const Schema& schema, std::string_view body);

}  // namespace instance::json
