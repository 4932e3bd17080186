// A test driver for the core, never installed: opens a Core on a data folder,
// reads one request (the pages' JSON text) per line on standard input and
// writes one line per answer, {"ok":value} or {"err":CoreError}, and one line
// per published event, {"event":event}. A request line that begins with "&"
// runs beside the ones after it: its answer comes when it ends, as
// {"async":n,"ok":value} or {"async":n,"err":CoreError}, n counting those
// lines from 1; a line "!n" cancels the n-th of them, which then answers
// {"async":n,"cancelled":true} unless it ended first. It ends at the end of
// its input, once every request has.
//
//   core_driver --data-dir DIR [--origin https://host[:port]] [--pin PIN] [--version TEXT] [--resolve NAME=PORT]...
//               [--save-to DIR | --save-cancel] [--relay [--page-origin ORIGIN]] [--update-key B64URL]...
//               [--scoped-ca PEM_FILE] [--apply-import] [--import-from OLD_DATA_DIR]
//
// With --origin the core's home instance is that host (labelled "Test
// instance"), and --pin is trusted for it from the start, so that later
// tests reach a test instance exactly as the pages reach theirs. With
// --resolve only the names given resolve, each to 127.0.0.1 and that port
// (a test instance serving several host names). The Save-As dialog of
// attachment.export answers DIR joined with the suggested name under
// --save-to, and is cancelled under --save-cancel; without either the
// core has none. With --relay the core gets a loopback relay whose accept
// loop serves pages of --page-origin (none: every session request is
// refused, as in an application without allowed origins), and the first
// line out is {"relay":{"port":PORT,"token":TOKEN}}. Each
// --update-key is trusted for update manifests instead of the build's own
// keys. --scoped-ca trusts the PEM certificate as a root for the --resolve
// names (localhost without any), as a test CA stands for WebPKI.
// --apply-import applies an import staged in DIR before the core opens, as
// the program's start does, and writes {"applied":{"profile_id","moved_in"}}
// or {"applied":null} first. --import-from stages the import of an older
// install's data folder into DIR once the core is open, as the pages'
// import command does after its checks, and writes
// {"import":{"ok":{"profile_id","files","bytes"}}} or
// {"import":{"err":{"code","text"}}} before the first answer.
#include "base/runtime.hpp"
#include "core/account/session.hpp"
#include "core/api/dispatch.hpp"
#include "core/core.hpp"
#include "core/events/events.hpp"
#include "core/strings.hpp"
#include "core/profile/folders.hpp"
#include "core/profile/import/import.hpp"
#include "core/relay/relay.hpp"
#include "core/relay/serve.hpp"
#include "json/record.hpp"
#include "base/base64.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include <future>
#include <map>
#include <memory>

namespace {

namespace asio = boost::asio;
using core::CoreError;

struct Options {
  std::string data_dir;
  std::optional<std::string> origin;
  std::optional<std::string> pin;
  std::string version = "0.0.0-driver";
  std::vector<std::pair<std::string, std::uint16_t>> resolve;
  std::optional<std::string> save_to;
  bool save_cancel = false;
  bool relay = false;
  std::vector<std::string> update_keys;
  std::optional<std::string> scoped_ca;
  std::optional<std::string> page_origin;
  bool apply_import = false;
  std::optional<std::string> import_from;
};

[[noreturn]] void usage(std::string_view why) {
  std::cerr << "core_driver: " << why
            << "\nusage: core_driver --data-dir DIR [--origin https://host[:port]] [--pin PIN] [--version TEXT]"
               " [--resolve NAME=PORT]... [--save-to DIR | --save-cancel] [--relay [--page-origin ORIGIN]]"
               " [--update-key B64URL]... [--scoped-ca PEM_FILE] [--apply-import] [--import-from OLD_DATA_DIR]\n";
  std::exit(2);
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--save-cancel") {
      o.save_cancel = true;
      continue;
    }
    if (a == "--relay") {
      o.relay = true;
      continue;
    }
    if (a == "--apply-import") {
      o.apply_import = true;
      continue;
    }
    if (i + 1 >= argc) usage(std::string(a) + " needs a value");
    const std::string v = argv[++i];
    if (a == "--data-dir") {
      o.data_dir = v;
    } else if (a == "--origin") {
      o.origin = v;
    } else if (a == "--pin") {
      o.pin = v;
    } else if (a == "--page-origin") {
      o.page_origin = v;
    } else if (a == "--resolve") {
      const auto eq = v.find('=');
      std::uint16_t port = 0;
      const char* end = v.data() + v.size();
      if (eq == std::string::npos || std::from_chars(v.data() + eq + 1, end, port).ptr != end || port == 0)
        usage("--resolve takes NAME=PORT");
      o.resolve.emplace_back(v.substr(0, eq), port);
    } else if (a == "--version") {
      o.version = v;
    } else if (a == "--save-to") {
      o.save_to = v;
    } else if (a == "--update-key") {
      o.update_keys.push_back(v);
    } else if (a == "--scoped-ca") {
      o.scoped_ca = v;
    } else if (a == "--import-from") {
      o.import_from = v;
    } else {
      usage("unknown option " + std::string(a));
    }
  }
  if (o.data_dir.empty()) usage("--data-dir is required");
  if (o.pin && !o.origin) usage("--pin needs --origin");
  if (o.save_to && o.save_cancel) usage("--save-to and --save-cancel are exclusive");
  return o;
}

