/*
 * Runs one test command, given as a JSON array of strings, and answers one JSON object with either
 * "ok" or "error". run_control parses the line, finds the first word in the table from commands(),
 * checks the number of arguments and calls the handler. A handler acts on the TestInstance it is
 * passed and returns its result as JSON text, or throws to refuse. The table is constant, so the
 * effects of a command live in the instance and not here.
 */
#include "instance/control.hpp"

#include <sodium.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

#include "instance/instance.hpp"
#include "instance/json.hpp"

namespace instance {

namespace {

using Args = std::vector<std::string>;

// Takes plain decimal digits only, and the whole string must be used up: "", "-1", "12x" and
// 4294967296 (one past the 32-bit range) throw. `what` names the argument in the message that
// run_control answers.
std::uint32_t number(const std::string& s, std::string_view what) {
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) throw std::invalid_argument(std::string(what) + ": not a number");
  return n;
}

// Handler results are inserted into the answer unescaped, so strings have to pass through here to
// become quoted JSON, while count gives a bare JSON number.
std::string text(std::string_view s) { return json::quote(s); }
std::string count(std::size_t n) { return std::to_string(n); }
const std::string kNull = "null";

// Lowercase hex, high half of the byte first: 0xaf gives "af", and a digest 64 characters.
std::string sha256_text(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : d) out.append({kHex[c >> 4], kHex[c & 15]});
  return out;
}

// `args` is the exact number of words after the command name, checked before `run` is called, so a
// handler may index up to it freely. `run` must return valid JSON text.
struct Command {
  std::size_t args;
  std::function<std::string(TestInstance&, const Args&)> run;
};

