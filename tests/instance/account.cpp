/*
 * Plays the account side of an instance in memory: registration and login over OPAQUE, sessions,
 * devices, profiles, identity tokens and the account stream. install() hooks a Router to
 * Impl::dispatch, which picks a handler; a handler checks headers and body, works on the shared
 * maps under one mutex and either returns a Response or throws a Refusal that dispatch turns into
 * the answer. A start request leaves a pending entry whose id the matching finish must name, and a
 * password change needs a finished re-authentication first. Sessions tie a token to an account and
 * device, and streams carry the same token, so ending a session also reaches its sockets.
 */
#include "instance/account.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "core/account/opaque/opaque.hpp"
#include "core/account/opaque/suite.hpp"
#include "instance/json.hpp"

namespace instance {

namespace op = core::account::opaque;
using json::Field;
using json::Kind;
using json::Presence;
using json::Schema;
using json::Value;

// --- small pieces ---------------------------------------------------------------

std::string b64url_encode(std::string_view bytes) {
  // The length macro counts a terminating NUL: 32 bytes need 43 digits, so the buffer starts at 44
  // and is cut to 43 below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the terminator
  return out;
}

// nullopt for anything but the exact unpadded URL-safe text of some bytes. Empty text decodes to
// an empty string, so callers that need bytes must check the length, as decode_fixed does.
std::optional<std::string> b64url_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t n = 0;
  // Because an end pointer is passed, libsodium stops at a foreign character without reporting an
  // error. Comparing end with the end of the text is what refuses trailing characters.
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &n, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  // The buffer was as long as the text, which is more than the decoded bytes need; n is the real
  // length.
  out.resize(n);
  // Only the canonical text of the bytes: no stray low bits in the last digit.
  if (b64url_encode(out) != text) return std::nullopt;
  return out;
}

namespace frames {
std::string ready() { return R"({"op":"ready"})"; }
std::string heartbeat_ack() { return R"({"op":"heartbeat_ack"})"; }
// The handle goes through json::Object, which builds the text from a value that varies; the frames
// without values are plain literals.
std::string profile_updated(std::string_view handle) {
  return json::Object().str("op", "profile_updated").str("handle", handle).done();
}
std::string revoked(std::string_view reason) { return json::Object().str("op", "revoked").str("reason", reason).done(); }
std::string client_too_old() { return R"({"op":"client_too_old"})"; }
}  // namespace frames

// Whole seconds since the epoch, the unit of a proof's ts, a token's exp and a device's
// created_at.
std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

// n counts random bytes, not characters: 32 bytes after "st_" give a 46-character token, 12 bytes
// after "acc_" a 20-character id. libsodium has to be initialised before, which the AccountState
// constructor sees to.
std::string random_text(std::string_view prefix, std::size_t n) {
  std::string raw(n, '\0');
  randombytes_buf(raw.data(), raw.size());
  return std::string(prefix) + b64url_encode(raw);
}

// A view, not a copy: the string must outlive the use of the result.
op::Bytes bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The length check comes first because libsodium reads crypto_sign_BYTES bytes from the pointer
// whatever the string holds.
bool verify_sig(const std::array<std::uint8_t, 32>& key, std::string_view sig, std::string_view message) {
  if (sig.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.data()) == 0;
}

// The user-name rule of handles: 2 to 32 of a-z 0-9 . _ -, a letter or
// digit at both ends, no "..".
bool valid_user(std::string_view u) {
  // Upper case is not folded but refused. "a.b" passes; "a." fails at its end, "a..b" at the
  // double dot and "a" at the length.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (u.size() < 2 || u.size() > 32) return false;
  for (char c : u) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return alnum(u.front()) && alnum(u.back()) && u.find("..") == std::string_view::npos;
}

// The suite text as a client uploads it: prefix, then -m -t -p with decimal
// numbers without leading zeros.
bool valid_suite(std::string_view s) {
  constexpr std::string_view prefix = "opaque-v1;ristretto255;tripledh-ristretto255-sha512;argon2id-v19";
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  // The tags are taken in this fixed order and each is cut off before the next is read, so
  // "-t3-m65536-p4" fails at its first tag.
  for (std::string_view tag : {"-m", "-t", "-p"}) {
    if (!s.starts_with(tag)) return false;
    s.remove_prefix(2);
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    // Refuses a missing number and a leading zero, and with that the value 0 itself.
    if (n == 0 || s[0] == '0') return false;
    std::uint32_t v = 0;
    // The digits are already known to be digits, so the error left to catch here is a value above
    // 4294967295.
    if (std::from_chars(s.data(), s.data() + n, v).ec != std::errc{}) return false;
    s.remove_prefix(n);
  }
  // Anything after the last number, such as a fourth parameter, makes the text invalid.
  return s.empty();
}

// Counts the bytes that do not have the continuation form 10xxxxxx. "é" is C3 A9 and counts as 1.
// The input is not validated as UTF-8 here.
std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Compares leading bytes only, without decoding the image. For WebP the four bytes at offset 4 are
// skipped, because RIFF stores a size there; the length test keeps substr(8, 4) within the string.
bool image_matches(std::string_view type, std::string_view b) {
  if (type == "image/png") return b.starts_with("\x89PNG\r\n\x1a\n");
  if (type == "image/jpeg") return b.starts_with("\xff\xd8\xff");
  if (type == "image/webp") return b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP";
  return false;
}

// These schemas decide what handlers may assume: a field not marked Omittable is read without a
// null test once body_of has passed. Making a field Omittable therefore means adding a test
// wherever it is read. Nested objects are reached by pointer, so the inner schemas are objects of
// static lifetime.
const Schema kNewDevice{"NewDevice",
                        {{"device_key"},
                         {"identity_key", Kind::String, Presence::Omittable},
                         {"registration_id", Kind::U32, Presence::Omittable},
                         {"sig"}}};
const Schema kResume{"DeviceResume", {{"device_id", Kind::U32}, {"sig"}}};
const Schema kProof{"DeviceProof", {{"ts", Kind::I64}, {"sig"}}};
const Schema kRegisterStart{"RegisterStartReq", {{"handle"}, {"reg_code"}, {"msg"}}};
const Schema kRegisterFinish{"RegisterFinishReq",
                             {{"reg_session"},
                              {"handle"},
                              {"reg_code"},
                              {"upload"},
                              {"device_name"},
                              {"new_device", Kind::Object, Presence::Omittable, &kNewDevice},
                              {"resume", Kind::Object, Presence::Omittable, &kResume},
                              {"suite", Kind::String, Presence::Omittable}}};
const Schema kLoginStart{"LoginStartReq",
                         {{"handle"}, {"ke1"}, {"device_proof", Kind::Object, Presence::Omittable, &kProof}}};
const Schema kLoginFinish{"LoginFinishReq",
                          {{"login_id"},
                           {"ke3"},
                           {"device_name"},
                           {"resume", Kind::Object, Presence::Omittable, &kResume},
                           {"new_device", Kind::Object, Presence::Omittable, &kNewDevice},
                           {"replace_device", Kind::Bool},
                           {"reauth", Kind::Bool}}};
