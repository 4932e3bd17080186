#pragma once
// The structured logging front. Everything logs through these calls; the sink
// (stderr by default, the log files in the app, a capture in tests) is
// replaceable. Never pass a secret as a field.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace base::log {

enum class Level { debug, info, warn, error };
std::string_view to_string(Level l);

using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string name;
  Value value;
  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Field(std::string_view n, I v)
      : name(n),
        value(std::is_signed_v<I> ? Value(static_cast<std::int64_t>(v)) : Value(static_cast<std::uint64_t>(v))) {}
};

std::string value_text(const Value& v);

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The named field's text, or empty when absent.
  std::string field(std::string_view name) const;
  bool has(std::string_view name) const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& r) = 0;
};

// Replaces the sink; null restores the default stderr sink.
void set_sink(std::shared_ptr<Sink> sink);
// Records below this level are dropped before reaching the sink.
void set_level(Level l);

// Whether a record of this level reaches the sink: a caller on a hot path
// asks first, so the fields are not built for nothing.
bool enabled(Level l);
void write(Level l, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::error, t, m, f); }

// A sink that keeps every record, for tests. Installs itself while alive and
// puts the previous sink and level back when destroyed.
class Capture : public Sink, public std::enable_shared_from_this<Capture> {
 public:
  static std::shared_ptr<Capture> install(Level level = Level::debug);
  ~Capture() override = default;
  void write(const Record& r) override;
  std::vector<Record> records() const;
  std::vector<Record> with_message(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// RAII handle around Capture::install for tests.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level level = Level::debug);
  ~ScopedCapture();
  Capture& operator*() const { return *cap_; }
  Capture* operator->() const { return cap_.get(); }

 private:
  std::shared_ptr<Capture> cap_;
  std::shared_ptr<Sink> previous_;
  Level previous_level_;
};

}  // namespace base::log