// Built on the first call and shared by later ones. The handlers capture nothing; what they need
// comes in as the instance and the words.
const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"open_session",
       {2,
        [](TestInstance& i, const Args& a) {
          auto t = i.accounts().open_session(a[0], number(a[1], "device_id"));
          if (!t) throw std::invalid_argument("no such account or device");
          return text(*t);
        }}},
      {"user_id", {2, [](TestInstance& i, const Args& a) { return text(i.guilds().user_id(a[0], a[1])); }}},
      {"create_guild", {2, [](TestInstance& i, const Args& a) { return text(i.guilds().create_guild(a[0], a[1])); }}},
      {"create_channel",
       {3, [](TestInstance& i, const Args& a) { return text(i.guilds().create_channel(a[0], a[1], a[2])); }}},
      {"create_voice_channel",
       {3, [](TestInstance& i, const Args& a) { return text(i.guilds().create_channel(a[0], a[1], a[2], "voice")); }}},
      {"update_channel",
       {4,
        [](TestInstance& i, const Args& a) {
          i.guilds().update_channel(a[0], a[1], a[2], a[3]);
          return kNull;
        }}},
      {"add_member",
       {3,
        [](TestInstance& i, const Args& a) {
          i.guilds().add_member(a[0], a[1], a[2]);
          return kNull;
        }}},
      {"remove_member",
       {3,
        [](TestInstance& i, const Args& a) {
          i.guilds().remove_member(a[0], a[1], a[2]);
          return kNull;
        }}},
      {"update_member",
       {4,
        [](TestInstance& i, const Args& a) {
          i.guilds().update_member(a[0], a[1], a[2], a[3]);
          return kNull;
        }}},
      {"post_message",
       {5, [](TestInstance& i, const Args& a) { return text(i.guilds().post_message(a[0], a[1], a[2], a[3], a[4])); }}},
      {"set_voice",
       {5,
        [](TestInstance& i, const Args& a) {
          // The state is put together completely before set_voice is called, so an unknown flag
          // throws with nothing changed. An empty channel word leaves channel_id at its default.
          GVoice v;
          v.guild_id = a[1];
          if (!a[2].empty()) v.channel_id = a[2];
          v.user_id = a[3];
          // The flags: any of mute, deaf and server_mute, joined by commas.
          for (std::string_view rest = a[4]; !rest.empty();) {
            const auto comma = rest.find(',');
            const std::string_view flag = rest.substr(0, comma);
            if (flag == "mute") v.self_mute = true;
            else if (flag == "deaf") v.self_deaf = true;
            else if (flag == "server_mute") v.server_mute = true;
            else throw std::invalid_argument("set_voice: a flag is mute, deaf or server_mute");
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
          }
          i.guilds().set_voice(a[0], v);
          return kNull;
        }}},
      // The secret stays out of every answer.
      {"media_room",
       {2,
        [](TestInstance& i, const Args& a) {
          // "none" unlinks the room; the second word must still be there for the argument count,
          // but is not looked at.
          if (a[0] == "none") {
            i.guilds().media().link_room(std::nullopt);
            return kNull;
          }
          auto at = parse_room_address(a[0]);
          if (!at) throw std::invalid_argument(at.error());
          if (a[1].empty()) throw std::invalid_argument("media_room: the secret is empty");
          i.guilds().media().link_room(MediaRoomLink{*at, a[1]});
          return kNull;
        }}},
      {"dispatch_raw", {3, [](TestInstance& i, const Args& a) { return count(i.guilds().dispatch_raw(a[0], a[1], a[2])); }}},
      {"close_gateways",
       {2,
        [](TestInstance& i, const Args& a) {
          const auto code = number(a[1], "code");
          // Checked before the cast, since a value above 65535 would wrap to another code in 16
          // bits.
          if (code > 4999) throw std::invalid_argument("code: not a close code");
          return count(i.guilds().close_gateways(a[0], static_cast<std::uint16_t>(code)));
        }}},
      {"ready_count", {1, [](TestInstance& i, const Args& a) { return count(i.guilds().ready_count(a[0])); }}},
      {"guilds_json", {2, [](TestInstance& i, const Args& a) { return i.guilds().guilds_json(a[0], a[1]); }}},
      {"set_upload_limit",
       {2,
        [](TestInstance& i, const Args& a) {
          // Starts from the type's defaults, not from the limits in force, so only the upload size
          // is chosen by the caller.
          CommunityLimits l;
          l.max_upload_mb = number(a[1], "mb");
          i.guilds().set_limits(a[0], l);
          return kNull;
        }}},
      {"read_uploads_at",
       {1,
        [](TestInstance& i, const Args& a) {
          // Parsed before the faults are cleared, so a malformed rate changes nothing. A rate of 0
          // only clears, and that covers the other traffic faults as well.
          const auto rate = number(a[0], "bytes_per_second");
          i.traffic().clear_faults();
          if (rate > 0) {
            Fault f;
            f.path = "/guild/v1/attachments";
            f.body_rate = rate;
            i.traffic().add_fault(f);
          }
          return kNull;
        }}},
      {"received",
       {1,
        [](TestInstance& i, const Args& a) {
          std::string out = "[";
          // An `out` longer than the opening bracket already holds an element and needs a comma
          // first; no frames give "[]".
          for (const auto& f : i.guilds().received(a[0])) out += (out.size() > 1 ? "," : "") + text(f);
          return out + "]";
        }}},
      {"traffic_count", {1, [](TestInstance& i, const Args& a) { return count(i.traffic().count(a[0])); }}},
      // voice.join answered: normally ("none"), with an error frame ("error" CODE DETAIL), with
      // other ids ("other" GUILD CHANNEL; an empty one stays right), late ("late" MS) or never ("never").
      {"voice_join_fault",
       {4,
        [](TestInstance& i, const Args& a) {
          // Works on a copy of the current faults, so those unrelated to voice.join survive. The
          // join members are reset first, which makes each call replace the previous kind instead
          // of adding to it.
          GatewayFaults f = i.guilds().faults(a[0]);
          f.voice_join_error.reset();
          f.voice_join_error_detail.reset();
          f.voice_joined_guild.reset();
          f.voice_joined_channel.reset();
          f.voice_join_delay.reset();
          f.voice_join_never = false;
          // Arguments cannot be left out, so an empty word stands for "not set".
          auto some = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
          if (a[1] == "error") {
            f.voice_join_error = a[2];
            f.voice_join_error_detail = some(a[3]);
          } else if (a[1] == "other") {
            f.voice_joined_guild = some(a[2]);
            f.voice_joined_channel = some(a[3]);
          } else if (a[1] == "late") {
            f.voice_join_delay = std::chrono::milliseconds(number(a[2], "ms"));
          } else if (a[1] == "never") {
            f.voice_join_never = true;
          } else if (a[1] != "none") {
            // Thrown before set_faults, so an unknown kind leaves the earlier faults in force.
            throw std::invalid_argument("kind: none, error, other, late or never");
          }
          i.guilds().set_faults(a[0], std::move(f));
          return kNull;
        }}},
      {"lk_valid", {2, [](TestInstance& i, const Args& a) { return std::string(i.guilds().media().valid(a[0], a[1]) ? "true" : "false"); }}},
      {"lk_open", {1, [](TestInstance& i, const Args& a) { return count(i.guilds().media().open_count(a[0])); }}},
      {"lk_send",
       {2, [](TestInstance& i, const Args& a) { return count(i.guilds().media().send_all(a[0], number(a[1], "size"))); }}},
      {"lk_close",
       {2,
        [](TestInstance& i, const Args& a) {
          const auto code = number(a[1], "code");
          // Unlike close_gateways, this has a lower bound too: codes below 1000 are refused.
          if (code < 1000 || code > 4999) throw std::invalid_argument("code: not a close code");
          return count(i.guilds().media().close_all(a[0], static_cast<std::uint16_t>(code)));
        }}},
      {"lk_stall", {1, [](TestInstance& i, const Args& a) { return count(i.guilds().media().stall_all(a[0])); }}},
      {"lk_received",
       {1,
        [](TestInstance& i, const Args& a) {
          std::string out = "[";
          for (const auto& m : i.guilds().media().received(a[0])) out += (out.size() > 1 ? "," : "") + text(m);
          return out + "]";
        }}},
      // The media websockets' handshakes: refused with STATUS, held open unanswered
      // ("stall"), or served again ("clear"); the other traffic faults go too.
      {"lk_handshake",
       {1,
        [](TestInstance& i, const Args& a) {
          // Clearing comes first, so "clear" is done at this point and a new fault does not pile
          // up on an old one. A word that is not a number is refused further down, with the
          // earlier faults already gone.
          i.traffic().clear_faults();
          if (a[0] == "clear") return kNull;
          // Both handshake paths get the same fault, so the result does not depend on which one
          // the client tries.
          for (const char* path : {"/lk/rtc", "/lk/rtc/v1"}) {
            if (a[0] == "stall") {
              Fault f;
              f.path = path;
              f.stall = true;
              i.traffic().add_fault(f);
            } else {
              i.traffic().add_fault(Fault::error(path, number(a[0], "status"), "forbidden", "refused by the test"));
            }
          }
          return kNull;
        }}},
      {"put_generated_attachment",
       {3,
        [](TestInstance& i, const Args& a) {
          return text(i.guilds().put_generated_attachment(a[0], number(a[1], "size"), number(a[2], "seed")));
        }}},
      // The update feed: a release of the package file, a raw latest.json,
      // the served one padded to a length, nothing published, the package
      // served changed.
      {"update_publish",
       {4,
        [](TestInstance& i, const Args& a) {
          std::ifstream in(a[1], std::ios::binary);
          std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          // Reading through buffer iterators leaves the stream's flags alone, so this catches a
          // file that did not open; an empty file passes.
          if (!in.good() && !in.eof()) throw std::invalid_argument("the file does not read");
          i.updates().publish(a[0], std::move(bytes), a[2], a[3]);
          // Read after publishing, so the answer is the envelope now being served, as one quoted
          // JSON string.
          return text(*i.updates().served_envelope());
        }}},
      {"update_publish_raw",
       {1,
        [](TestInstance& i, const Args& a) {
          i.updates().publish_raw(a[0]);
          return kNull;
        }}},
      {"update_pad",
       {1,
        [](TestInstance& i, const Args& a) {
          i.updates().pad_to(number(a[0], "size"));
          return kNull;
        }}},
      {"update_unpublish",
       {0,
        [](TestInstance& i, const Args&) {
          i.updates().unpublish();
          return kNull;
        }}},
      {"update_tamper",
       {0,
        [](TestInstance& i, const Args&) {
          i.updates().tamper_package();
          return kNull;
        }}},
      // On PATH: "500" answers that status, "delay:MS" waits before the
      // answer, "clear" drops every traffic fault.
      {"update_fault",
       {2,
        [](TestInstance& i, const Args& a) {
          // "clear" ignores the path. The other forms add a fault without clearing, so faults on
          // several paths can be set up one after another.
          if (a[1] == "clear") {
            i.traffic().clear_faults();
          } else if (a[1].starts_with("delay:")) {
            Fault f;
            f.path = a[0];
            // The six characters of "delay:" are cut off, so "delay:250" waits 250 milliseconds.
            f.delay = std::chrono::milliseconds(number(a[1].substr(6), "ms"));
            i.traffic().add_fault(f);
          } else {
            i.traffic().add_fault(Fault::error(a[0], number(a[1], "status"), "internal", "refused by the test"));
          }
          return kNull;
        }}},
      {"renew_leaf",
       {0,
        [](TestInstance& i, const Args&) {
          // The refusal text is turned into an exception so that run_control answers it as an
          // error. The pin is read after the renewal, which gives the caller the one to expect
          // from then on.
          if (auto r = i.renew_leaf(); !r) throw std::invalid_argument(r.error());
          return text(i.pin());
        }}},
      {"put_attachment_file",
       {2,
        [](TestInstance& i, const Args& a) {
          std::ifstream in(a[1], std::ios::binary);
          std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          if (!in.good() && !in.eof()) throw std::invalid_argument("the file does not read");
          // The digest must be taken before the bytes are moved away on the next line. It serves
          // as the attachment's name and is also the answer.
          const std::string sha = sha256_text(bytes);
          i.guilds().put_attachment(a[0], sha, std::move(bytes));
          return text(sha);
        }}},
  };
  return table;
}