const Schema kPasswordStart{"PasswordStartReq", {{"login_id"}, {"msg"}}};
const Schema kPasswordFinish{"PasswordFinishReq",
                             {{"login_id"},
                              {"upload"},
                              {"device_proof", Kind::Object, Presence::Always, &kProof},
                              {"suite", Kind::String, Presence::Omittable}}};
const Schema kProfileUpdate{"ProfileUpdateReq", {{"display_name"}, {"description_md"}}};
const Schema kDeviceDelete{"DeviceDeleteReq", {{"device_proof", Kind::Object, Presence::Always, &kProof}}};
const Schema kIdToken{"IdTokenReq", {{"aud"}, {"nonce"}}};
const Schema kClientInfo{"ClientInfo", {{"version"}, {"proto", Kind::U32}}};
const Schema kAuthFrame{"auth frame", {{"op"}, {"token"}, {"client", Kind::Object, Presence::Omittable, &kClientInfo}}};
const Schema kHeartbeatFrame{"heartbeat frame", {{"op"}}};

// Dereferences find() directly, so the key must be one that the object's schema requires.
const std::string& str(const Value& obj, std::string_view key) { return obj.find(key)->text; }

// A refusal travels as an exception inside a handler and becomes its answer.
struct Refusal {
  // Thrown by refuse and caught in dispatch alone. The stream coroutine and its precheck run
  // outside dispatch and so must not call anything that refuses.
  Response response;
};
[[noreturn]] void refuse(unsigned status, std::string_view code, std::optional<std::string> detail = std::nullopt) {
  throw Refusal{error_response(status, code, std::move(detail))};
}

// Returns the checked body by value; strings that handlers take from it by reference live as long
// as that local Value.
Value body_of(const Schema& schema, const Request& r) {
  auto v = json::check(schema, r.body);
  if (!v) refuse(400, "bad_request", v.error());
  return std::move(*v);
}

// Bad encoding and wrong length get the same answer, which names the field and the expected size.
std::string decode_fixed(const Value& obj, std::string_view key, std::size_t n) {
  auto raw = b64url_decode(str(obj, key));
  if (!raw || raw->size() != n) {
    refuse(400, "bad_request", "`" + std::string(key) + "` is not base64url of " + std::to_string(n) + " bytes");
  }
  return std::move(*raw);
}

// The caller must pass at most 32 bytes, since the copy is not bounded here; callers hand in the
// result of decode_fixed with n = 32.
std::array<std::uint8_t, 32> key_of(const std::string& raw) {
  std::array<std::uint8_t, 32> k{};
  std::copy(raw.begin(), raw.end(), k.begin());
  return k;
}

}  // namespace

// --- state ----------------------------------------------------------------------

struct AccountState::Impl {
  struct Account {
    std::string user;
    std::string account_id;
    opaque_server::Record record;
    std::string suite;
    ProfileData profile;
    std::vector<Device> devices;
    // The id the next new device gets. It only grows, so the id of a deleted device is not handed
    // out again.
    std::uint32_t next_device = 1;
    bool disabled = false;

    // The pointer leads into the devices vector and goes stale once a device is added or erased.
    Device* device(std::uint32_t id) {
      for (auto& d : devices) {
        if (d.id == id) return &d;
      }
      return nullptr;
    }
  };
  struct Session {
    std::string user;
    std::uint32_t device_id = 0;
    bool replaced = false;  // refused with device_replaced from now on
  };
  // What register/start accepted. The finish must repeat both values, and takes the account name
  // from here.
  struct RegPending {
    std::string user;
    std::string code;
  };
  struct LoginPending {
    std::string user;
    // Set when the handle had no account at login/start. The exchange goes on with a made-up
    // record, and login_finish refuses it.
    bool fake = false;
    opaque_server::LoginState state;
    std::optional<std::string> bearer;  // the session a re-authentication runs under
  };
  // Permission to change the password, given by a login with reauth set. It holds for one user
  // under one session token.
  struct Reauth {
    std::string user;
    std::string token;
    // Set by password_start and required by password_finish, so the finish cannot come first.
    bool started = false;
  };
  struct Stream {
    std::string token;
    std::string user;
    // Weak, so that a listed stream does not keep its socket alive; users lock it and skip the
    // ones that are gone.
    std::weak_ptr<WsSession> ws;
  };

  // Generates fresh server keys and a fresh seed per instance, so password records and identity
  // tokens from one AccountState do not work with another. The signing key itself is derived
  // afterwards in the AccountState constructor.
  explicit Impl(AccountState& o) : owner(o), keys(opaque_server::ServerKeys::generate()) {
    randombytes_buf(identity_sk_seed.data(), identity_sk_seed.size());
  }

  AccountState& owner;
  const AccountOptions& opt() const { return owner.options_; }

  // Guards the maps and vectors below and also the owner's proof_log_. It is not recursive:
  // handlers and the public AccountState methods take it once, and helpers such as new_session,
  // session_for and end_sessions expect it to be held. Mutable, so that const readers can lock it.
  mutable std::mutex mu;
  opaque_server::ServerKeys keys;
  std::array<std::uint8_t, 32> identity_sk_seed{};
  std::array<std::uint8_t, 64> identity_sk{};
  // Keyed by the bare user name, without "@" and the instance name. Entries are not erased, and
  // std::map keeps references to them valid while others are added. std::less<> lets a string_view
  // be looked up without a copy.
  std::map<std::string, Account, std::less<>> accounts;
  std::map<std::string, std::string, std::less<>> extra_avatars;  // put_avatar's, by name
  std::optional<std::string> answer_avatar_sha;                    // answer_avatar_sha256's
  std::map<std::string, Session, std::less<>> sessions;
  // Uses left per code. A spent code stays in the map with 0 and is refused like an unknown one.
  std::map<std::string, int, std::less<>> reg_codes;
  std::map<std::string, RegPending, std::less<>> reg_pending;
  std::map<std::string, LoginPending, std::less<>> logins;
  std::map<std::string, Reauth, std::less<>> reauths;
  std::vector<Stream> streams;
  std::vector<std::string> stream_messages;

  std::string handle_of(const Account& a) const { return a.user + "@" + opt().name; }

  std::string profile_json(const Account& a) const {
    return json::Object()
        .str("handle", handle_of(a))
        .str("display_name", a.profile.display_name)
        .str("description_md", a.profile.description_md)
        .opt_str("avatar_sha256", a.profile.avatar_sha256)
        .unum("pv", a.profile.pv)
        .done();
  }

  // Adds a session beside the existing ones, so one device can hold several. Needs mu.
  std::string new_session(const Account& a, std::uint32_t device_id) {
    std::string token = random_text("st_", 32);
    sessions[token] = Session{a.user, device_id, false};
    return token;
  }

  // Pushes to the account's streams (under mu); answers how many.
  template <class F>
  std::size_t each_stream(std::string_view user, F f, std::optional<std::string_view> token = std::nullopt) {
    std::size_t n = 0;
    for (auto& s : streams) {
      // Without a token the filter is the user alone; with one, streams of the account's other
      // sessions are passed over.
      if (s.user != user || (token && s.token != *token)) continue;
      if (auto ws = s.ws.lock()) {
        // f runs while mu is held and so must not lock it again.
        f(*ws);
        ++n;
      }
    }
    return n;
  }

