#include "app/shell/host.hpp"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <openssl/evp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/shell/bridge.hpp"
#include "app/shell/cdp/connection.hpp"
#include "app/shell/cdp/values.hpp"
#include "app/shell/cdp_window.hpp"
#include "app/shell/ipc.hpp"
#include "app/window/filters.hpp"
#include "app/window/x11.hpp"
#include "base/log.hpp"
#include "json/writer.hpp"

extern char** environ;

namespace app::shell {

namespace asio = boost::asio;
using cdp::CallResult;
using cdp::int_at;
using cdp::obj;
using cdp::path;
using cdp::string_at;
using cdp::Connection;
using cdp::Event;

namespace {

// The document the window opens on. chromium opens about:blank as an ordinary
// tabbed browser window, a data document as an app window; it is dark like
// the pages, so nothing flashes white before the app page is navigated.
constexpr std::string_view kStartPage =
    "data:text/html,<title>Brindle</title><style>html{background:%23111417}</style>";

// The app origin's own start document, between the window's first document
// and the app page. chromium draws a document of a new origin on its own
// background until the new renderer's first frame, which a loaded machine may
// take seconds to produce, but keeps a same-origin document's last frame until
// the next one paints. The hop to this empty page is quick; once its dark frame
// is on the screen it takes itself to the app, and that wait is held on the
// dark frame. The frame's time is the first contentful paint's, taken at
// presentation: a background alone paints no entry, hence the one dot drawn in
// the background's colour; a hidden page paints none and goes at once.
constexpr std::string_view kStartPath = "/.start";
constexpr std::string_view kStartDocument =
    "<!doctype html><title>Brindle</title>"
    "<style nonce=\"__BRINDLE_STYLE_NONCE__\">html{background:#111417;color:#111417}</style><body>.</body>"
    "<script nonce=\"__BRINDLE_SCRIPT_NONCE__\">"
    "let d=0;const go=()=>{if(!d){d=1;location.replace('/')}};"
    "if(document.hidden)go();else{new PerformanceObserver(()=>go()).observe({type:'paint',buffered:true});"
    "setTimeout(go,5000)}</script>";

constexpr std::string_view kTarget = "Brindle::webview";
// The page's background until its own paints: the pages' dark backdrop.
constexpr int kBackground[3] = {0x11, 0x14, 0x17};
// How long a browser that was asked to close may take to write its profile
// (local storage among it) before it is killed.
constexpr auto kCloseGrace = std::chrono::seconds(10);
// A pipe that ended while its browser lingers: the time it gets to go.
constexpr auto kExitGrace = std::chrono::seconds(2);
// Start-up waits on the browser's steps; the page's first load may take
// longer on a cold machine.
constexpr auto kFirstLoad = std::chrono::seconds(60);
// A new window that asks for no document in this time is closed anyway.
constexpr auto kNewWindowWait = std::chrono::seconds(2);

// The start document's address, with or without a query or fragment.
bool is_start_document(std::string_view url) {
  if (!url.starts_with(kAppOrigin)) return false;
  url.remove_prefix(kAppOrigin.size());
  url = url.substr(0, url.find_first_of("?#"));
  return url == kStartPath;
}

std::string scheme_of(std::string_view origin) {
  auto colon = origin.find(':');
  return colon == std::string_view::npos ? std::string("none") : std::string(origin.substr(0, colon));
}

// Standard base64 as the protocol's bodies take it, written straight into
// the message. OpenSSL's table-driven encoder: libsodium's constant-time one
// takes some 5 ms for the entry script.
void write_base64(json::Writer& w, std::string_view bytes) {
  w.string_filled(4 * ((bytes.size() + 2) / 3), [bytes](char* at) {
    // Whole groups of three per call (its length is an int); the NUL it puts
    // after each part is overwritten by the next, the last by the quote.
    constexpr std::size_t kPart = std::size_t{3} << 26;
    auto* to = reinterpret_cast<unsigned char*>(at);
    for (std::size_t from = 0; from < bytes.size(); from += kPart) {
      const std::size_t n = std::min(kPart, bytes.size() - from);
      to += EVP_EncodeBlock(to, reinterpret_cast<const unsigned char*>(bytes.data() + from), static_cast<int>(n));
    }
    *to = '\0';
  });
}

using Headers = std::vector<std::pair<std::string_view, std::string>>;

std::string bridge_source(std::size_t piece_units) {
  std::string source(kBridgeScript);
  source.replace(source.find(kPieceUnitsMark), kPieceUnitsMark.size(), std::to_string(piece_units));
  return source;
}

// The main thread's jobs, run by one source of its main loop whenever some
// wait. Posting takes no lock of the main loop's and makes no system call
// under a lock of ours: a poster preempted on a busy machine never keeps the
// main loop waiting, and a call's hop to the main thread costs one wakeup.
struct MainJobs {
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  std::atomic<bool> waiting{false};

  void post(std::function<void()> fn) {
    {
      std::lock_guard l(mu);
      jobs.push_back(std::move(fn));
    }
    // Only the first job since the last drain wakes the loop.
    if (!waiting.exchange(true)) g_main_context_wakeup(nullptr);
  }
  void drain() {
    // Down before the batch is taken: a job posted from now on wakes the
    // loop again, or is in the batch.
    waiting.store(false);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard l(mu);
      batch.swap(jobs);
    }
    for (auto& job : batch) job();
  }
};

struct MainJobsSource {
  GSource source;
  std::shared_ptr<MainJobs>* jobs;  // the source's own reference

  static gboolean ready(GSource* s) {
    return reinterpret_cast<MainJobsSource*>(s)->jobs->get()->waiting.load() ? TRUE : FALSE;
  }
  static gboolean prepare(GSource* s, gint* timeout) {
    *timeout = -1;
    return ready(s);
  }
  static gboolean dispatch(GSource* s, GSourceFunc, gpointer) {
    auto jobs = *reinterpret_cast<MainJobsSource*>(s)->jobs;
    jobs->drain();
    return G_SOURCE_CONTINUE;
  }
  static void finalize(GSource* s) { delete reinterpret_cast<MainJobsSource*>(s)->jobs; }

  // Attached to the default main context; the caller holds one reference.
  static GSource* attach(std::shared_ptr<MainJobs> jobs) {
    static GSourceFuncs funcs = {prepare, ready, dispatch, finalize, nullptr, nullptr};
    GSource* s = g_source_new(&funcs, sizeof(MainJobsSource));
    reinterpret_cast<MainJobsSource*>(s)->jobs = new std::shared_ptr<MainJobs>(std::move(jobs));
    g_source_set_priority(s, G_PRIORITY_DEFAULT);
    // A job that runs a nested loop (a modal dialog) lets later jobs run meanwhile.
    g_source_set_can_recurse(s, TRUE);
    g_source_attach(s, nullptr);
    return s;
  }
};

// One execution context of the page, as the browser announced it.
struct ExecContext {
  std::string origin;
  std::string name;
  std::string unique_id;
  std::string frame_id;
  bool is_default = false;
};

}  // namespace

