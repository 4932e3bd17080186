/*
 * Turns JSON text into a Value tree, writes trees or single members back as compact text, and
 * checks a document against a schema of member names, order and kinds. Parsing is recursive
 * descent with one shared cursor; the first failure is stored with its byte offset and unwinds
 * through bool returns. Numbers keep their source spelling, so encoding reproduces them exactly
 * and integer conversion happens only on request. The schema check chains these parts: parse,
 * compare the shape, then re-encode and demand identical bytes, which also rejects whitespace and
 * alternative escapes.
 */
#include "instance/json.hpp"

#include <algorithm>

#include <charconv>
#include <limits>

namespace instance::json {

namespace {

// Good for a single run, since the cursor is never reset. The text is viewed, not copied, so it
// must outlive the parser. On success each parsing method leaves the cursor just past what it
// read; on failure error_ is set and the cursor stays where reading stopped.
class Parser {
 public:
  Parser(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

  std::expected<Value, ParseError> run() {
    Value v;
    if (!value(v, 0)) return std::unexpected(error_);
    ws();
    if (i_ != s_.size()) return fail("trailing characters");
    return v;
  }

 private:
  std::unexpected<ParseError> fail(std::string what) {
    error_ = ParseError{i_, std::move(what)};
    return std::unexpected(error_);
  }
  // Records the cursor as it stands now, so the reported offset depends on how far the caller
  // advanced before failing.
  bool failed(std::string what) {
    error_ = ParseError{i_, std::move(what)};
    return false;
  }

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool literal(std::string_view word) {
    // substr clamps at the end of the text, so a cut-off "tru" compares unequal instead of reading
    // past the end. What follows the word is left to the caller: "nullx" fails there.
    if (s_.substr(i_, word.size()) != word) return failed("invalid literal");
    i_ += word.size();
    return true;
  }

  bool value(Value& out, int depth) {
    ws();
    if (i_ >= s_.size()) return failed("unexpected end");
    const char c = s_[i_];
    switch (c) {
      case 'n':
        out.type = Value::Type::Null;
        return literal("null");
      case 't':
        out.type = Value::Type::Bool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.type = Value::Type::Bool;
        // boolean isn't written here, so the result rests on the default of a fresh Value; every
        // caller passes a newly made one.
        return literal("false");
      case '"':
        out.type = Value::Type::String;
        return string(out.text);
      case '[':
      case '{':
        // depth counts the containers already open, and this bounds the recursion. With a limit of
        // 2, [[1]] parses because its second bracket sees depth 1, while a third bracket would see
        // 2 and fail. Scalars are exempt.
        if (depth >= max_depth_) return failed("nested too deeply");
        return c == '[' ? array(out, depth + 1) : object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          out.type = Value::Type::Number;
          return number(out.text);
        }
        return failed("unexpected character");
    }
  }

  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  // Checks the grammar only and stores the spelling, so no number is too large here. The caller
  // guarantees a first byte of '-' or a digit.
  bool number(std::string& out) {
    const std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      // A leading zero ends the integer part. For "012" the number is "0" and the caller then
      // stumbles over the 1.
      ++i_;
    } else if (!digits()) {
      return failed("invalid number");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return failed("invalid number");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return failed("invalid number");
    }
    out.assign(s_.substr(start, i_ - start));
    return true;
  }