  // Sessions of the account that match, removed (or marked replaced) and
  // their streams told.
  void end_sessions(std::string_view user, std::string_view reason, auto matches, bool keep_replaced = false) {
    // The iterator is advanced by hand because erase returns the next element, while a kept
    // session needs ++it. A caller's Session pointer may dangle after this call, as logout's does.
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (it->second.user != user || !matches(it->first, it->second)) {
        ++it;
        continue;
      }
      const std::string token = it->first;
      // The frame goes only to streams that authenticated with this session's token.
      each_stream(user, [&](WsSession& ws) { ws.send(frames::revoked(reason)); }, std::string_view(token));
      if (keep_replaced) {
        // The entry stays so that session_for can answer device_replaced; an erased one would give
        // session_invalid instead.
        it->second.replaced = true;
        ++it;
      } else {
        it = sessions.erase(it);
      }
    }
  }

  // --- request checks ---

  void check_head(const Request& r, std::string_view body_kind) const {
    const auto& o = opt();
    if (o.strict_headers) {
      if (r.header("User-Agent")) refuse(400, "bad_request", "header: a User-Agent was sent");
      if (r.header_count("Accept") != 1 || *r.header("Accept") != "*/*") {
        refuse(400, "bad_request", "header: Accept is not */*");
      }
      if (r.header_count("Host") != 1 || *r.header("Host") != o.authority) {
        refuse(400, "bad_request", "header: Host is not " + o.authority);
      }
    }
    if (o.client_header) {
      const auto* v = r.header("x-brindle-client");
      if (!v || *v != *o.client_header) refuse(400, "bad_request", "header: x-brindle-client");
    }
    const auto* ct = r.header("Content-Type");
    if (body_kind == "none") {
      if (!r.body.empty() || ct) refuse(400, "bad_request", "this request takes no body");
    } else if (body_kind == "json") {
      // The count is tested first: exactly one header means ct is not null when it is
      // dereferenced. The value must match whole, so "application/json; charset=utf-8" gets 415.
      if (r.header_count("Content-Type") != 1 || *ct != "application/json") {
        refuse(415, "unsupported_media", "Content-Type is not application/json");
      }
    }
  }

  // The bearer token of the request, checked: exactly "Bearer " and a token.
  std::optional<std::string> bearer(const Request& r) const {
    const auto* h = r.header("Authorization");
    if (!h) return std::nullopt;
    // "Bearer " is 7 characters long, so a size of 7 means an empty token. A missing header is
    // nullopt rather than a refusal, because login works with and without a session.
    if (r.header_count("Authorization") != 1 || !h->starts_with("Bearer ") || h->size() == 7) {
      refuse(401, "session_invalid", "Authorization is not a bearer token");
    }
    return h->substr(7);
  }

  // The session and account of a bearer token; refused when it is not live.
  std::pair<Session*, Account*> session_for(const std::string& token) {
    const auto it = sessions.find(token);
    if (it == sessions.end()) refuse(401, "session_invalid");
    // Tested before the account, so that a replaced device is told why its token stopped working.
    if (it->second.replaced) refuse(401, "device_replaced", "this device was replaced by another");
    auto acc = accounts.find(it->second.user);
    if (acc == accounts.end()) refuse(401, "session_invalid");
    if (acc->second.disabled) refuse(403, "account_disabled");
    // Both pointers lead into the maps and are good only while mu stays held and the session is
    // not ended.
    return {&it->second, &acc->second};
  }
  std::pair<Session*, Account*> require_session(const Request& r) {
    auto token = bearer(r);
    if (!token) refuse(401, "session_invalid", "no bearer token");
    return session_for(*token);
  }

  // A timed proof under one key; refused when it does not verify or is stale.
  void check_timed_proof(const Value& proof, std::string_view label, std::string_view payload,
                         const std::array<std::uint8_t, 32>& key) const {
    const std::int64_t ts = *proof.find("ts")->as_i64();
    const std::string sig = decode_fixed(proof, "sig", 64);
    // The signed text is label, payload and the decimal ts with nothing between them: for user
    // "ann" and ts 1000 under vellum-login-v1 it is "vellum-login-v1ann1000".
    const std::string message = std::string(label) + std::string(payload) + std::to_string(ts);
    if (!verify_sig(key, sig, message)) refuse(401, "device_proof_invalid");
    const auto window = opt().proof_window.count();
    // A window of 0 turns the time check off. With 60 and a clock at 1000, a ts from 940 to 1060
    // passes, both ends included.
    if (window > 0 && (ts < now_s() - window || ts > now_s() + window)) {
      refuse(401, "device_proof_invalid", "the proof's ts is out of the instance's window");
    }
  }

  // --- handlers ---

  Response healthz(const Request& r) const {
    check_head(r, "none");
    std::string roles = "[";
    for (std::size_t i = 0; i < opt().roles.size(); ++i) roles += (i ? "," : "") + json::quote(opt().roles[i]);
    roles += "]";
    return Response::json(200, json::Object()
                                   .boolean("ok", true)
                                   .str("service", opt().service)
                                   .str("version", opt().version)
                                   .unum("proto", opt().proto)
                                   .str("name", opt().name)
                                   .raw("roles", roles)
                                   .boolean("test_hooks", opt().test_hooks)
                                   .done());
  }

  Response register_start(const Request& r) {
    check_head(r, "json");
    if (r.header("Authorization")) refuse(400, "bad_request", "a registration carries no session");
    const Value b = body_of(kRegisterStart, r);
    const std::string& user = str(b, "handle");
    const std::string& code = str(b, "reg_code");
    const std::string msg = decode_fixed(b, "msg", op::kRegistrationRequestSize);
    std::lock_guard lock(mu);
    const auto c = reg_codes.find(code);
    // The code is judged before the handle, so a client without a live code is not told whether a
    // handle is taken. No use is spent here; register_finish does that.
    if (c == reg_codes.end() || c->second <= 0) refuse(403, "invalid_reg_code");
    if (!valid_user(user)) refuse(400, "handle_invalid");
    if (accounts.contains(user)) refuse(409, "handle_taken");
    // The user name serves as the OPAQUE credential identifier. Login, password change and seeding
    // pass the same bytes, and they have to stay equal or a stored record no longer fits its
    // password.
    auto response = opaque_server::registration_response(keys, bytes_of(msg), bytes_of(user));
    if (!response) refuse(400, "bad_request", "`msg` is not a registration request");
    const std::string id = random_text("rs_", 18);
    // Does not reserve the handle: two clients may both get this far with one name, and
    // register_finish settles who gets it.
    reg_pending[id] = RegPending{user, code};
    return Response::json(200, json::Object()
                                   .str("reg_session", id)
                                   .str("msg", b64url_encode({reinterpret_cast<const char*>(response->data()),
                                                              response->size()}))
                                   .str("instance_id", opt().instance_id)
                                   .done());
  }

  // Opens a session as a side effect, so it should be called once, after the last check. Logins
  // carry a "kind" because login/finish can also answer "reauthenticated"; a registration has one
  // kind of answer and leaves it out.
  Response session_answer(const Account& a, std::uint32_t device_id, bool with_kind) {
    json::Object o;
    if (with_kind) o.str("kind", "session");
    o.str("session_token", new_session(a, device_id))
        .str("account_id", a.account_id)
        .str("handle", handle_of(a))
        .unum("device_id", device_id)
        .str("instance_id", opt().instance_id);
    return Response::json(200, o.done());
  }

  // The new_device object: its key, with the signature over the payload checked.
  std::array<std::uint8_t, 32> new_device_key(const Value& nd, std::string_view payload) const {
    const auto key = key_of(decode_fixed(nd, "device_key", 32));
    const std::string sig = decode_fixed(nd, "sig", 64);
    if (!verify_sig(key, sig, "vellum-newdev-v1" + std::string(payload))) {
      refuse(401, "device_proof_invalid", "new_device signature");
    }
    return key;
  }

  Response register_finish(const Request& r) {
    check_head(r, "json");
    if (r.header("Authorization")) refuse(400, "bad_request", "a registration carries no session");
    const Value b = body_of(kRegisterFinish, r);
    std::lock_guard lock(mu);
    const std::string& id = str(b, "reg_session");
    const auto pending = reg_pending.find(id);
    if (pending == reg_pending.end() || pending->second.user != str(b, "handle") ||
        pending->second.code != str(b, "reg_code")) {
      refuse(400, "reg_session_invalid");
    }
    // Copied because the pending entry is erased before the account is built.
    const std::string user = pending->second.user;
    const std::string code = pending->second.code;
    const std::string upload = decode_fixed(b, "upload", op::kRegistrationUploadSize);
    auto record = opaque_server::Record::decode(bytes_of(upload));
    if (!record) refuse(400, "bad_request", "`upload` is not a registration record");
    const auto* suite = b.find("suite");
    // The schema lets suite and new_device be absent; the handler requires them itself and so
    // answers with its own text.
    if (!suite) refuse(400, "bad_request", "`suite` is required");
    if (!valid_suite(suite->text)) refuse(400, "bad_request", "`suite` is not a suite text");
    const std::string& device_name = str(b, "device_name");
    if (device_name.empty()) refuse(400, "bad_request", "`device_name` is empty");
    const auto* nd = b.find("new_device");
    if (!nd) refuse(400, "bad_request", "`new_device` is required");
    const auto key = new_device_key(*nd, id);
    if (const auto* resume = b.find("resume")) {
      // Unlike in login_finish there is no older device to check against, so the resume signature
      // is verified with the new device's key.
      if (!verify_sig(key, decode_fixed(*resume, "sig", 64), "vellum-resume-v1" + id)) {
        refuse(401, "device_proof_invalid", "resume signature");
      }
    }
    // Handle and code are checked again because another registration may have finished since the
    // start.
    if (accounts.contains(user)) refuse(409, "handle_taken");
    auto c = reg_codes.find(code);
    if (c == reg_codes.end() || c->second <= 0) refuse(403, "invalid_reg_code");
    // Spent only after the last check. A refusal further up leaves both the code's uses and the
    // reg_session as they were, so the client may send a corrected finish.
    --c->second;
    reg_pending.erase(pending);
    // next_device starts at 2 because the registering device takes id 1 on the next line.
    Account a{user, random_text("acc_", 12), std::move(*record), suite->text, {}, {}, 2, false};
    a.devices.push_back(Device{1, device_name, key, now_s()});
    auto& stored = accounts.emplace(user, std::move(a)).first->second;
    return session_answer(stored, 1, false);
  }

  Response login_start(const Request& r) {
    check_head(r, "json");
    const auto token = bearer(r);
    const Value b = body_of(kLoginStart, r);
    const std::string user = str(b, "handle");
    const std::string ke1 = decode_fixed(b, "ke1", op::kKe1Size);
    std::lock_guard lock(mu);
    if (token) {
      // Looked up for its refusals: a dead token stops the login here instead of being ignored.
      auto [session, account] = session_for(*token);
      if (account->user != user) refuse(403, "forbidden", "a re-authentication is for the session's own account");
    }
    const auto acc = accounts.find(user);
    const bool known = acc != accounts.end();
    if (const auto* proof = b.find("device_proof")) {
      // A proof that matches no device (a replaced one, say) does not stop a
      // login: the finish decides about devices. It is recorded for tests.
      const std::int64_t ts = *proof->find("ts")->as_i64();
      const std::string sig = decode_fixed(*proof, "sig", 64);
      bool ok = false;
      if (known) {
        for (const auto& d : acc->second.devices) {
          ok = ok || verify_sig(d.key, sig, "vellum-login-v1" + user + std::to_string(ts));
        }
      }
      owner.proof_log_.push_back({"vellum-login-v1", user, ok});
    }
    opaque_server::Record fake;
    // An unknown handle gets a KE2 made from a fake record, so the start does not say that the
    // account is missing. The refusal comes at the finish.
    if (!known) fake = opaque_server::Record::fake();
    const op::OpaqueIdentifiers ids{user, opt().instance_id};
    auto ke2 = opaque_server::generate_ke2(keys, known ? acc->second.record : fake, bytes_of(user), bytes_of(ke1), ids);
    if (!ke2) refuse(400, "bad_request", "`ke1` is not a KE1 message");
    const std::string id = random_text("li_", 18);
    // The login_suite option wins over the account's own suite. A handle without an account is
    // answered with the seed suite.
    const std::string suite = opt().login_suite.value_or(known ? acc->second.suite : opt().seed_suite);
    // Keeps the token along with the state, so that the finish can insist on the same session.
    logins[id] = LoginPending{user, !known, std::move(ke2->state), token};
    return Response::json(200, json::Object()
                                   .str("login_id", id)
                                   .str("ke2", b64url_encode({reinterpret_cast<const char*>(ke2->ke2.data()),
                                                              ke2->ke2.size()}))
                                   .str("suite", suite)
                                   .str("instance_id", opt().instance_id)
                                   .done());
  }

  Response login_finish(const Request& r) {
    check_head(r, "json");
    const auto token = bearer(r);
    const Value b = body_of(kLoginFinish, r);
    std::lock_guard lock(mu);
    const std::string& login_id = str(b, "login_id");
    const auto pending = logins.find(login_id);
    if (pending == logins.end()) refuse(401, "invalid_credentials", "unknown login_id");
    LoginPending p = std::move(pending->second);
    // Taken out before KE3 is looked at, so a login_id is good for one attempt. Even a 409
    // device_exists further down uses it up, and the client has to begin again at login/start.
    logins.erase(pending);
    const std::string ke3 = decode_fixed(b, "ke3", op::kKe3Size);
    auto session_key = opaque_server::finish(std::move(p.state), bytes_of(ke3));
    // A wrong password and an unknown handle get the same answer. Past this line p.user has an
    // account, which the at() below relies on.
    if (!session_key || p.fake) refuse(401, "invalid_credentials");
    Account& a = accounts.at(p.user);
    // Comes after the password check, so only a client that knows the password learns that the
    // account is disabled.
    if (a.disabled) refuse(403, "account_disabled");

    if (b.find("reauth")->boolean) {
      if (b.find("resume") || b.find("new_device") || b.find("replace_device")->boolean) {
        refuse(400, "bad_request", "a re-authentication registers no device");
      }
      // The token must be present and equal to the one the start was sent with; a login begun
      // without a session cannot turn into a re-authentication.
      if (!token || p.bearer != token) refuse(401, "reauth_required", "a re-authentication runs under its session");
      // The session may have ended or been replaced between start and finish.
      session_for(*token);
      // The answer's login_id is this new "ra_" id, not the "li_" id just used up. password/start
      // and password/finish expect the new one.
      const std::string id = random_text("ra_", 18);
      reauths[id] = Reauth{a.user, *token, false};
      return Response::json(200, json::Object().str("kind", "reauthenticated").str("login_id", id).done());
    }

    const std::string& device_name = str(b, "device_name");
    if (device_name.empty()) refuse(400, "bad_request", "`device_name` is empty");
    const auto* nd = b.find("new_device");
    if (!nd) refuse(400, "bad_request", "`new_device` is required");
    const auto key = new_device_key(*nd, login_id);

    // A resume that verifies under the device it names makes this that
    // device (its key renewed when the new one differs); one that does not
    // is only a claim, and the device is then found by its name.
    if (const auto* resume = b.find("resume")) {
      const std::uint32_t id = *resume->find("device_id")->as_u32();
      const std::string sig = decode_fixed(*resume, "sig", 64);
      Device* d = a.device(id);
      const bool ok = d && verify_sig(d->key, sig, "vellum-resume-v1" + login_id);
      // Logged whether it verifies or not, and also when the account has no device of that id.
      owner.proof_log_.push_back({"vellum-resume-v1", a.user, ok});
      if (ok) {
        // A renewed key takes over the new name with it. The device's existing sessions stay open
        // here, unlike in the replacement below.
        if (d->key != key) {
          d->key = key;
          d->name = device_name;
        }
        return session_answer(a, d->id, true);
      }
    }
    for (auto& d : a.devices) {
      if (d.name != device_name) continue;
      // Same name and same key is the same device logging in again; it keeps its id and its other
      // sessions.
      if (d.key == key) return session_answer(a, d.id, true);
      if (!b.find("replace_device")->boolean) {
        // The 409 carries the existing device's name and creation time. The client may then log in
        // anew with replace_device set.
        ApiError e{"device_exists", "a device of that name is registered", d.name, d.created_at, {}};
        throw Refusal{error_response(409, e)};
      }
      const std::uint32_t replaced = d.id;
      d.key = key;
      d.created_at = now_s();
      // Has to run before session_answer opens the new session. The replaced device keeps its id,
      // so the new session would match the predicate too and be marked as replaced at once.
      end_sessions(a.user, "device_replaced", [&](const std::string&, const Session& s) { return s.device_id == replaced; },
                   true);
      return session_answer(a, replaced, true);
    }
    // Reached when no device has this name. On a freshly registered account next_device is 2, so
    // the second device gets 2 and the counter moves to 3.
    const std::uint32_t id = a.next_device++;
    a.devices.push_back(Device{id, device_name, key, now_s()});
    return session_answer(a, id, true);
  }

  // An unknown id, another user's id and an id made under another session get the same answer. The
  // reference leads into the map and ends with the entry.
  Reauth& reauth_for(const Value& b, const Account& a, const std::string& token) {
    const auto it = reauths.find(str(b, "login_id"));
    if (it == reauths.end() || it->second.user != a.user || it->second.token != token) {
      refuse(401, "reauth_required", "unknown login_id");
    }
    return it->second;
  }

  Response password_start(const Request& r) {
    check_head(r, "json");
    std::lock_guard lock(mu);
    auto [session, account] = require_session(r);
    const Value b = body_of(kPasswordStart, r);
    // Dereferencing bearer(r) is sound here because require_session has already refused a request
    // without a token.
    Reauth& ra = reauth_for(b, *account, *bearer(r));
    const std::string msg = decode_fixed(b, "msg", op::kRegistrationRequestSize);
    auto response = opaque_server::registration_response(keys, bytes_of(msg), bytes_of(account->user));
    if (!response) refuse(400, "bad_request", "`msg` is not a registration request");
    // Set only once a response exists, so a malformed msg does not open the way to the finish.
    ra.started = true;
    return Response::json(
        200, json::Object()
                 .str("msg", b64url_encode({reinterpret_cast<const char*>(response->data()), response->size()}))
                 .done());
  }

  Response password_finish(const Request& r) {
    check_head(r, "json");
    std::lock_guard lock(mu);
    auto [session, account] = require_session(r);
    const std::string token = *bearer(r);
    const Value b = body_of(kPasswordFinish, r);
    Reauth& ra = reauth_for(b, *account, token);
    if (!ra.started) refuse(401, "reauth_required", "the password change was not started");
    const std::string upload = decode_fixed(b, "upload", op::kRegistrationUploadSize);
    auto record = opaque_server::Record::decode(bytes_of(upload));
    if (!record) refuse(400, "bad_request", "`upload` is not a registration record");
    const auto* suite = b.find("suite");
    if (!suite) refuse(400, "bad_request", "`suite` is required");
    if (!valid_suite(suite->text)) refuse(400, "bad_request", "`suite` is not a suite text");
    // The proof is made with the key of the device this session belongs to, which may have been
    // deleted or have had its key renewed since the login.
    const Device* d = account->device(session->device_id);
    if (!d) refuse(401, "device_proof_invalid", "the session's device is gone");
    check_timed_proof(*b.find("device_proof"), "vellum-login-v1", account->user, d->key);
    // Record and suite change together after the last check, because a later login is answered
    // with both. A refusal before this line leaves the old password in force.
    account->record = std::move(*record);
    account->suite = suite->text;
    // One re-authentication covers one password change. ra refers to this entry and must not be
    // used after it.
    reauths.erase(str(b, "login_id"));
    // The session that made the change survives; the account's other sessions are dropped and
    // their streams told.
    end_sessions(account->user, "password_changed", [&](const std::string& t, const Session&) { return t != token; });
    return Response::empty(204);
  }

  Response logout(const Request& r, bool all) {
    check_head(r, "none");
    std::lock_guard lock(mu);
    auto [session, account] = require_session(r);
    // A copy, needed because the predicate compares against it while end_sessions erases entries.
    const std::string token = *bearer(r);
    const std::string user = account->user;
    if (all) {
      end_sessions(user, "logout_all", [](const std::string&, const Session&) { return true; });
    } else {
      end_sessions(user, "logout", [&](const std::string& t, const Session&) { return t == token; });
    }
    return Response::empty(204);
  }

  Response delete_device(const Request& r, std::string_view id_text) {
    check_head(r, "json");
    std::lock_guard lock(mu);
    auto [session, account] = require_session(r);
    const Value b = body_of(kDeviceDelete, r);
    std::uint32_t id = 0;
    const auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    // The whole text must be a decimal number that fits 32 bits, without a leading zero: "12x",
    // "07", "0" and an empty id all give 404, as an unknown device does.
    if (ec != std::errc{} || end != id_text.data() + id_text.size() || id_text.starts_with('0')) {
      refuse(404, "not_found");
    }
    Device* d = account->device(id);
    if (!d) refuse(404, "not_found", "no such device");
    // Verified with the key of the device being deleted, not the one the session runs on. A client
    // can therefore delete a device only if it can sign with that device's key.
    check_timed_proof(*b.find("device_proof"), "vellum-devdel-v1", account->user, d->key);
    const std::string user = account->user;
    // d points into this vector and is stale from here on. The id is used for the sessions
    // instead.
    std::erase_if(account->devices, [&](const Device& x) { return x.id == id; });
    end_sessions(user, "logout", [&](const std::string&, const Session& s) { return s.device_id == id; });
    return Response::empty(204);
  }

  // Raises pv before the answer is built, so the caller's response shows the new number. The frame
  // names just the handle and goes to the account's own streams, the one of the changing client
  // among them. Needs mu.
  void profile_changed(Account& a) {
    ++a.profile.pv;
    const std::string frame = frames::profile_updated(handle_of(a));
    each_stream(a.user, [&](WsSession& ws) { ws.send(frame); });
  }

  Response profile(const Request& r) {
    if (r.method == http::verb::get) {
      check_head(r, "none");
      std::lock_guard lock(mu);
      auto [session, account] = require_session(r);
      return Response::json(200, profile_json(*account));
    }
    check_head(r, "json");
    std::lock_guard lock(mu);
    auto [session, account] = require_session(r);
    const Value b = body_of(kProfileUpdate, r);
    const std::string& name = str(b, "display_name");
    const std::string& description = str(b, "description_md");
    // The name is limited in code points and the description in bytes: 64 two-byte letters fit as
    // a name although they take 128 bytes. Both limits are tested before either field is written,
    // so a refused update changes nothing.
    if (utf8_chars(name) > 64) refuse(400, "bad_request", "display_name is longer than 64 characters");
    if (description.size() > 4096) refuse(400, "bad_request", "description_md is longer than 4096 bytes");
    account->profile.display_name = name;
    account->profile.description_md = description;
    // Also runs when the new texts equal the old ones, so a PUT that succeeds raises pv in any
    // case.
    profile_changed(*account);
    return Response::json(200, profile_json(*account));
  }

  Response avatar(const Request& r) {
    if (r.method == http::verb::delete_) {
      check_head(r, "none");
      std::lock_guard lock(mu);
      auto [session, account] = require_session(r);
      // Hash, bytes and type are cleared together, since avatar_get finds an avatar by the hash
      // and answers with the other two. Deleting when there is no avatar still raises pv.
      account->profile.avatar_sha256.reset();
      account->profile.avatar_bytes.clear();
      account->profile.avatar_type.clear();
      profile_changed(*account);
      return Response::json(200, profile_json(*account));
    }
    check_head(r, "raw");
    std::lock_guard lock(mu);
    auto [session, account] = require_session(r);
    const auto* ct = r.header("Content-Type");
    const std::string type = ct ? *ct : std::string{};
    if (type != "image/png" && type != "image/jpeg" && type != "image/webp") {
      refuse(415, "unsupported_media", "avatars are PNG, JPEG or WebP");
    }
    if (r.body.size() > opt().avatar_max_bytes) refuse(413, "payload_too_large");
    // The declared type has to fit the leading bytes; a JPEG sent as image/png gets 400 here
    // although both types are accepted.
    if (!image_matches(type, r.body)) refuse(400, "avatar_invalid", "the bytes are not a " + type);
    account->profile.avatar_sha256 = sha256_hex(r.body);
    account->profile.avatar_bytes = r.body;
    account->profile.avatar_type = type;
    profile_changed(*account);
    // answer_avatar_sha replaces the hash in this answer alone. The profile keeps the real one,
    // and avatar_get looks for that.
    return Response::json(200, json::Object()
                                   .str("avatar_sha256", answer_avatar_sha.value_or(*account->profile.avatar_sha256))
                                   .unum("pv", account->profile.pv)
                                   .done());
  }

  // Public: any client may show any account's avatar.
  Response avatar_get(const Request& r, std::string_view sha256) {
    check_head(r, "none");
    std::lock_guard lock(mu);
    // Bytes from put_avatar win over an account's avatar with the same name. They are served as
    // octet-stream because no type is stored with them.
    if (const auto it = extra_avatars.find(sha256); it != extra_avatars.end()) {
      return Response{200, "application/octet-stream", it->second};
    }
    for (const auto& [user, a] : accounts) {
      // An account without an avatar holds nullopt, which equals no text. The comparison is exact,
      // so the case of the hex digits counts.
      if (a.profile.avatar_sha256 == sha256) return Response{200, a.profile.avatar_type, a.profile.avatar_bytes};
    }
    refuse(404, "not_found");
  }

  Response me(const Request& r) {
    check_head(r, "none");
    std::lock_guard lock(mu);
    auto [session, account] = require_session(r);
    return Response::json(200, json::Object()
                                   .str("account_id", account->account_id)
                                   .str("handle", handle_of(*account))
                                   .unum("device_id", session->device_id)
                                   .str("instance_id", opt().instance_id)
                                   .str("instance_name", opt().name)
                                   .raw("profile", profile_json(*account))
                                   .done());
  }

  Response identity_token(const Request& r) {
    check_head(r, "json");
    std::lock_guard lock(mu);
    auto [session, account] = require_session(r);
    const Value b = body_of(kIdToken, r);
    const std::string& aud = str(b, "aud");
    const std::string& nonce = str(b, "nonce");
    if (!aud.starts_with("https://") || aud.size() == 8) refuse(400, "bad_request", "`aud` is not an origin");
    if (nonce.empty() || nonce.size() > 512) refuse(400, "nonce_invalid");
    const std::string claims = json::Object()
                                   .str("iss", owner.origin())
                                   .str("aud", aud)
                                   .str("nonce", nonce)
                                   .str("sub", account->account_id)
                                   .str("handle", handle_of(*account))
                                   .unum("device_id", session->device_id)
                                   .num("exp", now_s() + 300)
                                   .done();
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    // Signs the JSON bytes, not their base64url text, so a verifier has to decode the first part
    // before it checks the signature.
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(claims.data()), claims.size(),
                         identity_sk.data());
    const std::string token =
        b64url_encode(claims) + "." + b64url_encode({reinterpret_cast<const char*>(sig.data()), sig.size()});
    return Response::json(200, json::Object().str("token", token).done());
  }

  Response dispatch(const Request& r) {
    using V = http::verb;
    // A view into the request's path; the ids cut from it with substr are valid while r lives.
    const std::string_view p = r.path;
    struct Route {
      std::string_view path;
      V method;
      // One signature for the table. Routes that take several methods or an extra argument are
      // handled by the ifs below it.
      Response (Impl::*fn)(const Request&);
    };
    static const Route routes[] = {
        {"/acct/v1/register/start", V::post, &Impl::register_start},
        {"/acct/v1/register/finish", V::post, &Impl::register_finish},
        {"/acct/v1/login/start", V::post, &Impl::login_start},
        {"/acct/v1/login/finish", V::post, &Impl::login_finish},
        {"/acct/v1/password/start", V::post, &Impl::password_start},
        {"/acct/v1/password/finish", V::post, &Impl::password_finish},
        {"/acct/v1/me", V::get, &Impl::me},
        {"/acct/v1/identity/token", V::post, &Impl::identity_token},
    };
    try {
      for (const auto& route : routes) {
        if (route.path != p) continue;
        // A known path with the wrong method is 405; only a path that matches nothing falls
        // through to the 404.
        if (r.method != route.method) return Response::empty(405);
        return (this->*route.fn)(r);
      }
      if (p == "/acct/v1/logout" || p == "/acct/v1/logout-all") {
        if (r.method != V::post) return Response::empty(405);
        return logout(r, p == "/acct/v1/logout-all");
      }
      if (p == "/acct/v1/profile") {
        if (r.method != V::get && r.method != V::put) return Response::empty(405);
        return profile(r);
      }
      if (p == "/acct/v1/profile/avatar") {
        if (r.method != V::put && r.method != V::delete_) return Response::empty(405);
        return avatar(r);
      }
      if (p.starts_with("/acct/v1/avatars/")) {
        if (r.method != V::get) return Response::empty(405);
        // 17 is the length of "/acct/v1/avatars/", and "/acct/v1/devices/" below happens to be as
        // long. A changed prefix needs its number changed too.
        return avatar_get(r, p.substr(17));
      }
      if (p.starts_with("/acct/v1/devices/")) {
        if (r.method != V::delete_) return Response::empty(405);
        return delete_device(r, p.substr(17));
      }
      if (p == "/healthz") {
        if (r.method != V::get) return Response::empty(405);
        return healthz(r);
      }
      return error_response(404, "not_found");
    } catch (Refusal& refusal) {
      // Moved out of the exception, hence the catch by non-const reference. Other exception types
      // pass through dispatch uncaught.
      return std::move(refusal.response);
    }
  }

  // --- the account stream ---

  std::optional<Response> stream_precheck(const Request& r) const {
    if (!opt().strict_headers) return std::nullopt;
    static constexpr std::string_view expected[] = {"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                                    "Sec-WebSocket-Key"};
    bool ok = r.headers.size() == std::size(expected);
    // Names are compared by position and in exact case. The size test comes first, so the fixed
    // indexes below exist whenever they are read.
    for (std::size_t i = 0; ok && i < r.headers.size(); ++i) ok = r.headers[i].name == expected[i];
    ok = ok && r.headers[0].value == opt().authority && r.headers[1].value == "Upgrade" &&
         r.headers[2].value == "websocket" && r.headers[3].value == "13";
    if (!ok) return error_response(400, "bad_request", "the handshake carries other headers than expected");
    // nullopt lets the handshake go on; a Response refuses it.
    return std::nullopt;
  }

  asio::awaitable<void> stream(std::shared_ptr<WsSession> ws, Request) {
    // No auth in time: the instance closes the stream.
    auto authed = std::make_shared<bool>(false);
    auto executor = co_await asio::this_coro::executor;
    // Shared by the wait and the coroutine. The handler keeps ws and authed alive by itself, since
    // it may run after the coroutine has ended.
    auto timer = std::make_shared<asio::steady_timer>(executor, opt().stream_auth_timeout);
    timer->async_wait([ws, authed](const boost::system::error_code& ec) {
      // Cancelling gives an error code, which is ignored. The flag covers the case where the timer
      // had already fired and its handler was waiting to run when cancel was called.
      if (!ec && !*authed) ws->close(1008, "no auth");
    });

    auto first = co_await ws->read();
    if (!first) co_return;
    {
      // Each lock in this coroutine sits in a scope that closes before the next co_await. Held
      // across a suspension, the mutex would block the handlers for as long as the client stays
      // silent.
      std::lock_guard lock(mu);
      stream_messages.push_back(*first);
    }
    auto auth = json::check(kAuthFrame, *first);
    if (!auth || auth->find("op")->text != "auth") {
      timer->cancel();
      ws->close(1008, auth ? "expected auth" : auth.error());
      co_return;
    }
    const std::string token = str(*auth, "token");
    std::string user;
    {
      // The check and the entry in streams happen under one lock, so a revocation cannot fall
      // between them and miss this stream.
      std::lock_guard lock(mu);
      const auto s = sessions.find(token);
      if (s != sessions.end() && !s->second.replaced && accounts.contains(s->second.user) &&
          !accounts.at(s->second.user).disabled) {
        // Stays empty when the token is not live, and that is what the test after the block relies
        // on to close with 4001.
        user = s->second.user;
        streams.push_back(Stream{token, user, ws});
        // Queued before the stream can be seen: whatever a test pushes or
        // closes through it once it counts comes after these frames.
        if (opt().stream_close_after_auth) ws->close(*opt().stream_close_after_auth);
        if (opt().stream_too_old == AccountOptions::TooOld::Frame) ws->send(frames::client_too_old());
        if (opt().stream_too_old == AccountOptions::TooOld::Close) ws->close(4026, "client_too_old");
        // ready is sent only when the instance does not act as too old, so a client sees
        // client_too_old or ready but not both.
        if (opt().stream_too_old == AccountOptions::TooOld::No && opt().stream_ready) ws->send(frames::ready());
      }
    }
    *authed = true;
    timer->cancel();
    if (user.empty()) {
      ws->close(4001, "session_invalid");
      co_return;
    }

    for (;;) {
      auto msg = co_await ws->read();
      // read gives nothing once the connection is over, and this is the loop's one exit.
      if (!msg) break;
      {
        std::lock_guard lock(mu);
        stream_messages.push_back(*msg);
      }
      // A stalled stream goes on reading and recording but answers nothing, not even a wrong
      // frame.
      if (ws->stalled()) continue;
      auto hb = json::check(kHeartbeatFrame, *msg);
      if (!hb || hb->find("op")->text != "heartbeat") {
        ws->close(1008, hb ? "unexpected frame" : hb.error());
        // Goes on reading after the close instead of returning, so the cleanup below the loop is
        // still reached.
        continue;
      }
      if (opt().stream_heartbeat_ack) ws->send(frames::heartbeat_ack());
    }
    std::lock_guard lock(mu);
    // Removes this stream and, while at it, entries whose socket is already gone.
    std::erase_if(streams, [&](const Stream& s) { return s.ws.expired() || s.ws.lock() == ws; });
  }
};