std::string to_string(const HostError& e) {
  switch (e.kind) {
    case HostError::Kind::not_found: return "web view not found: " + e.detail;
    case HostError::Kind::unusable: return "web view unusable: " + e.detail;
    case HostError::Kind::spawn: return "web view not started: " + e.detail;
    case HostError::Kind::failed: return "web view process failed: " + e.detail;
    case HostError::Kind::protocol: return "web view refused the start: " + e.detail;
  }
  return "web view failed";
}

std::expected<std::filesystem::path, HostError> find_browser(bool test_hooks) {
  std::filesystem::path p(kBrowserProgram);
  if (test_hooks)
    if (const char* other = std::getenv("BRINDLE_CHROMIUM"); other && *other) p = other;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec) || ::access(p.c_str(), X_OK) != 0)
    return std::unexpected(HostError{HostError::Kind::not_found, p.string()});
  return p;
}

std::optional<int> browser_major(std::string_view product) {
  auto slash = product.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  int major = 0;
  std::size_t i = slash + 1, digits = 0;
  for (; i < product.size() && product[i] >= '0' && product[i] <= '9' && digits < 6; ++i, ++digits)
    major = major * 10 + (product[i] - '0');
  if (digits == 0) return std::nullopt;
  return major;
}

// --- the implementation ---

struct Host::Impl : WindowChannel, std::enable_shared_from_this<Impl> {
  const context::Context& context;
  HostOptions options;
  IpcEntry entry;
  asio::any_io_executor ex;  // one runtime thread: everything of the browser runs there

  // The child.
  pid_t pid = -1;
  std::unique_ptr<asio::posix::stream_descriptor> pidfd;
  std::shared_ptr<Connection> conn;
  std::atomic<bool> exited{false};

  // New windows held until their first document request (on ex).
  struct Popup {
    std::string target_id;
    std::string url;
    bool done = false;
  };
  std::map<std::string, Popup> popups;

  // The page (on ex).
  std::string target_id;
  std::string session;
  std::unique_ptr<Window> main_window;
  // What the page's world was last told, by the thread that dispatches
  // calls (the main thread, or the protocol's while none waits there).
  bool hold = false;
  std::string hold_script;  // the document-start script carrying it (on ex)
  std::string top_frame;
  std::string top_url;  // the top frame's document, as last navigated
  std::map<std::int64_t, ExecContext> contexts;
  // The pieces of a large call, by the context that sends them.
  std::map<std::int64_t, PieceJoiner> joiners;
  int renderer_crashes = 0;
  bool loaded = false;
  bool prepared = false;  // set up on the start page, the app page not asked for yet
  // The app page's document is served once open_app() lets it go; until then
  // its request waits here while the window shows the start document.
  bool app_released = false;
  std::string held_document;
  std::string held_url;
  bool failed = false;
  std::optional<std::promise<std::expected<void, HostError>>> first_load;
  std::string version;
  std::atomic<bool> gone{false};
  // Set once the host has let the browser go: after that nothing runs the
  // protocol calls a window handle held elsewhere still makes.
  std::atomic<bool> ended{false};

  // The main thread.
  std::thread::id main_thread;
  GMainLoop* loop = nullptr;
  std::shared_ptr<MainJobs> jobs = std::make_shared<MainJobs>();
  // Page calls posted to the main thread and not yet run to their end.
  std::atomic<int> main_calls{0};
  GSource* jobs_source = nullptr;
  std::atomic<int> exit_code{0};
  std::atomic<bool> exit_asked{false};

  Impl(const context::Context& c, HostOptions o, InvokeHandler h, asio::any_io_executor e)
      : context(c), options(std::move(o)), entry(c.commands, std::move(h)), ex(std::move(e)) {
    if (!options.allowed) options.allowed = origins::allowed_origins();
  }

  ~Impl() {
    if (jobs_source) {
      g_source_destroy(jobs_source);
      g_source_unref(jobs_source);
    }
    if (loop) g_main_loop_unref(loop);
  }

  // --- the child ---