  // Appends one code point as one to four bytes. 0x20AC takes the three-byte branch and gives E2
  // 82 AC. Surrogates and values above 0x10FFFF aren't checked here; the escape handling in
  // string() keeps them out.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool hex4(std::uint32_t& out) {
    // The subtraction can't wrap because the cursor never passes the end of the text.
    if (s_.size() - i_ < 4) return failed("invalid escape");
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      // Each digit shifts the earlier ones up by four bits, so "20ac" builds 0x2, 0x20, 0x20A,
      // 0x20AC.
      out <<= 4;
      if (h >= '0' && h <= '9') {
        out |= static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        out |= static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        out |= static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        return failed("invalid escape");
      }
    }
    return true;
  }

  // One UTF-8 sequence, checked (no overlong forms, no surrogates).
  bool utf8(std::string& out) {
    const auto b0 = static_cast<unsigned char>(s_[i_]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // C0 and C1 could only start overlong forms, bytes 80 to BF are continuations, and F5 upwards
    // would exceed 0x10FFFF, so none of them may lead a sequence.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 1;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 2;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 3;
      cp = b0 & 0x07;
    } else {
      return failed("invalid UTF-8");
    }
    // The sequence needs n + 1 bytes counting the lead; this must hold before the loop indexes
    // them.
    if (s_.size() - i_ <= n) return failed("invalid UTF-8");
    for (std::size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s_[i_ + k]);
      if ((b & 0xC0) != 0x80) return failed("invalid UTF-8");
      cp = (cp << 6) | (b & 0x3F);
    }
    // Some bad sequences show only once decoded: E0 80 80 gives 0 (overlong), ED A0 80 gives
    // 0xD800 (surrogate), and F4 90 80 80 gives 0x110000 (too large).
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return failed("invalid UTF-8");
    }
    out.append(s_.substr(i_, n + 1));
    i_ += n + 1;
    return true;
  }

  // Reads both string values and member names, appending the decoded bytes to out, which callers
  // pass empty. An escaped zero becomes a real NUL byte inside the string.
  bool string(std::string& out) {
    ++i_;  // the opening quote
    for (;;) {
      if (i_ >= s_.size()) return failed("unterminated string");
      // Unsigned, because with a signed char the bytes from 0x80 up would be negative and be taken
      // for control characters below.
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return failed("control character in string");
      if (c >= 0x80) {
        if (!utf8(out)) return false;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return failed("invalid escape");
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low half may only follow a high half, which the next branch consumes together with
          // it.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return failed("lone surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (s_.substr(i_, 2) != "\\u") return failed("lone surrogate");
            i_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return failed("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return failed("invalid escape");
      }
    }
  }

  bool array(Value& out, int depth) {
    out.type = Value::Type::Array;
    ++i_;
    ws();
    // The empty array is settled before the loop, so after a comma a value is mandatory and "[1,]"
    // fails at the bracket.
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      Value item;
      if (!value(item, depth)) return false;
      out.items.push_back(std::move(item));
      ws();
      if (i_ >= s_.size()) return failed("unexpected end");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      return failed("expected , or ]");
    }
  }

  bool object(Value& out, int depth) {
    out.type = Value::Type::Object;
    ++i_;
    ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      ws();
      // Also reached after a comma, so a trailing comma before the closing brace fails here.
      if (i_ >= s_.size() || s_[i_] != '"') return failed("expected a member name");
      std::string key;
      if (!string(key)) return false;
      ws();
      if (i_ >= s_.size() || s_[i_] != ':') return failed("expected :");
      ++i_;
      Value v;
      if (!value(v, depth)) return false;
      // Members keep their source order and repeated names are all kept; check_shape depends on
      // both.
      out.members.emplace_back(std::move(key), std::move(v));
      ws();
      if (i_ >= s_.size()) return failed("unexpected end");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      return failed("expected , or }");
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int max_depth_;
  ParseError error_;
};

// Judges by spelling, not value: "1.0" and "1e3" don't count as integers even though they are
// whole.
bool integer_text(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

}  // namespace

// Linear search where the first of several equal names wins. The pointer refers into this Value
// and is only good while members stays unchanged.
const Value* Value::find(std::string_view key) const noexcept {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (type != Type::Number || !integer_text(text)) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Out-of-range text such as 9223372036854775808 sets ec; the end test demands that the whole
  // text was used.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Value::as_u64() const {
  // The sign is refused outright, so "-0" yields nothing here while as_i64 gives 0.
  if (type != Type::Number || !integer_text(text) || text.starts_with('-')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> Value::as_u32() const {
  const auto v = as_u64();
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::expected<Value, ParseError> parse(std::string_view text, int max_depth) {
  return Parser(text, max_depth).run();
}

// Gives each character exactly one spelling, which the byte comparison in check relies on. The
// slash and bytes from 0x80 up pass through unescaped, and UTF-8 validity isn't checked.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string encode(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return v.boolean ? "true" : "false";
    // Written verbatim, so a Value built by hand must already hold valid number text.
    case Value::Type::Number: return v.text;
    case Value::Type::String: return quote(v.text);
    case Value::Type::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        out += encode(v.items[i]);
      }
      return out + "]";
    }
    case Value::Type::Object: {
      std::string out = "{";
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        out += quote(v.members[i].first);
        out += ':';
        out += encode(v.members[i].second);
      }
      return out + "}";
    }
  }
  // Reached only if type holds none of the values handled above.
  return {};
}

void Object::key(std::string_view k) {
  // More than one character means a member is already present and needs a comma before the next.
  // Repeated names aren't detected.
  if (text_.size() > 1) text_ += ',';
  text_ += quote(k);
  text_ += ':';
}

Object& Object::str(std::string_view k, std::string_view value) {
  key(k);
  text_ += quote(value);
  return *this;
}

Object& Object::opt_str(std::string_view k, const std::optional<std::string>& value) {
  // An absent value is written as null; the member isn't left out.
  return value ? str(k, *value) : null(k);
}

Object& Object::num(std::string_view k, std::int64_t value) {
  key(k);
  text_ += std::to_string(value);
  return *this;
}

Object& Object::unum(std::string_view k, std::uint64_t value) {
  key(k);
  text_ += std::to_string(value);
  return *this;
}

Object& Object::boolean(std::string_view k, bool value) {
  key(k);
  text_ += value ? "true" : "false";
  return *this;
}

Object& Object::raw(std::string_view k, std::string_view json) {
  key(k);
  // Inserted unquoted and unchecked, so the caller must supply exactly one complete JSON value.
  text_ += json;
  return *this;
}

Object& Object::null(std::string_view k) {
  key(k);
  text_ += "null";
  return *this;
}