// Builds the failure form of an answer, with `what` as the value of "error".
std::string error(std::string_view what) { return json::Object().str("error", what).done(); }

}  // namespace

// For example, ["close_gateways","home","4000"] finds its handler and passes "home" and "4000",
// matching the two arguments it declares. A malformed line, an unknown command or a wrong count is
// answered as an error before any handler runs.
std::string run_control(TestInstance& inst, std::string_view line) {
  auto v = json::parse(line);
  // Refusing an empty array here is what makes words.front() valid below.
  if (!v || !v->is(json::Value::Type::Array) || v->items.empty()) return error("not a JSON array");
  Args words;
  for (const auto& item : v->items) {
    // Numbers have to be sent as strings too; the handlers convert them with number().
    if (!item.is(json::Value::Type::String)) return error("every word is a string");
    words.push_back(item.text);
  }
  const auto c = commands().find(words.front());
  if (c == commands().end()) return error("unknown command: " + words.front());
  // Commands that work without a guild host side. The rest are refused before their handler can
  // reach for it, so a new command that needs no guild side has to be added here or carry the
  // "update_" prefix.
  const bool account_side = words.front() == "open_session" || words.front() == "traffic_count" ||
                            words.front() == "renew_leaf" || words.front().starts_with("update_");
  if (!account_side && !inst.serves_guilds()) return error("no guild host side configured");
  const Args args(words.begin() + 1, words.end());
  if (args.size() != c->second.args) {
    return error(words.front() + ": " + std::to_string(c->second.args) + " arguments expected");
  }
  try {
    // The result goes in raw because it is JSON already; quoting it again would turn numbers,
    // arrays and null into strings.
    return json::Object().raw("ok", c->second.run(inst, args)).done();
  } catch (const std::exception& e) {
    return error(e.what());
  }
}

}  // namespace instance
