/*
 * Turns raw argument bytes into checked structures, or into an error for the first failure met.
 * parse_command_line walks the arguments once from left to right and hands a rectangle's text to
 * parse_rect, which cuts it at the commas and has rect_part read each number. parse_updater_args
 * reads strict name and value pairs instead. Flags are compared as raw bytes, while links, ignored
 * words and quoted input go through lossy first, so that they are valid UTF-8.
 */
#include "app/cli.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "proto/text.hpp"

namespace app::cli {
namespace {

// Must stay in lower case: is_link_candidate folds the argument's letters but not these.
constexpr std::string_view kLinkScheme = "brindle:";

// Arguments are bytes; where a text is needed, a byte that starts no valid
// sequence reads as U+FFFD.
std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // next_scalar moves pos on, so the loop has no step of its own. A bad byte grows from one byte
  // to the three of U+FFFD, so the result can outgrow the reserve.
  for (std::size_t pos = 0; pos < s.size();) proto::text::append_utf8(out, proto::text::next_scalar(s, pos));
  return out;
}

bool is_link_candidate(std::string_view arg) {
  if (arg.size() < kLinkScheme.size()) return false;
  for (std::size_t i = 0; i < kLinkScheme.size(); ++i) {
    char c = arg[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLinkScheme[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one number of the rectangle, blanks around it allowed. The digits are checked by hand
// first, since from_chars alone would stop quietly at the x of "12x"; it then gets the part with
// its minus and refuses what leaves int32, such as 99999999999.
std::optional<std::int32_t> rect_part(std::string_view part) {
  part = proto::text::trim(part);
  if (part.empty() || part.front() == '+') return std::nullopt;
  std::string_view digits = part.front() == '-' ? part.substr(1) : part;
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (!is_digit(c)) return std::nullopt;
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return v;
}

std::expected<WindowRect, ArgError> parse_rect(std::string_view value) {
  const auto bad = [&] { return std::unexpected(ArgError{ArgError::Kind::BadRect, lossy(value)}); };
  std::int32_t nums[4];
  std::size_t count = 0, start = 0;
  while (true) {
    std::size_t comma = value.find(',', start);
    std::string_view part = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Checked before the write, so a fifth part never lands past nums[3]. "1,2,3,4," fails here
    // too: after the last comma an empty fifth part is still looked at.
    if (count == 4) return bad();
    auto n = rect_part(part);
    if (!n) return bad();
    nums[count++] = *n;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (count != 4) return bad();
  WindowRect r{nums[0], nums[1], nums[2], nums[3]};
  if (r.w < 1 || r.w > kMaxRectSide || r.h < 1 || r.h > kMaxRectSide) return bad();
  constexpr auto kMax = std::int64_t{std::numeric_limits<std::int32_t>::max()};
  // The right and bottom edges must fit int32, so they are added in 64 bits: x 2147483646 with w 1
  // gives 2147483647 and passes, one more is refused.
  if (std::int64_t{r.x} + r.w > kMax || std::int64_t{r.y} + r.h > kMax) return bad();
  return r;
}

}  // namespace

std::string to_string(const ArgError& e) {
  switch (e.kind) {
    case ArgError::Kind::Unknown: return fmt::format("unknown argument: {}", e.text);
    case ArgError::Kind::GivenTwice: return fmt::format("{} given twice", e.text);
    case ArgError::Kind::MissingRectValue: return "--window-rect needs a value <x>,<y>,<w>,<h>";
    case ArgError::Kind::BadRect:
      return fmt::format("bad --window-rect value {}: expected <x>,<y>,<w>,<h> with 1 <= w,h <= 32768",
                         proto::text::quote_text(e.text));
    case ArgError::Kind::TestHooksNeedRect:
      return "test-hooks builds need --window-rect <x>,<y>,<w>,<h> (a test window never opens at the default "
             "position, the primary monitor)";
  }
  return {};
}

std::expected<CommandLine, ArgError> parse_command_line(std::span<const std::string> args) {
  CommandLine cl;
  // A link as the first argument is how the desktop hands us a link: nothing
  // after it is read as a flag.
  if (!args.empty() && is_link_candidate(args.front())) {
    std::vector<std::string> texts;
    for (const auto& a : args) texts.push_back(lossy(a));
    // A lone link of fitting length is taken; otherwise the whole list, link included, goes to
    // ignored. This branch cannot fail, even with an unknown flag after the link.
    if (texts.size() == 1 && proto::text::scalar_count(texts.front()) <= kMaxLinkChars)
      cl.link = std::move(texts.front());
    else
      cl.ignored = std::move(texts);
    return cl;
  }
  constexpr std::string_view kRect = "--window-rect";
  constexpr std::string_view kRectEq = "--window-rect=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == kRect || (a.size() > kRect.size() && a.starts_with(kRectEq))) {
      // Looked at before the value is fetched, so a second flag at the very end reports GivenTwice
      // rather than MissingRectValue.
      if (cl.window_rect) return std::unexpected(ArgError{ArgError::Kind::GivenTwice, std::string(kRect)});
      std::string_view value;
      if (a == kRect) {
        if (i + 1 >= args.size()) return std::unexpected(ArgError{ArgError::Kind::MissingRectValue, {}});
        // Takes the next argument whatever it is: in "--window-rect --version" the second word is
        // the value and ends as BadRect.
        value = args[++i];
      } else {
        value = a.substr(kRectEq.size());
      }
      auto r = parse_rect(value);
      if (!r) return std::unexpected(r.error());
      cl.window_rect = *r;
    } else if (a == "--version") {
      cl.version = true;
    } else if (a == "--check-webview2") {
      if (cl.check_webview2) return std::unexpected(ArgError{ArgError::Kind::GivenTwice, std::string(a)});
      cl.check_webview2 = true;
    } else if (a == "--forget-profile") {
      if (cl.forget_profile) return std::unexpected(ArgError{ArgError::Kind::GivenTwice, std::string(a)});
      cl.forget_profile = true;
    } else if (!a.empty() && a.front() == '-') {
      return std::unexpected(ArgError{ArgError::Kind::Unknown, lossy(a)});
    } else {
      std::string text = lossy(a);
      // Only the first fitting link is kept. One that is too long goes to ignored and leaves the
      // place free for a later one.
      if (!cl.link && is_link_candidate(a) && proto::text::scalar_count(text) <= kMaxLinkChars)
        cl.link = std::move(text);
      else
        cl.ignored.push_back(std::move(text));
    }
  }
  return cl;
}

std::vector<std::string> restart_args(const std::optional<WindowRect>& rect) {
  if (!rect) return {};
  return {"--window-rect", fmt::format("{},{},{},{}", rect->x, rect->y, rect->w, rect->h)};
}

std::expected<UpdaterArgs, std::string> parse_updater_args(std::span<const std::string> args) {
  std::optional<std::filesystem::path> portable, updates;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> old_version;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    std::string name = lossy(args[i]);
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", name));
    const std::string& value = args[i + 1];
    if (args[i] == "--portable-dir") {
      // Built from the raw bytes, not from lossy text, which would name another directory when the
      // bytes are not valid UTF-8.
      portable = std::filesystem::path(value);
    } else if (args[i] == "--updates-dir") {
      updates = std::filesystem::path(value);
    } else if (args[i] == "--old-version") {
      old_version = lossy(value);
    } else if (args[i] == "--wait-pid") {
      std::string text = lossy(value);
      std::string_view digits = text;
      // from_chars takes no plus sign, so one is dropped here: "+42" reads as 42, while "++1"
      // fails the digit check.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint32_t n = 0;
      bool ok = !digits.empty();
      for (char c : digits) ok = ok && is_digit(c);
      if (ok) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        ok = ec == std::errc() && end == digits.data() + digits.size();
      }
      if (!ok) return std::unexpected(std::string("--wait-pid: not a number"));
      pid = n;
    } else {
      return std::unexpected(fmt::format("unknown argument {}", proto::text::quote_text(name)));
    }
  }
  // From here on, the order of the checks decides which gap is reported when several arguments are
  // missing.
  if (!portable) return std::unexpected(std::string("--portable-dir missing"));
  if (!updates) return std::unexpected(std::string("--updates-dir missing"));
  if (!portable->is_absolute() || !updates->is_absolute())
    return std::unexpected(std::string("--portable-dir and --updates-dir must be absolute"));
  if (!pid) return std::unexpected(std::string("--wait-pid missing"));
  if (!old_version) return std::unexpected(std::string("--old-version missing"));
  return UpdaterArgs{std::move(*portable), std::move(*updates), *pid, std::move(*old_version)};
}

}  // namespace app::cli