namespace {

// The phrases complete the "is not ..." message in check_shape.
std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::String: return "a string";
    case Kind::Bool: return "a boolean";
    case Kind::U32: return "an unsigned 32-bit integer";
    case Kind::I64: return "a signed 64-bit integer";
    case Kind::Object: return "an object";
    case Kind::Strings: return "an array of strings";
  }
  return "?";
}

bool kind_ok(Kind k, const Value& v) {
  switch (k) {
    case Kind::String: return v.is(Value::Type::String);
    case Kind::Bool: return v.is(Value::Type::Bool);
    // Going through the conversions makes range and spelling part of the kind: 4294967296 and 7.0
    // both fail as U32.
    case Kind::U32: return v.as_u32().has_value();
    case Kind::I64: return v.as_i64().has_value();
    case Kind::Object: return v.is(Value::Type::Object);
    case Kind::Strings:
      // An empty array passes, since all_of holds for no elements.
      return v.is(Value::Type::Array) &&
             std::all_of(v.items.begin(), v.items.end(), [](const Value& i) { return i.is(Value::Type::String); });
  }
  return false;
}

// Structure first, so that the failure names the member at fault.
std::expected<void, std::string> check_shape(const Schema& schema, const Value& v, const std::string& where) {
  // where is the path so far, empty at the top and then such as "outer.key: ", so nested failures
  // tell their location.
  if (!v.is(Value::Type::Object)) return std::unexpected(where + std::string(schema.name) + " is not an object");
  std::size_t next = 0;  // schema position the next member may take
  for (std::size_t m = 0; m < v.members.size(); ++m) {
    const auto& [key, value] = v.members[m];
    std::size_t at = schema.fields.size();
    for (std::size_t f = 0; f < schema.fields.size(); ++f) {
      if (schema.fields[f].name == key) at = f;
    }
    if (at == schema.fields.size()) {
      return std::unexpected(where + std::string(schema.name) + " has an unexpected member `" + key + "`");
    }
    // Must come before the order test: a repeated member also lies behind next and would otherwise
    // be reported as out of order.
    for (std::size_t k = 0; k < m; ++k) {
      if (v.members[k].first == key) {
        return std::unexpected(where + std::string(schema.name) + " has the member `" + key + "` twice");
      }
    }
    if (at < next) {
      return std::unexpected(where + std::string(schema.name) + " has the member `" + key + "` out of order");
    }
    // Fields jumped over may be missing only if their presence isn't Always. With fields a, b, c
    // and members a, c, b, a mandatory b is found later, so c is called out of order; if b
    // appeared nowhere, it would be reported as lacking.
    for (std::size_t f = next; f < at; ++f) {
      if (schema.fields[f].presence != Presence::Always) continue;
      for (std::size_t later = m + 1; later < v.members.size(); ++later) {
        if (v.members[later].first == schema.fields[f].name) {
          return std::unexpected(where + std::string(schema.name) + " has the member `" + key + "` out of order");
        }
      }
      return std::unexpected(where + std::string(schema.name) + " lacks the member `" +
                             std::string(schema.fields[f].name) + "`");
    }
    const Field& field = schema.fields[at];
    if (!(field.nullable && value.is(Value::Type::Null)) && !kind_ok(field.kind, value)) {
      return std::unexpected(where + std::string(schema.name) + " member `" + key + "` is not " +
                             std::string(kind_name(field.kind)));
    }
    // Without a nested schema any object is accepted. A null that got this far was allowed by
    // nullable and has nothing to descend into.
    if (field.kind == Kind::Object && field.nested && !value.is(Value::Type::Null)) {
      if (auto ok = check_shape(*field.nested, value, where + std::string(schema.name) + "." + key + ": "); !ok) {
        return ok;
      }
    }
    next = at + 1;
  }
  // Fields after the last member seen haven't been examined by the loop.
  for (std::size_t f = next; f < schema.fields.size(); ++f) {
    if (schema.fields[f].presence == Presence::Always) {
      return std::unexpected(where + std::string(schema.name) + " lacks the member `" +
                             std::string(schema.fields[f].name) + "`");
    }
  }
  return {};
}

}  // namespace

std::expected<Value, std::string> check(const Schema& schema, std::string_view body) {
  auto v = parse(body);
  if (!v) return std::unexpected("malformed JSON at byte " + std::to_string(v.error().offset) + ": " + v.error().what);
  if (auto ok = check_shape(schema, *v, ""); !ok) return std::unexpected(ok.error());
  // Whitespace and needless escapes vanish in re-encoding, so the texts then differ: {"a": 1}
  // departs from {"a":1} at byte 5. Number spelling survives and is never the cause.
  const std::string canonical = encode(*v);
  if (canonical != body) {
    // If one text is a prefix of the other, this ends at the shorter length.
    std::size_t at = 0;
    while (at < canonical.size() && at < body.size() && canonical[at] == body[at]) ++at;
    return std::unexpected(std::string(schema.name) + " is not in compact form: it differs at byte " +
                           std::to_string(at));
  }
  // Moves the tree out of the local result instead of copying it.
  return std::move(*v);
}

}  // namespace instance::json
