/*
 * Carries log records from the calling code to one replaceable sink, with a level threshold in
 * front. A write checks the level, copies its arguments into a record, takes a reference to the
 * current sink and calls it. Sink and level live in one process-wide state. Captures swap
 * themselves in there, and the scoped form puts the earlier pair back.
 */
#include "base/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <shared_mutex>

namespace base::log {
namespace {

class StderrSink : public Sink {
 public:
  // The line is built whole and handed over in one call, so lines from several threads do not mix.
  // A record reads like "WARN net: slow ms=12"; values are not quoted.
  void write(const Record& r) override {
    std::string line = fmt::format("{} {}: {}", to_string(r.level), r.target, r.message);
    for (const auto& f : r.fields) line += fmt::format(" {}={}", f.name, value_text(f.value));
    line += '\n';
    std::fputs(line.c_str(), stderr);
  }
};

// The mutex guards the sink pointer, not calls into the sink; the level is atomic and needs no
// lock.
struct State {
  std::shared_mutex mu;
  std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  std::atomic<Level> level{Level::info};
};

// Built on first use, so logging also works during static initialization.
State& state() {
  static State s;
  return s;
}

// Returns an owning copy, so a sink replaced meanwhile lives until the write that uses it ends.
std::shared_ptr<Sink> current_sink() {
  auto& s = state();
  std::shared_lock lock(s.mu);
  return s.sink;
}

}  // namespace

std::string_view to_string(Level l) {
  switch (l) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

std::string value_text(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else return fmt::format("{}", x);
      },
      v);
}

// With duplicate names the first field wins. Empty text may also be the field's real value; has()
// tells the two apart.
std::string Record::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return value_text(f.value);
  return {};
}

bool Record::has(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return true;
  return false;
}

void set_sink(std::shared_ptr<Sink> sink) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.sink = sink ? std::move(sink) : std::make_shared<StderrSink>();
}

void set_level(Level l) { state().level.store(l); }

bool enabled(Level l) { return l >= state().level.load(std::memory_order_relaxed); }

// The record owns copies of its texts, so a sink may keep it after the caller's views are gone.
void write(Level l, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (l < state().level.load()) return;
  Record r{l, std::string(target), std::string(message), std::vector<Field>(fields)};
  current_sink()->write(r);
}

std::shared_ptr<Capture> Capture::install(Level level) {
  auto c = std::make_shared<Capture>();
  set_sink(c);
  set_level(level);
  return c;
}

void Capture::write(const Record& r) {
  std::lock_guard lock(mu_);
  records_.push_back(r);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<Record> Capture::with_message(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const auto& r : records_)
    if (r.message == message) out.push_back(r);
  return out;
}

void Capture::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

// The old sink and level are read before the body installs the capture. Installing in the
// initializer list would come first, as cap_ is declared first, and would save the capture itself.
ScopedCapture::ScopedCapture(Level level)
    : previous_(current_sink()), previous_level_(state().level.load()) {
  cap_ = Capture::install(level);
}

// Nested scopes must end in reverse order, or an older sink comes back too early.
ScopedCapture::~ScopedCapture() {
  set_sink(previous_);
  set_level(previous_level_);
}

}  // namespace base::log