AccountState::AccountState(AccountOptions options) : options_(std::move(options)) {
  // sodium_init returns 1 when it was already initialised, so only a negative value is a failure.
  // It has to precede random_text and the Impl constructor, which both draw random bytes.
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  if (options_.authority.empty()) options_.authority = options_.name;
  if (options_.instance_id.empty()) options_.instance_id = random_text("inst_", 12);
  impl_ = std::make_unique<Impl>(*this);
  // Derives the identity key pair from the seed that Impl has just drawn. The public half stays in
  // AccountState, where verify_identity_token reads it without a lock.
  crypto_sign_seed_keypair(identity_pk_.data(), impl_->identity_sk.data(), impl_->identity_sk_seed.data());
}

// Defined here because Impl is complete only in this file, and unique_ptr needs the full type to
// delete it.
AccountState::~AccountState() = default;

// Plays client and server of an OPAQUE registration in one go, so the stored record is the kind a
// real client would have uploaded. Failures throw, as they mean a broken setup and not a bad
// request.
std::string AccountState::seed_account(std::string_view user, std::string_view password,
                                       std::optional<std::array<std::uint8_t, 32>> device_key,
                                       std::string_view device_name) {
  const auto suite = op::OpaqueSuite::parse(options_.seed_suite);
  if (!suite) throw std::runtime_error("seed suite: " + suite.error());
  auto ksf = suite->ksf();
  if (!ksf) throw std::runtime_error("seed suite: " + op::to_string(ksf.error()));
  const auto pw = bytes_of(password);
  auto start = op::registration_start(pw);
  if (!start) throw std::runtime_error("seeding: registration start");
  std::lock_guard lock(impl_->mu);
  auto response = opaque_server::registration_response(impl_->keys, start->request, bytes_of(user));
  if (!response) throw std::runtime_error("seeding: registration response");
  // User and instance_id have to be the pair that login_start passes, because OPAQUE binds both
  // identities into the exchange.
  const op::OpaqueIdentifiers ids{std::string(user), options_.instance_id};
  auto finish = op::registration_finish(std::move(start->state), pw, *response, ids, *ksf);
  if (!finish) throw std::runtime_error("seeding: registration finish");
  auto record = opaque_server::Record::decode(finish->upload);
  if (!record) throw std::runtime_error("seeding: record");
  Impl::Account a{std::string(user), random_text("acc_", 12), std::move(*record), options_.seed_suite, {}, {}, 1,
                  false};
  // The first device gets id 1 and leaves next_device at 2, as a registration does. Without a key
  // the account starts with no device.
  if (device_key) a.devices.push_back(Device{a.next_device++, std::string(device_name), *device_key, now_s()});
  const std::string id = a.account_id;
  // Seeding a name twice replaces the account with its devices and profile. Sessions are kept by
  // user name in their own map and are not touched.
  impl_->accounts.insert_or_assign(std::string(user), std::move(a));
  return id;
}

