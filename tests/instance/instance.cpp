/*
 * Turns a JSON text into a checked configuration and runs a TLS server from it on a background
 * thread. parse_config uses small typed readers that throw on a bad value, and hands the first
 * problem back as text. TestInstance::start then builds certificates, TLS context, listener,
 * routes and seeded state on the calling thread, and starts the io thread last, so that set-up
 * needs no locking against handlers. Once that thread runs, work on the server or the TLS context
 * is posted to it, and the caller waits for the result. stop undoes this in a fixed order.
 */
#include "instance/instance.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <future>
#include <thread>

#include "instance/json.hpp"

namespace instance {

namespace {

using json::Value;
using T = Value::Type;

// Carries a message from the readers below up to parse_config, which catches it and returns it as
// an ordinary error. Call the readers only beneath that catch.
struct ConfigError {
  std::string text;
};
[[noreturn]] void bad(std::string text) { throw ConfigError{std::move(text)}; }

// An absent key gives null, so the caller picks the default, while a key that is present with
// another type throws. The where prefix names the enclosing section in the message.
const Value* member(const Value& obj, std::string_view key, T type, std::string_view where) {
  const Value* v = obj.find(key);
  if (v && !v->is(type)) bad(std::string(where) + std::string(key) + " has the wrong type");
  return v;
}

// The fallback stands in for a missing key only; an empty string that is present comes back as
// empty, so callers that need text check for it themselves.
std::string text_or(const Value& obj, std::string_view key, std::string fallback, std::string_view where = "") {
  const Value* v = member(obj, key, T::String, where);
  return v ? v->text : std::move(fallback);
}

bool bool_or(const Value& obj, std::string_view key, bool fallback, std::string_view where = "") {
  const Value* v = member(obj, key, T::Bool, where);
  return v ? v->boolean : fallback;
}

// The limit max is inclusive: with 65535, port 65535 passes and 65536 throws. A number that as_u64
// cannot give is refused in the same way. The fallback itself is not checked against max.
std::uint64_t number_or(const Value& obj, std::string_view key, std::uint64_t fallback, std::uint64_t max,
                        std::string_view where = "") {
  const Value* v = member(obj, key, T::Number, where);
  if (!v) return fallback;
  const auto n = v->as_u64();
  if (!n || *n > max) bad(std::string(where) + std::string(key) + " is out of range");
  return *n;
}

// Builds one fault rule from its JSON object. Only path is required; a missing method stays empty.
Fault parse_fault(const Value& f) {
  if (!f.is(T::Object)) bad("faults: each fault is an object");
  Fault out;
  out.method = text_or(f, "method", "", "faults: ");
  out.path = text_or(f, "path", "", "faults: ");
  if (out.path.empty()) bad("faults: path is required");
  out.delay = std::chrono::milliseconds(number_or(f, "delay_ms", 0, 600'000, "faults: "));
  out.stall = bool_or(f, "stall", false, "faults: ");
  out.drop = bool_or(f, "drop", false, "faults: ");
  // Both ends are allowed, so 100 and 599 pass while 99 and 600 throw. Without the key, out.status
  // keeps its initial state, which the body check further down relies on.
  if (const Value* s = member(f, "status", T::Number, "faults: ")) {
    const auto n = s->as_u32();
    if (!n || *n < 100 || *n > 599) bad("faults: status is not an HTTP status");
    out.status = *n;
  }
  // An error text takes precedence: when it is present, body and content_type are not read. In
  // turn, detail counts only beside error.
  if (const Value* e = member(f, "error", T::String, "faults: ")) {
    std::optional<std::string> detail;
    if (const Value* d = member(f, "detail", T::String, "faults: ")) detail = d->text;
    out.body = ApiError{e->text, detail, {}, {}, {}}.encode();
  } else if (const Value* b = member(f, "body", T::String, "faults: ")) {
    out.body = b->text;
    out.content_type = text_or(f, "content_type", "application/json", "faults: ");
  }
  // Covers both ways of setting a body, the encoded error and the literal text. A status without a
  // body is accepted.
  if ((out.body) && !out.status) bad("faults: a body needs a status");
  // Zero is refused rather than taken as off or unlimited; leaving the key out keeps the default
  // from Fault. The upper limit also keeps the cast to int lossless.
  if (const Value* t = member(f, "times", T::Number, "faults: ")) {
    const auto n = t->as_u32();
    if (!n || *n == 0 || *n > 1'000'000) bad("faults: times is out of range");
    out.times = static_cast<int>(*n);
  }
  return out;
}

}  // namespace

// Syntax and member names are checked first, then the values are read in turn. The first problem
// ends the work, so a text with two mistakes reports one of them.
std::expected<InstanceConfig, std::string> parse_config(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected("config: malformed JSON at byte " + std::to_string(root.error().offset) + ": " +
                                    root.error().what);
  if (!root->is(T::Object)) return std::unexpected("config: not an object");
  // A new top-level setting must be listed here as well as read below, or a text that uses it is
  // refused.
  static constexpr std::string_view known[] = {
      "port",  "name",           "instance_id",   "certificate",  "cert_dir",  "roles",     "accounts",
      "reg_codes", "suite",      "login_suite",   "strict_headers", "client_header", "stream", "faults",
      "stall_accepts", "max_body", "proof_window_s", "version", "avatar_max_bytes", "guild"};
  // Runs before the values are read, so a misspelt key such as "prot" gives an error instead of
  // silently leaving port at its default. Only top-level names are checked like this.
  for (const auto& [k, v] : root->members) {
    if (std::find(std::begin(known), std::end(known), k) == std::end(known)) {
      return std::unexpected("config: unknown member " + k);
    }
  }
  try {
    InstanceConfig c;
    const Value& r = *root;
    // Limiting the value to 65535 makes the narrowing cast lossless. A missing port becomes 0.
    c.port = static_cast<std::uint16_t>(number_or(r, "port", 0, 65535));
    c.account.name = text_or(r, "name", c.account.name);
    c.account.instance_id = text_or(r, "instance_id", "");
    c.account.version = text_or(r, "version", c.account.version);
    const std::string mode = text_or(r, "certificate", "self-signed");
    if (mode == "self-signed") {
      c.cert_mode = CertMode::SelfSigned;
    } else if (mode == "test-ca") {
      c.cert_mode = CertMode::TestCa;
    } else {
      bad("certificate is neither self-signed nor test-ca");
    }
    if (const Value* d = member(r, "cert_dir", T::String, "")) c.cert_dir = d->text;
    // A list given here replaces the default roles instead of adding to them, so an empty array
    // leaves the account with none.
    if (const Value* roles = member(r, "roles", T::Array, "")) {
      c.account.roles.clear();
      for (const auto& role : roles->items) {
        if (!role.is(T::String)) bad("roles: each role is a string");
        c.account.roles.push_back(role.text);
      }
    }
    if (const Value* accounts = member(r, "accounts", T::Array, "")) {
      for (const auto& a : accounts->items) {
        if (!a.is(T::Object)) bad("accounts: each account is an object");
        SeedAccount s;
        s.user = text_or(a, "handle", "", "accounts: ");
        s.password = text_or(a, "password", "", "accounts: ");
        if (s.user.empty() || s.password.empty()) bad("accounts: handle and password are required");
        if (const Value* k = member(a, "device_key", T::String, "accounts: ")) s.device_key = k->text;
        s.device_name = text_or(a, "device_name", s.device_name, "accounts: ");
        s.disabled = bool_or(a, "disabled", false, "accounts: ");
        c.accounts.push_back(std::move(s));
      }
    }
    if (const Value* codes = member(r, "reg_codes", T::Array, "")) {
      for (const auto& code : codes->items) {
        // The short form "abc" means a code with one use; {"code": "abc", "uses": 3} gives it
        // three. An object without uses also gets one.
        if (code.is(T::String)) {
          c.reg_codes.emplace_back(code.text, 1);
        } else if (code.is(T::Object)) {
          const std::string text = text_or(code, "code", "", "reg_codes: ");
          if (text.empty()) bad("reg_codes: code is required");
          c.reg_codes.emplace_back(text, static_cast<int>(number_or(code, "uses", 1, 1'000'000, "reg_codes: ")));
        } else {
          bad("reg_codes: each code is a string or an object");
        }
      }
    }
    c.account.seed_suite = text_or(r, "suite", c.account.seed_suite);
    if (const Value* s = member(r, "login_suite", T::String, "")) c.account.login_suite = s->text;
    c.account.strict_headers = bool_or(r, "strict_headers", true);
    if (const Value* h = member(r, "client_header", T::String, "")) c.account.client_header = h->text;
    c.account.proof_window = std::chrono::seconds(number_or(r, "proof_window_s", 300, 1u << 30));
    c.account.avatar_max_bytes = number_or(r, "avatar_max_bytes", c.account.avatar_max_bytes, 1u << 30);
    // Inside a stream object, a missing ready or heartbeat_ack is set to true. Without the object,
    // the defaults of AccountOptions stay untouched.
    if (const Value* s = member(r, "stream", T::Object, "")) {
      c.account.stream_ready = bool_or(*s, "ready", true, "stream: ");
      c.account.stream_heartbeat_ack = bool_or(*s, "heartbeat_ack", true, "stream: ");
      if (const Value* code = member(*s, "close_after_auth", T::Number, "stream: ")) {
        const auto n = code->as_u32();
        if (!n || *n < 1000 || *n > 4999) bad("stream: close_after_auth is not a close code");
        c.account.stream_close_after_auth = static_cast<std::uint16_t>(*n);
      }
      const std::string too_old = text_or(*s, "too_old", "no", "stream: ");
      if (too_old == "no") {
        c.account.stream_too_old = AccountOptions::TooOld::No;
      } else if (too_old == "frame") {
        c.account.stream_too_old = AccountOptions::TooOld::Frame;
      } else if (too_old == "close") {
        c.account.stream_too_old = AccountOptions::TooOld::Close;
      } else {
        bad("stream: too_old is not no, frame or close");
      }
    }
    if (const Value* faults = member(r, "faults", T::Array, "")) {
      for (const auto& f : faults->items) c.faults.push_back(parse_fault(f));
    }
    if (const Value* g = member(r, "guild", T::Object, "")) {
      // Filling a local object and storing it at the end means that the mere presence of guild
      // counts: an empty object still sets c.guild, and start then creates a GuildHost.
      GuildOptions o;
      if (const Value* names = member(*g, "extra_names", T::Array, "guild: ")) {
        for (const auto& n : names->items) {
          if (!n.is(T::String)) bad("guild: extra_names: each name is a string");
          o.extra_names.push_back(n.text);
        }
      }
      o.join_all = bool_or(*g, "join_all", true, "guild: ");
      if (const Value* code = member(*g, "create_code", T::String, "guild: ")) o.create_code = code->text;
      o.session_ttl_s = static_cast<std::uint32_t>(number_or(*g, "session_ttl_s", o.session_ttl_s, 1u << 30, "guild: "));
      if (const Value* seed = member(*g, "seed", T::Array, "guild: ")) {
        for (const auto& item : seed->items) {
          // An item that is not an object is treated like a missing key, so three mistakes share
          // one message: wrong item type, absent key, and value that is not text. Empty texts are
          // let through.
          const auto text = [&](std::string_view key) {
            const Value* v = item.is(T::Object) ? item.find(key) : nullptr;
            if (!v || !v->is(T::String)) bad("guild: seed: each guild has host, name and invite texts");
            return v->text;
          };
          o.seed.push_back({text("host"), text("name"), text("invite")});
        }
      }
      if (const Value* room = member(*g, "media_room", T::Object, "guild: ")) {
        const Value* address = room->find("address");
        const Value* secret = room->find("secret");
        if (!address || !address->is(T::String) || !secret || !secret->is(T::String) || secret->text.empty())
          bad("guild: media_room has an address and a secret");
        // Parsing the address here reports a malformed one as a configuration error, before start
        // has opened anything.
        auto at = parse_room_address(address->text);
        if (!at) bad("guild: media_room: " + at.error());
        o.media_room = MediaRoomLink{*at, secret->text};
      }
      c.guild = std::move(o);
    }
    c.stall_accepts = static_cast<int>(number_or(r, "stall_accepts", 0, 1'000'000));
    c.limits.max_body = number_or(r, "max_body", c.limits.max_body, 1u << 30);
    return c;
  } catch (const ConfigError& e) {
    // Prefixes add up from the outside in: a delay_ms of 600001 in a fault ends up as "config:
    // faults: delay_ms is out of range".
    return std::unexpected("config: " + e.text);
  }
}

// Takes the configuration by value because it fills in the authority and moves the faults out. On
// an early error return the half-built instance is destroyed; its thread is not joinable yet, so
// stop returns at once and the members clean up after themselves.
std::expected<std::unique_ptr<TestInstance>, std::string> TestInstance::start(InstanceConfig config) {
  std::unique_ptr<TestInstance> t(new TestInstance());
  // The account name comes first, then the extra guild names. The list is kept in cert_names_ so
  // that a later renewal covers the same names.
  std::vector<std::string> names{config.account.name};
  if (config.guild) names.insert(names.end(), config.guild->extra_names.begin(), config.guild->extra_names.end());
  auto certs = make_certs(config.cert_mode, names);
  if (!certs) return std::unexpected(certs.error());
  t->certs_ = std::move(*certs);
  t->cert_names_ = names;

  namespace ssl = boost::asio::ssl;
  t->tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  t->tls_->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1);
  t->tls_->use_certificate_chain(boost::asio::buffer(t->certs_.chain_pem), ec);
  // Runs only if the chain loaded, so ec still holds the first failure when it is tested.
  if (!ec) t->tls_->use_private_key(boost::asio::buffer(t->certs_.key_pem), ssl::context::pem, ec);
  if (ec) return std::unexpected("TLS set-up: " + ec.message());

  // The hint of 1 tells Asio that a single thread will run this context, so do not add a second
  // one without changing it.
  t->io_ = std::make_unique<boost::asio::io_context>(1);
  t->server_ = std::make_unique<Server>(*t->io_, *t->tls_, t->router_, t->traffic_, config.limits);
  try {
    // The port returned by listen, not the configured one, is used from here on, which matters
    // when config.port is 0.
    t->port_ = t->server_->listen(config.port);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("listen: ") + e.what());
  }
  // Needs the bound port, so listen has to come before AccountState is built. With the name
  // a.test, port 8443 gives "a.test:8443", while 443, the HTTPS default, gives plain "a.test".
  config.account.authority = config.account.name + (t->port_ == 443 ? "" : ":" + std::to_string(t->port_));
  t->accounts_ = std::make_unique<AccountState>(config.account);
  t->accounts_->install(t->router_);
  if (config.guild) {
    t->guilds_ = std::make_unique<GuildHost>(*t->accounts_, *config.guild, t->port_);
    t->guilds_->install(t->router_);
    if (config.guild->media_room) t->guilds_->media().link_room(*config.guild->media_room);
  }
  t->updates_ = std::make_unique<UpdateFeed>();
  t->updates_->install(t->router_);
  // Plug-ins see the instance with its built-in routes installed, but before accounts, codes and
  // faults are seeded and before the io thread exists. A plug-in that posts to the context and
  // waits here would hang.
  for (auto& plug_in : config.plug_ins) plug_in(t->router_, *t);