// "https://host[:port]" into its host and port; the host as the pin table keys it.
std::optional<proto::home_spec::HomeSpec> home_of(const std::string& origin) {
  auto host = core::origin_https_host(origin);
  if (!host) return std::nullopt;
  proto::home_spec::HomeSpec h;
  h.host = *host;
  h.label = "Test instance";
  const std::string_view rest = std::string_view(origin).substr(std::string_view("https://").size());
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
    const auto digits = rest.substr(colon + 1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    h.port = port;
  }
  return h;
}

class Output {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

// The DER of the first certificate in a PEM file.
std::optional<net::Der> read_pem_cert(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return std::nullopt;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return std::nullopt;
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  X509_free(cert);
  if (n <= 0) return std::nullopt;
  net::Der out(der, der + n);
  OPENSSL_free(der);
  return out;
}

std::string err_line(const CoreError& e) { return R"({"err":)" + json::to_json(e) + "}"; }

asio::awaitable<void> print_events(core::events::Receiver rx, Output& out) {
  for (;;) {
    auto got = co_await rx.recv();
    if (auto* ev = std::get_if<core::events::EventPtr>(&got)) {
      std::string text = R"({"event":)";
      core::events::serialize(**ev, text);
      text += "}";
      out.line(text);
    } else if (std::holds_alternative<core::sync::Closed>(got)) {
      co_return;
    }  // a lag only means some events were missed
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options opts = parse_args(argc, argv);

  auto config = core::core_config(core::profile::active_profile_dir(opts.data_dir), opts.version);
  std::optional<proto::home_spec::HomeSpec> home;
  if (opts.origin) {
    home = home_of(*opts.origin);
    if (!home) usage("--origin must be https://host[:port]");
    home->pin = opts.pin;
    config.home = home;
  }

  if (!opts.resolve.empty()) {
    config.net.test_map.emplace();
    for (const auto& [name, port] : opts.resolve)
      (*config.net.test_map)[name] = {boost::asio::ip::address_v4::loopback(), port};
  }
  if (opts.save_to) {
    config.save_dialog = [dir = std::filesystem::path(*opts.save_to)](std::string_view name) {
      return std::optional<std::filesystem::path>(dir / name);
    };
  } else if (opts.save_cancel) {
    config.save_dialog = [](std::string_view) { return std::optional<std::filesystem::path>(); };
  }

  if (opts.scoped_ca) {
    auto der = read_pem_cert(*opts.scoped_ca);
    if (!der) usage("--scoped-ca: no certificate in " + *opts.scoped_ca);
    net::ScopedRoots roots;
    roots.roots.push_back(std::move(*der));
    for (const auto& [name, port] : opts.resolve) roots.rules.push_back(net::HostRule::exact(name));
    if (roots.rules.empty()) roots.rules.push_back(net::HostRule::exact("localhost"));
    config.net.scoped_roots.push_back(std::move(roots));
  }
  auto steps = core::OpenSteps::standard();
  if (!opts.update_keys.empty()) {
    std::vector<core::update::VerifyingKey> keys;
    for (const auto& text : opts.update_keys) {
      core::update::KeyBytes bytes{};
      if (base::b64url_decoded_size(text.size()) != bytes.size() || !base::b64url_decode_into(text, bytes))
        usage("--update-key takes the base64url of 32 bytes");
      auto key = core::update::parse_update_key(bytes);
      if (!key) usage("--update-key: not an Ed25519 public key");
      keys.push_back(*key);
    }
    steps.update_keys = [keys] { return keys; };
  }

  Output out;
  if (opts.apply_import) {
    namespace imp = core::profile::import;
    auto applied = imp::apply_pending(opts.data_dir, config.keystore);
    json::Value v(nullptr);
    if (applied) {
      v = json::Value::object();
      v.set("profile_id", applied->profile_id);
      v.set("moved_in", applied->moved_in);
    }
    out.line(R"({"applied":)" + json::to_json(v) + "}");
  }

  base::Runtime rt(2);
  // Bound before the core opens, as the application does.
  std::optional<core::relay::BoundRelay> relay;
  if (opts.relay) {
    auto bound = core::relay::Relay::bind(rt.executor());
    if (!bound) {
      std::cerr << "core_driver: " << bound.error() << "\n";
      return 1;
    }
    relay.emplace(std::move(*bound));
    config.relay = relay->relay;
    asio::co_spawn(rt.executor(), core::relay::accept_loop(std::move(relay->listener), relay->relay, opts.page_origin),
                   [](std::exception_ptr, boost::system::error_code ec) {
                     if (ec && ec != asio::error::operation_aborted) std::cerr << "relay stopped: " << ec.message() << "\n";
                   });
  }
  auto opened = core::Core::open(std::move(config), steps);
  if (!opened) {
    std::cerr << "core_driver: the core did not open: " << core::to_string(opened.error()) << "\n";
    return 1;
  }
  core::CorePtr core = std::move(*opened);
  if (home && home->pin) core->pins.insert(home->host, *home->pin);

  if (opts.import_from) {
    namespace imp = core::profile::import;
    auto staged = asio::co_spawn(rt.executor(), imp::import_old_folder(core->keystore, opts.data_dir, *opts.import_from),
                                 asio::use_future)
                      .get();
    json::Value v = json::Value::object();
    json::Value body = json::Value::object();
    if (staged) {
      body.set("profile_id", staged->profile_id);
      body.set("files", staged->files);
      body.set("bytes", staged->bytes);
      v.set("ok", std::move(body));
    } else {
      body.set("code", std::string(imp::as_str(staged.error().code)));
      body.set("text", imp::to_string(staged.error()));
      v.set("err", std::move(body));
    }
    out.line(R"({"import":)" + json::to_json(v) + "}");
  }

  if (relay) {
    out.line(R"({"relay":{"port":)" + std::to_string(relay->relay->port()) + R"(,"token":")" + relay->relay->token() +
             "\"}}");
  }
  auto printer = asio::co_spawn(asio::make_strand(rt.executor()), print_events(core->bus.subscribe(), out),
                                asio::use_future);

  std::string line;
  std::vector<std::future<void>> running;
  // Each request beside the others runs on its own strand, where its
  // cancellation is emitted too.
  struct Beside {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> cancel;
  };
  std::map<int, Beside> beside_runs;
  int started = 0;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (line.front() == '!') {
      int n = 0;
      const auto [end, ec] = std::from_chars(line.data() + 1, line.data() + line.size(), n);
      const auto it = beside_runs.find(n);
      if (ec != std::errc() || it == beside_runs.end()) {
        out.line(err_line(CoreError::bad_request("no request " + line.substr(1) + " to cancel")));
        continue;
      }
      asio::post(it->second.strand, [sig = it->second.cancel] { sig->emit(asio::cancellation_type::terminal); });
      continue;
    }
    const bool beside = line.front() == '&';
    auto request = core::view::CoreRequest::from_text(beside ? std::string_view(line).substr(1) : line);
    std::string().swap(line);  // a large request's text is not kept while it runs
    if (!request) {
      out.line(err_line(CoreError::bad_request(json::to_string(request.error()))));
      continue;
    }
    if (beside) {
      auto run = [](core::CorePtr c, core::view::CoreRequest r, int n, Output& o) -> asio::awaitable<void> {
        const std::string tag = R"({"async":)" + std::to_string(n) + ",";
        try {
          auto answer = co_await core::api::dispatch(std::move(c), std::move(r));
          o.line(answer ? tag + R"("ok":)" + json::to_json(*answer) + "}" : tag + err_line(answer.error()).substr(1));
        } catch (const boost::system::system_error& e) {
          if (e.code() != asio::error::operation_aborted) throw;
          o.line(tag + R"("cancelled":true})");
        }
      };
      const int n = ++started;
      Beside b{asio::make_strand(rt.executor()), std::make_shared<asio::cancellation_signal>()};
      running.push_back(asio::co_spawn(b.strand, run(core, std::move(*request), n, out),
                                       asio::bind_cancellation_slot(b.cancel->slot(), asio::use_future)));
      beside_runs.emplace(n, std::move(b));
      continue;
    }
    auto answer = asio::co_spawn(rt.executor(), core::api::dispatch(core, std::move(*request)), asio::use_future).get();
    out.line(answer ? R"({"ok":)" + json::to_json(*answer) + "}" : err_line(answer.error()));
  }
  for (auto& r : running) r.get();

  // Background tasks (timers of the stream or the pool) would keep the
  // runtime from running dry: stop the stream, let the printer drain,
  // release the core (its database closes with it), and leave without
  // waiting for what is still pending.
  core::account::stop_stream(*core);
  core->bus.close();
  printer.get();
  core.reset();
  std::fflush(stdout);
  std::_Exit(0);
}