void AccountState::add_reg_code(std::string_view code, int uses) {
  std::lock_guard lock(impl_->mu);
  // Sets the number of uses rather than adding to it; 0 makes the code refused from now on.
  impl_->reg_codes[std::string(code)] = uses;
}

std::optional<AccountView> AccountState::account(std::string_view user) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->accounts.find(user);
  if (it == impl_->accounts.end()) return std::nullopt;
  const auto& a = it->second;
  AccountView v{a.user, a.account_id, a.suite, a.profile, a.devices, 0, a.disabled};
  // Replaced sessions remain in the map but are not counted. The view is a copy and does not
  // follow later changes.
  for (const auto& [t, s] : impl_->sessions) v.sessions += s.user == user && !s.replaced ? 1 : 0;
  return v;
}

std::optional<std::string> AccountState::open_session(std::string_view user, std::uint32_t device_id) {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->accounts.find(user);
  // The device must exist, because a session's later requests look up its device by this id.
  if (it == impl_->accounts.end() || !it->second.device(device_id)) return std::nullopt;
  return impl_->new_session(it->second, device_id);
}

void AccountState::disable_account(std::string_view user) {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->accounts.find(user);
  if (it == impl_->accounts.end()) return;
  // The flag stays set. Sessions open now are dropped, and login_finish refuses new ones with
  // account_disabled.
  it->second.disabled = true;
  impl_->end_sessions(user, "account_disabled", [](const std::string&, const Impl::Session&) { return true; });
}