  std::expected<void, HostError> spawn() {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return std::unexpected(HostError{HostError::Kind::spawn, std::strerror(errno)});
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      const int e = errno;
      ::close(to_child[0]);
      ::close(to_child[1]);
      return std::unexpected(HostError{HostError::Kind::spawn, std::strerror(e)});
    }
    int out_fd = -1;
    if (options.output_log) out_fd = ::open(options.output_log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out_fd < 0) out_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    std::vector<std::string> args{
        options.browser.string(),
        "--remote-debugging-pipe",
        "--app=" + std::string(kStartPage),
        "--user-data-dir=" + options.user_data_dir.string(),
        "--no-first-run",
        "--no-default-browser-check",
        "--class=Brindle",
        // chromium's own surfaces dark like the pages: a view waiting for a new
        // renderer's first frame shows the browser's background, white in the
        // light theme. The pages set their colour scheme themselves.
        "--force-dark-mode",
    };
    if (const char* d = std::getenv("DISPLAY"); d && *d) args.emplace_back("--ozone-platform=x11");
    // The sandbox cannot start as root (CI containers); everywhere else it stays.
    if (::geteuid() == 0) {
      args.emplace_back("--no-sandbox");
      // Without it chromium puts a bar over the pages about that switch.
      args.emplace_back("--test-type");
    }
    if (options.headless) args.emplace_back("--headless=new");
    for (const auto& a : options.browser_args) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
      const int e = errno;
      for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1], out_fd, null_in}) ::close(fd);
      return std::unexpected(HostError{HostError::Kind::spawn, std::strerror(e)});
    }
    if (child == 0) {
      // Only async-signal-safe calls from here to exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      // Out of the way of 3 and 4 first, so that dup2 never meets its own target.
      int r = ::fcntl(to_child[0], F_DUPFD, 10);
      int w = ::fcntl(from_child[1], F_DUPFD, 10);
      if (r < 0 || w < 0 || ::dup2(r, 3) < 0 || ::dup2(w, 4) < 0 || ::dup2(null_in, 0) < 0 || ::dup2(out_fd, 1) < 0 ||
          ::dup2(out_fd, 2) < 0)
        ::_exit(127);
      ::close_range(5, ~0U, 0);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    ::close(out_fd);
    ::close(null_in);
    pid = child;
    const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (pfd >= 0) {
      ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
      pidfd = std::make_unique<asio::posix::stream_descriptor>(ex, pfd);
    }
    conn = Connection::make(ex, from_child[0], to_child[1]);
    return {};
  }

  void watch_child() {
    auto self = shared_from_this();
    if (pidfd) {
      pidfd->async_wait(asio::posix::stream_descriptor::wait_read, [self](boost::system::error_code) { self->reap(); });
    }
  }

  // The browser process ended.
  void reap() {
    if (exited) return;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return;
    exited = true;
    const bool signalled = WIFSIGNALED(status);
    const int code = signalled ? WTERMSIG(status) : WEXITSTATUS(status);
    if (conn) conn->close();
    if (gone.exchange(true)) return;  // a close we asked for
    base::log::error(kTarget, "web view process failed", {{"kind", signalled ? "signal" : "exited"}, {"code", code}});
    end(HostError{HostError::Kind::failed, fmt_exit(signalled, code)});
  }

  static std::string fmt_exit(bool signalled, int code) {
    return (signalled ? "signal " : "exit code ") + std::to_string(code);
  }

  // The pipe ended: the process follows; a browser that lingers is ended.
  void pipe_closed() {
    if (exited) return;
    auto self = shared_from_this();
    auto timer = std::make_shared<asio::steady_timer>(ex, kExitGrace);
    timer->async_wait([self, timer](boost::system::error_code) {
      if (!self->exited) ::kill(self->pid, SIGKILL);
    });
  }

  // The web view is gone: before the first load the start fails, after it
  // the application ends as when its window closes.
  void end(HostError e) {
    failed = true;
    if (first_load) {
      first_load->set_value(std::unexpected(std::move(e)));
      first_load.reset();
      return;
    }
    request_exit(0);
  }

  // --- the start ---

  asio::awaitable<std::expected<void, HostError>> start_sequence() {
    auto fail = [](const cdp::CdpError& e) {
      return std::unexpected(HostError{e.kind == cdp::CdpError::Kind::closed ? HostError::Kind::failed
                                                                              : HostError::Kind::protocol,
                                       cdp::to_string(e)});
    };
    // The version and the page together: both are the browser's own answers.
    std::vector<cdp::Command> first;
    first.push_back({"Browser.getVersion"});
    first.push_back({"Target.getTargets"});
    auto firsts = co_await conn->call_all(std::move(first));
    auto& v = firsts[0];
    if (!v) co_return fail(v.error());
    version = string_at(*v, {"product"});
    auto major = browser_major(version);
    base::log::info(kTarget, "web view", {{"version", version}});
    if (!major || *major < kMinBrowserMajor)
      co_return std::unexpected(HostError{HostError::Kind::unusable, version});

    auto& targets = firsts[1];
    if (!targets) co_return fail(targets.error());
    if (const json::Value* infos = targets->find("targetInfos"); infos && infos->is_array())
      for (const auto& t : infos->as_array())
        if (string_at(t, {"type"}) == "page") {
          target_id = string_at(t, {"targetId"});
          break;
        }
    if (target_id.empty()) co_return std::unexpected(HostError{HostError::Kind::protocol, "no page target"});
    json::Value attach = obj();
    attach.set("targetId", target_id);
    attach.set("flatten", true);
    auto attached = co_await conn->call("Target.attachToTarget", attach);
    if (!attached) co_return fail(attached.error());
    session = string_at(*attached, {"sessionId"});

    json::Value pattern = obj();
    pattern.set("urlPattern", std::string(kAppOrigin) + "/*");
    pattern.set("requestStage", "Request");
    json::Value documents = obj();
    documents.set("urlPattern", "*");
    documents.set("resourceType", "Document");
    documents.set("requestStage", "Request");
    json::Value images = obj();
    images.set("urlPattern", std::string(vmedia::kOrigin) + "/*");
    images.set("requestStage", "Request");
    json::Value patterns = json::Value::array();
    patterns.push(std::move(pattern));
    patterns.push(std::move(images));
    // Every document request passes the navigation filter, the first load too.
    patterns.push(std::move(documents));
    json::Value fetch = obj();
    fetch.set("patterns", std::move(patterns));
    json::Value ipc = obj();
    ipc.set("name", kIpcBinding);
    json::Value screen_binding = obj();
    screen_binding.set("name", kScreenBinding);
    json::Value shell_binding = obj();
    shell_binding.set("name", kShellBinding);
    shell_binding.set("executionContextName", kShellWorld);
    json::Value bridge = obj();
    bridge.set("source", bridge_source(options.ipc_in_pieces ? kIpcPieceUnits : 0));
    json::Value window_script = obj();
    window_script.set("source", kShellWorldScript);
    window_script.set("worldName", kShellWorld);
    json::Value color = obj();
    color.set("r", kBackground[0]);
    color.set("g", kBackground[1]);
    color.set("b", kBackground[2]);
    color.set("a", 1);
    json::Value background = obj();
    background.set("color", std::move(color));
    // Browser-wide: no downloads, and every new window held at its start.
    json::Value downloads = obj();
    downloads.set("behavior", "deny");
    json::Value auto_attach = obj();
    auto_attach.set("autoAttach", true);
    auto_attach.set("waitForDebuggerOnStart", true);
    auto_attach.set("flatten", true);
    // Written in one go: the page's commands are taken in this order, so the
    // filter, the bindings and the scripts are in place before any navigation
    // that follows them, and the start waits for one round trip, not fifteen
    // (each one slow while the browser's first renderer is still starting).
    std::vector<cdp::Command> steps;
    for (auto m : {"Page.enable", "Runtime.enable", "Inspector.enable", "Page.getFrameTree"})
      steps.push_back({m, obj(), session});
    steps.push_back({"Fetch.enable", std::move(fetch), session});
    steps.push_back({"Runtime.addBinding", std::move(ipc), session});
    steps.push_back({"Runtime.addBinding", std::move(screen_binding), session});
    steps.push_back({"Runtime.addBinding", std::move(shell_binding), session});
    steps.push_back({"Page.addScriptToEvaluateOnNewDocument", std::move(bridge), session});
    steps.push_back({"Page.addScriptToEvaluateOnNewDocument", std::move(window_script), session});
    steps.push_back({"Emulation.setDefaultBackgroundColorOverride", std::move(background), session});
    steps.push_back({"Browser.setDownloadBehavior", std::move(downloads)});
    steps.push_back({"Target.setAutoAttach", std::move(auto_attach)});
    std::optional<std::size_t> zoom_step;
    if (options.zoom != 1.0) {
      zoom_step = steps.size();
      steps.push_back({"Page.addScriptToEvaluateOnNewDocument", zoom_script_params(options.zoom), session});
    }
    constexpr std::size_t kFrameTree = 3;
    // The start document is asked for with the steps, not after their
    // answers: the window's first renderer (the data page's) may take a
    // second to come up on a busy machine, and the commands waiting on it
    // follow the navigation to the app origin's renderer instead. The app
    // page's own request is held until open_app() (see request_paused).
    app_released = options.navigate_at_start;
    json::Value nav = obj();
    nav.set("url", std::string(kAppOrigin) + std::string(kStartPath));
    steps.push_back({"Page.navigate", std::move(nav), session});
    auto answers = co_await conn->call_all(std::move(steps));
    for (auto& r : answers)
      if (!r) co_return fail(r.error());
    top_frame = string_at(*answers[kFrameTree], {"frameTree", "frame", "id"});
    if (zoom_step) zoom_script = string_at(*answers[*zoom_step], {"identifier"});
    if (auto text = string_at(*answers.back(), {"errorText"}); !text.empty())
      co_return std::unexpected(HostError{HostError::Kind::protocol, text});
    if (!options.navigate_at_start) {
      prepared = true;
      if (first_load) {
        first_load->set_value({});
        first_load.reset();
      }
    }
    co_return std::expected<void, HostError>{};
  }

  // Lets the app page's document go (on ex): served now if its request is
  // already waiting, else as it comes.
  void release_app() {
    app_released = true;
    if (held_document.empty()) return;
    std::string request_id = std::exchange(held_document, {});
    std::string url = std::string(kAppOrigin) + "/";
    if (!held_url.empty()) url = std::exchange(held_url, {});
    auto self = shared_from_this();
    asio::post(base::blocking_pool(), [self, request_id = std::move(request_id), url = std::move(url)] {
      self->serve(request_id, url);
    });
  }

  // --- events ---

  void on_event(Event& ev) {
    if (ev.session.empty()) return browser_event(ev);
    if (auto p = popups.find(ev.session); p != popups.end()) return popup_event(p->second, ev);
    if (ev.session != session) return;  // another target's
    const std::string& m = ev.method;
    if (m == "Runtime.bindingCalled") return binding_called(ev.params);
    if (m == "Fetch.requestPaused") return request_paused(ev.params);
    if (m == "Runtime.executionContextCreated") {
      const json::Value* c = ev.params.find("context");
      if (!c) return;
      auto id = int_at(*c, {"id"});
      if (!id) return;
      const json::Value* is_default = path(*c, {"auxData", "isDefault"});
      contexts[*id] = ExecContext{string_at(*c, {"origin"}), string_at(*c, {"name"}), string_at(*c, {"uniqueId"}),
                                  string_at(*c, {"auxData", "frameId"}), is_default && is_default->is_bool() && is_default->as_bool()};
      return;
    }
    if (m == "Runtime.executionContextDestroyed") {
      if (auto id = int_at(ev.params, {"executionContextId"})) {
        contexts.erase(*id);
        joiners.erase(*id);
      }
      return;
    }
    if (m == "Runtime.executionContextsCleared") {
      contexts.clear();
      joiners.clear();
      return;
    }
    if (m == "Page.frameNavigated") {
      if (string_at(ev.params, {"frame", "id"}) == top_frame) top_url = string_at(ev.params, {"frame", "url"});
      return;
    }
    if (m == "Page.loadEventFired") {
      // The first load that counts is the app page's: about:blank, where the
      // window starts, may report its own load late.
      if (!top_url.starts_with(std::string(kAppOrigin) + "/") || is_start_document(top_url)) return;
      if (!loaded) {
        loaded = true;
        if (first_load) {
          first_load->set_value({});
          first_load.reset();
        }
      }
      return;
    }
    if (m == "Page.javascriptDialogOpening") {
      // The page's own dialogs are not shown; a held close answers "stay"
      // and becomes the close request.
      const bool unload = string_at(ev.params, {"type"}) == "beforeunload";
      json::Value answer = obj();
      answer.set("accept", !unload);
      conn->send("Page.handleJavaScriptDialog", std::move(answer), session);
      if (unload && options.on_window_event) {
        auto self = shared_from_this();
        post_to_main([self] { self->options.on_window_event(WindowEvent::close_requested); });
      }
      return;
    }
    if (m == "Inspector.detached") {
      // The page went with its window: the application ends as it closes.
      if (string_at(ev.params, {"reason"}) == "target_closed" && !gone.exchange(true))
        end(HostError{HostError::Kind::failed, "the window closed"});
      return;
    }
    if (m == "Inspector.targetCrashed") {
      base::log::error(kTarget, "web view process failed", {{"kind", "renderer"}, {"code", 0}});
      if (++renderer_crashes == 1) {
        conn->send("Page.reload", obj(), session);
        return;
      }
      // A second crash ends the run like the browser's own end.
      if (!gone.exchange(true)) end(HostError{HostError::Kind::failed, "renderer crashed twice"});
      return;
    }
  }

  // The app's own top-level document in its main world, or none.
  const ExecContext* app_context(std::int64_t id) const {
    auto it = contexts.find(id);
    if (it == contexts.end()) return nullptr;
    return &it->second;
  }

  void binding_called(json::Value& p) {
    auto id = int_at(p, {"executionContextId"});
    if (string_at(p, {"name"}) == kShellBinding) return shell_report(id ? app_context(*id) : nullptr, string_at(p, {"payload"}));
    const bool screen = string_at(p, {"name"}) == kScreenBinding;
    if (!screen && string_at(p, {"name"}) != kIpcBinding) return;
    const ExecContext* c = id ? app_context(*id) : nullptr;
    if (!c || !c->is_default || c->frame_id != top_frame || c->origin != kAppOrigin) {
      // Unanswered: a capture asked from anywhere else never starts.
      base::log::warn(kTarget, "ipc call from another context dropped", {{"scheme", c ? scheme_of(c->origin) : "unknown"}});
      return;
    }
    json::Value* payload = p.find("payload");
    if (!payload || !payload->is_string()) return;
    if (screen) return screen_asked(payload->as_string(), c->unique_id);
    std::string text;
    auto joiner = joiners.try_emplace(*id, cdp::kMessageCeiling).first;
    switch (joiner->second.feed(payload->as_string(), text)) {
      case PieceJoiner::Outcome::whole: break;
      case PieceJoiner::Outcome::incomplete:
        piece_taken(c->unique_id);
        return;
      case PieceJoiner::Outcome::dropped:
        base::log::warn(kTarget, "ipc call piece dropped");
        piece_taken(c->unique_id);
        return;
    }
    auto msg = parse_ipc_message(text);
    std::string().swap(text);
    const std::string unique = c->unique_id;
    if (!msg) {
      base::log::warn(kTarget, "ipc call refused", {{"error", to_string(msg.error())}});
      if (msg.error().id) make_resolver(*msg.error().id, unique).reject(json::Value(to_string(msg.error())));
      return;
    }
    auto call = std::make_shared<IpcCall>(IpcCall{std::move(msg->cmd), std::move(msg->args), std::string(kMainWindow),
                                                  c->origin, make_resolver(msg->id, unique)});
    // A command that needs no main thread runs here, unless an earlier
    // call still waits there. Only this thread posts calls to the main
    // thread: none can start there while this one runs.
    if (options.off_main && main_calls.load(std::memory_order_acquire) == 0 && options.off_main(call->command)) {
      entry.dispatch(std::move(*call));
      refresh_hold();
      return;
    }
    main_calls.fetch_add(1, std::memory_order_relaxed);
    auto self = shared_from_this();
    post_to_main([self, call] {
      self->entry.dispatch(std::move(*call));
      // A call may have started or ended a call, or confirmed the close.
      self->refresh_hold();
      self->main_calls.fetch_sub(1, std::memory_order_release);
    });
  }

  // A capture the app's page starts: "<id>:<token>", answered with the
  // token when the screen arm was fresh, else with nothing.
  void screen_asked(const std::string& ask, const std::string& unique_context) {
    const auto colon = ask.find(':');
    if (colon == std::string::npos || colon == 0 || colon > 10) return;
    for (std::size_t i = 0; i < colon; ++i)
      if (ask[i] < '0' || ask[i] > '9') return;
    const bool allowed = options.take_screen_arm && options.take_screen_arm();
    std::string expr(kScreenAnswerFunction);
    expr += '(';
    expr += ask.substr(0, colon);
    expr += ", ";
    {
      json::Writer w(expr);
      w.string(allowed ? std::string_view(ask).substr(colon + 1) : std::string_view());
    }
    expr += ')';
    json::Value params = obj();
    params.set("expression", std::move(expr));
    params.set("uniqueContextId", unique_context);
    conn->send("Runtime.evaluate", std::move(params), session);
  }

  // Tells the shell's world whether a close waits (the dispatching thread).
  void refresh_hold() {
    if (!options.hold_close) return;
    const bool now = options.hold_close();
    if (now == hold) return;
    hold = now;
    auto self = shared_from_this();
    asio::co_spawn(ex, [self, now]() -> asio::awaitable<void> {
      const std::string set = std::string("globalThis.__brindleHold = ") + (now ? "true" : "false") + ";";
      // New documents start with it, the current one gets it now.
      if (!self->hold_script.empty()) {
        json::Value rm = obj();
        rm.set("identifier", self->hold_script);
        co_await self->conn->call("Page.removeScriptToEvaluateOnNewDocument", std::move(rm), self->session);
      }
      json::Value add = obj();
      add.set("source", set);
      add.set("worldName", kShellWorld);
      auto added = co_await self->conn->call("Page.addScriptToEvaluateOnNewDocument", std::move(add), self->session);
      if (added) self->hold_script = string_at(*added, {"identifier"});
      std::string unique;
      for (const auto& [id, c] : self->contexts)
        if (c.name == kShellWorld && c.frame_id == self->top_frame) unique = c.unique_id;
      if (unique.empty()) co_return;
      json::Value now_p = obj();
      now_p.set("expression", set);
      now_p.set("uniqueContextId", unique);
      self->conn->send("Runtime.evaluate", std::move(now_p), self->session);
    }, asio::detached);
  }

  // A report of the shell's own script, taken from its world in the top frame only.
  void shell_report(const ExecContext* c, const std::string& what) {
    if (!c || c->name != kShellWorld || c->frame_id != top_frame || c->origin != kAppOrigin) {
      base::log::warn(kTarget, "shell report from another context dropped", {{"scheme", c ? scheme_of(c->origin) : "unknown"}});
      return;
    }
    std::optional<WindowEvent> ev;
    if (what == "resize") ev = WindowEvent::resized;
    else if (what == "move") ev = WindowEvent::moved;
    else if (what == "focus") ev = WindowEvent::focused;
    else if (what == "blur") ev = WindowEvent::unfocused;
    if (!ev || !options.on_window_event) return;
    auto self = shared_from_this();
    post_to_main([self, e = *ev] { self->options.on_window_event(e); });
  }

  // Lets the page send its next piece of a call in pieces.
  void piece_taken(const std::string& unique_context) {
    // Evaluated, as the answers are: much sooner run than a function call.
    conn->send_with("Runtime.evaluate", [&](json::Writer& w) {
      w.begin_object();
      w.key("expression");
      w.string(std::string(kPieceTakenFunction) + "()");
      w.key("uniqueContextId");
      w.string(unique_context);
      w.end_object();
    }, session);
  }

  Resolver make_resolver(std::uint64_t id, std::string unique_context) {
    std::weak_ptr<Connection> weak = conn;
    std::string session_id = session;
    return Resolver([weak, session_id, unique_context, id](std::string answer) {
      auto c = weak.lock();
      if (!c) return;
      // __brindleAnswer(id, "<the answer as a string literal>"), evaluated:
      // the browser runs an evaluation in the page much sooner than a call of
      // a function with arguments. By the context's unique id: a page that
      // reloaded meanwhile has another, so an old answer never reaches it.
      // Written from the answering thread itself.
      std::string expr;
      expr.reserve(kAnswerFunction.size() + answer.size() + answer.size() / 8 + 26);
      expr += kAnswerFunction;
      expr += '(';
      expr += std::to_string(id);
      expr += ',';
      json::Writer(expr).string(answer);
      expr += ')';
      std::string().swap(answer);
      c->send_with("Runtime.evaluate", [&](json::Writer& w) {
        w.begin_object();
        w.key("expression");
        w.string(expr);
        w.key("uniqueContextId");
        w.string(unique_context);
        w.end_object();
      }, session_id);
    });
  }

  // --- new windows ---

  void browser_event(Event& ev) {
    if (ev.method == "Target.attachedToTarget") {
      const std::string child = string_at(ev.params, {"sessionId"});
      const std::string id = string_at(ev.params, {"targetInfo", "targetId"});
      const json::Value* waiting = ev.params.find("waitingForDebugger");
      const bool held = waiting && waiting->is_bool() && waiting->as_bool();
      // Our own page (announced for our attach, or attached again by the
      // auto-attach, which its events then go to unheard): left alone.
      if (child.empty() || id == target_id) return;
      if (string_at(ev.params, {"targetInfo", "type"}) != "page") {
        // Not a new window: let it run, and leave it.
        if (held) conn->send("Runtime.runIfWaitingForDebugger", obj(), child);
        json::Value d = obj();
        d.set("sessionId", child);
        conn->send("Target.detachFromTarget", std::move(d));
        return;
      }
      popups[child] = Popup{id, string_at(ev.params, {"targetInfo", "url"}), false};
      json::Value pattern = obj();
      pattern.set("urlPattern", "*");
      pattern.set("resourceType", "Document");
      json::Value patterns = json::Value::array();
      patterns.push(std::move(pattern));
      json::Value fetch = obj();
      fetch.set("patterns", std::move(patterns));
      conn->send("Fetch.enable", std::move(fetch), child);
      conn->send("Runtime.runIfWaitingForDebugger", obj(), child);
      auto self = shared_from_this();
      auto timer = std::make_shared<asio::steady_timer>(ex, kNewWindowWait);
      timer->async_wait([self, timer, child](boost::system::error_code) {
        auto p = self->popups.find(child);
        if (p == self->popups.end() || p->second.done) return;
        p->second.done = true;
        // What it went to without a request (a data URL, say) names the scheme.
        asio::co_spawn(self->ex, [self, child]() -> asio::awaitable<void> {
          auto p = self->popups.find(child);
          if (p == self->popups.end()) co_return;
          json::Value q = obj();
          q.set("targetId", p->second.target_id);
          auto info = co_await self->conn->call("Target.getTargetInfo", std::move(q));
          p = self->popups.find(child);
          if (p == self->popups.end()) co_return;
          std::string url = info ? string_at(*info, {"targetInfo", "url"}) : p->second.url;
          base::log::info("Brindle::window", "new window dropped", {{"scheme", window::scheme_of(url)}});
          self->close_popup(child);
        }, asio::detached);
      });
      return;
    }
    if (ev.method == "Target.detachedFromTarget") {
      const std::string which = string_at(ev.params, {"sessionId"});
      // Our page went with its window: the application ends as it closes.
      if (which == session && !gone.exchange(true)) end(HostError{HostError::Kind::failed, "the window closed"});
      popups.erase(which);
    }
  }

  void popup_event(Popup& p, Event& ev) {
    if (ev.method != "Fetch.requestPaused" || p.done) return;
    p.done = true;
    const std::string url = string_at(ev.params, {"request", "url"});
    json::Value fail = obj();
    fail.set("requestId", string_at(ev.params, {"requestId"}));
    fail.set("errorReason", "BlockedByClient");
    conn->send("Fetch.failRequest", std::move(fail), ev.session);
    if (auto link = window::check_external_link(url)) {
      base::log::info("Brindle::window", "new window routed to the confirm", {{"scheme", window::scheme_of(*link)}});
      if (options.on_external_link) options.on_external_link(std::move(*link));
    } else {
      base::log::info("Brindle::window", "new window dropped", {{"scheme", window::scheme_of(url)}});
    }
    close_popup(ev.session);
  }

  void close_popup(const std::string& child) {
    auto p = popups.find(child);
    if (p == popups.end()) return;
    json::Value c = obj();
    c.set("targetId", p->second.target_id);
    conn->send("Target.closeTarget", std::move(c));
    popups.erase(p);
  }

  void request_paused(json::Value& p) {
    std::string request_id = string_at(p, {"requestId"});
    std::string url = string_at(p, {"request", "url"});
    if (string_at(p, {"resourceType"}) != "Document")
      if (auto image_path = vmedia::path_of(url)) {
        auto self = shared_from_this();
        asio::post(base::blocking_pool(), [self, request_id = std::move(request_id), method = string_at(p, {"request", "method"}),
                                           image_path = std::move(*image_path)] {
          self->serve_image(request_id, method, image_path);
        });
        return;
      }
    if (string_at(p, {"resourceType"}) == "Document" && !window::navigation_filter(*options.allowed, url)) {
      json::Value fail = obj();
      fail.set("requestId", request_id);
      // Aborted, not blocked: a blocked navigation would put chromium's error
      // page in place of ours; an aborted one leaves the page as it was.
      fail.set("errorReason", "Aborted");
      conn->send("Fetch.failRequest", std::move(fail), session);
      return;
    }
    if (!url.starts_with(std::string(kAppOrigin) + "/")) {
      // An allowed document of no page of ours (none today): on its way.
      json::Value go = obj();
      go.set("requestId", request_id);
      conn->send("Fetch.continueRequest", std::move(go), session);
      return;
    }
    if (!app_released && string_at(p, {"resourceType"}) == "Document" && !is_start_document(url)) {
      // The start document went on to the app page before the window was
      // set up: it stays on the dark frame until open_app().
      held_document = std::move(request_id);
      held_url = std::move(url);
      return;
    }
    auto self = shared_from_this();
    asio::post(base::blocking_pool(), [self, request_id = std::move(request_id), url = std::move(url)] {
      self->serve(request_id, url);
    });
  }

  // Answers an intercepted request: its body base64-encoded once, straight
  // into the message, in a buffer made at its size.
  void fulfill(const std::string& request_id, int status, const Headers& headers, std::string_view body) {
    std::size_t size = 4 * ((body.size() + 2) / 3) + request_id.size() + 96;
    for (const auto& [name, value] : headers) size += name.size() + value.size() + 32;
    // A request whose page went meanwhile is unknown to the browser: its
    // refusal of the answer is dropped with it.
    conn->send_with("Fetch.fulfillRequest", [&](json::Writer& w) {
      w.begin_object();
      w.key("requestId");
      w.string(request_id);
      w.key("responseCode");
      w.number(status);
      w.key("responseHeaders");
      w.begin_array();
      for (const auto& [name, value] : headers) {
        w.begin_object();
        w.key("name");
        w.string(name);
        w.key("value");
        w.string(value);
        w.end_object();
      }
      w.end_array();
      if (!body.empty()) {
        w.key("body");
        write_base64(w, body);
      }
      w.end_object();
    }, session, size);
  }

  // On the blocking pool: the stored image, encoded once into the answer.
  void serve_image(const std::string& request_id, const std::string& method, const std::string& image_path) {
    vmedia::Response r = options.vmedia ? options.vmedia(method, image_path) : vmedia::static_response(404);
    std::string_view body;
    if (r.body) body = std::string_view(reinterpret_cast<const char*>(r.body->data()), r.body->size());
    fulfill(request_id, r.status, r.headers, body);
  }

  // On the blocking pool: finds the file and answers the request.
  void serve(const std::string& request_id, const std::string& url) {
    if (is_start_document(url)) {
      std::string page(kStartDocument);
      // The policy puts its nonces into the page.
      std::string csp = context::compose_csp("default-src 'none'", {}, page);
      fulfill(request_id, 200, {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Security-Policy", std::move(csp)}},
              page);
      return;
    }
    std::optional<context::ResolvedAsset> found;
    if (url.starts_with(std::string(kAppOrigin) + "/")) {
      std::string_view rest(url);
      rest.remove_prefix(kAppOrigin.size());
      rest = rest.substr(0, rest.find_first_of("?#"));
      found = context::resolve_request(context.assets, rest);
    }
    if (!found) {
      fulfill(request_id, 404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found");
      return;
    }
    Headers headers{{"Content-Type", std::string(context::content_type(found->key))}};
    if (found->key.ends_with(".html") && !options.csp.empty()) {
      auto hashes = context.assets.csp_hashes(found->key);
      headers.emplace_back("Content-Security-Policy", context::compose_csp(options.csp, hashes, found->bytes));
    }
    fulfill(request_id, 200, headers, found->bytes);
  }

  // --- WindowChannel ---
  CallResult call(std::string method, json::Value params, bool page) override {
    return call_sync(std::move(method), std::move(params), page);
  }
  std::string page_target() const override { return target_id; }
  int browser() const override { return pid; }

  // A protocol call made from another thread, waited for there.
  CallResult call_sync(std::string method, json::Value params, bool on_page = true) {
    // A handle on the blocking pool can outlive the host, and the runtime
    // that would carry its call can stop before the call runs: waiting for
    // the timeout there held the program's end up by half a minute a call.
    if (gone || ended) return std::unexpected(cdp::CdpError{cdp::CdpError::Kind::closed, 0, {}});
    auto promise = std::make_shared<std::promise<CallResult>>();
    auto answer = promise->get_future();
    auto self = shared_from_this();
    asio::co_spawn(ex, [self, promise, method = std::move(method), params = std::move(params), on_page]() mutable -> asio::awaitable<void> {
      if (!self->conn) {
        promise->set_value(std::unexpected(cdp::CdpError{cdp::CdpError::Kind::closed, 0, {}}));
        co_return;
      }
      // Named first: GCC 12 destroys a temporary made inside co_await twice.
      std::string session = on_page ? self->session : std::string();
      auto r = co_await self->conn->call(std::move(method), std::move(params), std::move(session));
      promise->set_value(std::move(r));
    }, asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + cdp::kCallTimeout + std::chrono::seconds(1);
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (ended) return std::unexpected(cdp::CdpError{cdp::CdpError::Kind::closed, 0, {}});
      if (std::chrono::steady_clock::now() >= deadline)
        return std::unexpected(cdp::CdpError{cdp::CdpError::Kind::timeout, 0, {}});
    }
    return answer.get();
  }

  // --- main thread ---

  void drain_jobs() { jobs->drain(); }

  void post_to_main(std::function<void()> fn) { jobs->post(std::move(fn)); }

  void request_exit(int code) {
    if (exit_asked.exchange(true)) return;
    exit_code = code;
    if (loop) g_main_loop_quit(loop);
  }
};

// --- Host ---

std::expected<std::unique_ptr<Host>, HostError> Host::start(base::Runtime& runtime, const context::Context& context,
                                                            InvokeHandler handler, HostOptions options) {
  auto impl = std::make_shared<Impl>(context, std::move(options), std::move(handler), runtime.executor());
  impl->main_thread = std::this_thread::get_id();
  impl->loop = g_main_loop_new(nullptr, FALSE);
  impl->jobs_source = MainJobsSource::attach(impl->jobs);
  if (auto s = impl->spawn(); !s) return std::unexpected(s.error());
  std::future<std::expected<void, HostError>> loaded;
  std::promise<std::expected<void, HostError>> started;
  auto started_future = started.get_future();
  asio::post(impl->ex, [impl, &loaded, started = std::move(started)]() mutable {
    impl->first_load.emplace();
    loaded = impl->first_load->get_future();
    impl->conn->on_event([w = std::weak_ptr<Impl>(impl)](Event& ev) {
      if (auto s = w.lock()) s->on_event(ev);
    });
    impl->conn->on_closed([w = std::weak_ptr<Impl>(impl)] {
      if (auto s = w.lock()) s->pipe_closed();
    });
    impl->conn->start();
    impl->watch_child();
    asio::co_spawn(impl->ex, [impl]() -> asio::awaitable<void> {
      auto r = co_await impl->start_sequence();
      if (!r && impl->first_load) {
        impl->first_load->set_value(std::unexpected(r.error()));
        impl->first_load.reset();
      }
    }, asio::detached);
    started.set_value({});
  });
  started_future.get();
  std::unique_ptr<Host> host(new Host(impl));
  if (loaded.wait_for(kFirstLoad) != std::future_status::ready)
    return std::unexpected(HostError{HostError::Kind::failed, "the page did not load"});
  if (auto r = loaded.get(); !r) return std::unexpected(r.error());
  return host;
}

Host::~Host() {
  auto impl = impl_;
  // Asked to close, the browser writes its profile out; one that does not
  // go in time is killed.
  std::promise<void> closed;
  auto closed_future = closed.get_future();
  asio::post(impl->ex, [impl, closed = std::move(closed)]() mutable {
    impl->gone = true;
    if (impl->exited || !impl->conn) {
      closed.set_value();
      return;
    }
    auto done = std::make_shared<std::promise<void>>(std::move(closed));
    asio::co_spawn(impl->ex, [impl, done]() -> asio::awaitable<void> {
      co_await impl->conn->call("Browser.close", obj(), {}, std::chrono::duration_cast<std::chrono::milliseconds>(kCloseGrace));
      done->set_value();
    }, asio::detached);
  });
  closed_future.wait_for(kCloseGrace + std::chrono::seconds(1));
  // Reaped here whether it went by itself or not.
  // The child watch reaps it on the runtime; one that outstays the grace is killed.
  for (int i = 0; i < 100 && !impl->exited; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!impl->exited) {
    ::kill(impl->pid, SIGKILL);
    for (int i = 0; i < 100 && !impl->exited; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::promise<void> dropped;
  auto dropped_future = dropped.get_future();
  asio::post(impl->ex, [impl, dropped = std::move(dropped)]() mutable {
    impl->exited = true;
    if (impl->conn) impl->conn->close();
    if (impl->pidfd) impl->pidfd->close();
    dropped.set_value();
  });
  dropped_future.wait();
  impl->ended = true;
}

int Host::run() {
  if (!impl_->exit_asked) g_main_loop_run(impl_->loop);
  // What was posted before the end still runs.
  impl_->drain_jobs();
  return impl_->exit_code;
}

std::expected<void, HostError> Host::open_app(bool wait_for_load) {
  auto impl = impl_;
  std::promise<std::expected<void, HostError>> released;
  auto released_future = released.get_future();
  std::future<std::expected<void, HostError>> loaded;
  asio::post(impl->ex, [impl, &loaded, released = std::move(released)]() mutable {
    if (impl->failed || impl->gone) {
      released.set_value(std::unexpected(HostError{HostError::Kind::failed, "the window closed"}));
      return;
    }
    impl->first_load.emplace();
    loaded = impl->first_load->get_future();
    // The start document was asked for as the browser was set up; the app
    // page's request is let go now, or as soon as it comes.
    impl->release_app();
    released.set_value({});
  });
  if (auto r = released_future.get(); !r) return r;
  if (!wait_for_load) return {};
  if (loaded.wait_for(kFirstLoad) != std::future_status::ready)
    return std::unexpected(HostError{HostError::Kind::failed, "the page did not load"});
  return loaded.get();
}

std::expected<json::Value, std::string> Host::protocol(std::string method, json::Value params, bool page) {
  auto r = impl_->call_sync(std::move(method), std::move(params), page);
  if (!r) return std::unexpected(cdp::to_string(r.error()));
  return std::move(*r);
}

void Host::protocol_send(std::string method, json::Value params, bool page) {
  // Written from this thread, in the order of this thread's answers: a
  // permission set before a call's answer is in place when the page goes on.
  // The session is fixed once the start has ended.
  if (impl_->conn) impl_->conn->send(method, params, page ? std::string_view(impl_->session) : std::string_view());
}

const std::string& Host::browser_version() const { return impl_->version; }
int Host::browser_pid() const { return impl_->pid; }

Window* Host::window(std::string_view label) {
  if (label != kMainWindow || impl_->gone) return nullptr;
  if (!impl_->main_window) impl_->main_window = make_cdp_window(std::weak_ptr<WindowChannel>(impl_));
  return impl_->main_window.get();
}

std::shared_ptr<Window> Host::window_handle() {
  if (impl_->gone) return nullptr;
  return make_cdp_window(std::weak_ptr<WindowChannel>(impl_));
}

ShellResult Host::evaluate(std::string script) {
  auto impl = impl_;
  if (impl->gone) return std::unexpected(ShellError{ShellError::Kind::no_window, "the web view is gone"});
  // Without a context id it runs in the top frame's current document; the
  // pipe keeps the order, and this thread's answers and events go out in
  // the order they were made.
  if (!impl->session.empty() && impl->conn)
    impl->conn->send_with("Runtime.evaluate", [&](json::Writer& w) {
      w.begin_object();
      w.key("expression");
      w.string(script);
      w.end_object();
    }, impl->session);
  return {};
}

void Host::post_to_main(std::function<void()> fn) { impl_->post_to_main(std::move(fn)); }

void Host::call_on_main_and_wait(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto f = done.get_future();
  impl_->post_to_main([&] {
    fn();
    done.set_value();
  });
  f.wait();
}

bool Host::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

void Host::exit(int code) { impl_->request_exit(code); }

void Host::automation_eval(std::string expression, bool shell_world,
                           std::function<void(bool, std::string)> done) {
  auto impl = impl_;
  asio::co_spawn(impl->ex, [impl, expression = std::move(expression), shell_world, done = std::move(done)]() -> asio::awaitable<void> {
    json::Value params = obj();
    params.set("expression", expression);
    params.set("awaitPromise", true);
    params.set("returnByValue", true);
    // As if the user did it: what a click may do (open a window) the test may.
    params.set("userGesture", true);
    if (shell_world) {
      std::string unique;
      for (const auto& [id, c] : impl->contexts)
        if (c.name == kShellWorld && c.frame_id == impl->top_frame) unique = c.unique_id;
      if (unique.empty()) {
        done(false, "no shell world");
        co_return;
      }
      params.set("uniqueContextId", unique);
    }
    auto r = co_await impl->conn->call("Runtime.evaluate", std::move(params), impl->session);
    if (!r) {
      done(false, cdp::to_string(r.error()));
      co_return;
    }
    if (const json::Value* ex = r->find("exceptionDetails")) {
      std::string text = string_at(*ex, {"exception", "description"});
      if (text.empty()) text = string_at(*ex, {"text"});
      done(false, text);
      co_return;
    }
    const json::Value* v = path(*r, {"result", "value"});
    done(true, v ? value_json(*v) : std::string("null"));
  }, asio::detached);
}

void Host::automation_screenshot(std::function<void(bool, std::string)> done) {
  auto impl = impl_;
  asio::co_spawn(impl->ex, [impl, done = std::move(done)]() -> asio::awaitable<void> {
    json::Value params = obj();
    params.set("format", "png");
    auto r = co_await impl->conn->call("Page.captureScreenshot", std::move(params), impl->session);
    if (!r) {
      done(false, cdp::to_string(r.error()));
      co_return;
    }
    done(true, string_at(*r, {"data"}));
  }, asio::detached);
}

void Host::automation_collect_garbage(std::function<void(bool, std::string)> done) {
  auto impl = impl_;
  asio::co_spawn(impl->ex, [impl, done = std::move(done)]() -> asio::awaitable<void> {
    auto r = co_await impl->conn->call("HeapProfiler.collectGarbage", obj(), impl->session);
    done(r.has_value(), r ? std::string() : cdp::to_string(r.error()));
  }, asio::detached);
}

void Host::automation_set_files(std::string expression, std::vector<std::string> files,
                                std::function<void(bool, std::string)> done) {
  auto impl = impl_;
  asio::co_spawn(impl->ex, [impl, expression = std::move(expression), files = std::move(files),
                            done = std::move(done)]() -> asio::awaitable<void> {
    json::Value params = obj();
    params.set("expression", expression);
    auto r = co_await impl->conn->call("Runtime.evaluate", std::move(params), impl->session);
    if (!r) {
      done(false, cdp::to_string(r.error()));
      co_return;
    }
    const std::string object = string_at(*r, {"result", "objectId"});
    if (object.empty()) {
      done(false, "the expression names no element");
      co_return;
    }
    json::Value list = json::Value::array();
    for (const auto& f : files) list.push(f);
    json::Value set = obj();
    set.set("files", std::move(list));
    set.set("objectId", object);
    auto s = co_await impl->conn->call("DOM.setFileInputFiles", std::move(set), impl->session);
    if (!s) {
      done(false, cdp::to_string(s.error()));
      co_return;
    }
    done(true, "");
  }, asio::detached);
}

}  // namespace app::shell