  try {
    for (const auto& s : config.accounts) {
      std::optional<std::array<std::uint8_t, 32>> key;
      if (s.device_key) {
        const auto raw = b64url_decode(*s.device_key);
        // The length test guards the copy below, whose target holds exactly 32 bytes.
        if (!raw || raw->size() != 32) return std::unexpected("accounts: device_key is not base64url of 32 bytes");
        key.emplace();
        std::copy(raw->begin(), raw->end(), key->begin());
      }
      t->accounts_->seed_account(s.user, s.password, key, s.device_name);
      if (s.disabled) t->accounts_->disable_account(s.user);
    }
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
  for (const auto& [code, uses] : config.reg_codes) t->accounts_->add_reg_code(code, uses);
  for (auto& f : config.faults) t->traffic_.add_fault(std::move(f));
  t->traffic_.stall_accepts(config.stall_accepts);

  // The work guard keeps run from returning while nothing is pending, so it must exist before the
  // thread starts.
  t->work_.emplace(t->io_->get_executor());
  t->thread_ = std::thread([io = t->io_.get()] { io->run(); });
  return t;
}

TestInstance::~TestInstance() { stop(); }

// Repeated calls are harmless, since the thread is no longer joinable after the first. Do not call
// it from the io thread: it would wait for a handler which that same thread has to run.
void TestInstance::stop() {
  if (!thread_.joinable()) return;
  std::promise<void> done;
  // Shutdown runs on the io thread so that it cannot overlap with the server's handlers. The
  // captured references stay valid because this function joins the thread before it returns.
  boost::asio::post(*io_, [&] {
    server_->shutdown();
    done.set_value();
  });
  done.get_future().wait();
  work_.reset();
  io_->stop();
  // Both resets below depend on this join: the thread runs the context through a raw pointer, so
  // io_ must outlive it.
  thread_.join();
  // The server's own sockets go first; the connections still suspended go
  // with the io_context, while the router and the state they use live on.
  server_.reset();
  io_.reset();
}

// Creates the new certificate on the calling thread and installs it on the io thread. Call it only
// between a successful start and stop, and not from the io thread, because it uses io_ and blocks
// until the handler has run.
std::expected<void, std::string> TestInstance::renew_leaf() {
  auto renewed = instance::renew_leaf(certs_, cert_names_);
  if (!renewed) return std::unexpected(renewed.error());
  // The context is read by every handshake on the io thread: changed there.
  std::promise<std::string> done;
  boost::asio::post(*io_, [&] {
    boost::system::error_code ec;
    tls_->use_certificate_chain(boost::asio::buffer(renewed->chain_pem), ec);
    if (!ec) tls_->use_private_key(boost::asio::buffer(renewed->key_pem), boost::asio::ssl::context::pem, ec);
    // Replaced only after chain and key have both loaded, so after a failure the next renewal
    // still begins from the previous certs_. An empty string passed to the promise stands for
    // success.
    if (!ec) certs_ = std::move(*renewed);
    done.set_value(ec ? ec.message() : std::string());
  });
  if (auto e = done.get_future().get(); !e.empty()) return std::unexpected("TLS set-up: " + e);
  return {};
}

// Gives a caller one JSON text with what it needs to reach this instance, including the port
// actually bound. It reads updates_, so it needs an instance that start has completed.
std::string TestInstance::ready_line(const std::optional<std::string>& ca_file) const {
  return json::Object()
      .str("origin", origin())
      .str("pin", pin())
      .str("instance_id", instance_id())
      .str("name", name())
      .unum("port", port_)
      .opt_str("ca", ca_file)
      .str("update_key", updates_->public_key())
      .done();
}

}  // namespace instance