void AccountState::put_avatar(std::string_view sha256, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  // The bytes are stored as given, without comparing them with the hash in their name.
  impl_->extra_avatars.insert_or_assign(std::string(sha256), std::move(bytes));
}

void AccountState::answer_avatar_sha256(std::optional<std::string> sha256) {
  std::lock_guard lock(impl_->mu);
  impl_->answer_avatar_sha = std::move(sha256);
}

std::size_t AccountState::push_frame(std::string_view user, const std::string& frame) {
  std::lock_guard lock(impl_->mu);
  // The number returned is how many live streams were reached, so 0 means that nobody received the
  // frame.
  return impl_->each_stream(user, [&](WsSession& ws) { ws.send(frame); });
}

std::size_t AccountState::close_streams(std::string_view user, std::uint16_t code) {
  std::lock_guard lock(impl_->mu);
  return impl_->each_stream(user, [&](WsSession& ws) { ws.close(code); });
}

std::size_t AccountState::drop_streams(std::string_view user) {
  std::lock_guard lock(impl_->mu);
  return impl_->each_stream(user, [&](WsSession& ws) { ws.drop(); });
}

std::size_t AccountState::stall_streams(std::string_view user) {
  std::lock_guard lock(impl_->mu);
  return impl_->each_stream(user, [&](WsSession& ws) { ws.stall(); });
}

std::size_t AccountState::stream_count(std::string_view user) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  // A stream counts from its accepted auth frame until its read loop has cleaned up, so the count
  // can lag a moment behind a close.
  for (const auto& s : impl_->streams) n += s.user == user && !s.ws.expired() ? 1 : 0;
  return n;
}

void AccountState::revoke(std::string_view user, std::string_view reason) {
  std::lock_guard lock(impl_->mu);
  // For this one reason the sessions stay as replaced, and later requests get device_replaced.
  // With another reason they are erased and get session_invalid.
  impl_->end_sessions(user, reason, [](const std::string&, const Impl::Session&) { return true; },
                      reason == "device_replaced");
}

std::vector<std::string> AccountState::stream_messages() const {
  std::lock_guard lock(impl_->mu);
  // Includes the auth frames with their tokens and, after them, heartbeats and frames that were
  // refused, for the streams of all users in order of arrival.
  return impl_->stream_messages;
}

std::vector<AccountState::ProofCheck> AccountState::proof_log() const {
  std::lock_guard lock(impl_->mu);
  // The log belongs to AccountState but is written by login_start and login_finish under Impl's
  // mutex, so it is copied under that mutex too. Proofs for password changes and device deletions
  // are not in it.
  return proof_log_;
}

std::optional<IdentityClaims> AccountState::verify_identity_token(std::string_view token) const {
  // base64url text has no ".", so the first one separates claims from signature. A second one
  // lands in the signature part and fails to decode.
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto claims = b64url_decode(token.substr(0, dot));
  const auto sig = b64url_decode(token.substr(dot + 1));
  // The signature is checked before the claims are parsed as JSON.
  if (!claims || !sig || !verify_sig(identity_pk_, *sig, *claims)) return std::nullopt;
  const auto v = json::parse(*claims);
  if (!v || !v->is(Value::Type::Object)) return std::nullopt;
  auto text = [&](std::string_view k) { return v->find(k) ? v->find(k)->text : std::string{}; };
  IdentityClaims c{text("sub"), text("handle"), 0, text("aud"), text("nonce"), 0};
  if (const auto* d = v->find("device_id")) c.device_id = d->as_u32().value_or(0);
  if (const auto* e = v->find("exp")) c.exp = e->as_i64().value_or(0);
  // A missing exp counts as 0 and so as expired. A token is still good in the very second of its
  // exp.
  if (c.exp < now_s()) return std::nullopt;
  return c;
}

void AccountState::install(Router& router) {
  // The handlers keep this raw pointer, so the AccountState has to outlive the router's use of
  // them.
  Impl* impl = impl_.get();
  router.http("/acct/v1/", [impl](const Request& r) { return impl->dispatch(r); });
  router.http("/healthz", [impl](const Request& r) { return impl->dispatch(r); });
  router.websocket(
      "/acct/v1/stream", [impl](std::shared_ptr<WsSession> ws, Request r) { return impl->stream(std::move(ws), std::move(r)); },
      [impl](const Request& r) { return impl->stream_precheck(r); });
}

}  // namespace instance
