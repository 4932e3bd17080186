#pragma once
// Helpers for the database tests: the sqlite3 shell and
// running a coroutine to its end.
#include "core/testing/run.hpp"
#include "platform/testing/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <optional>
#include <type_traits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <sys/wait.h>

namespace core::profile::testing {

namespace asio = boost::asio;

using platform::testing::TempDir;

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs a shell command and gives its standard output; throws when it fails.
inline std::string shell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed: " + cmd);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + cmd + "\n" + out);
  }
  return out;
}

// The sqlite3 shell's answer to `sql` on the database file, in list mode.
inline std::string sqlite3(const std::filesystem::path& db, const std::string& sql) {
  return shell("sqlite3 -batch -bail " + quote(db.string()) + " " + quote(sql) + " 2>&1");
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// One single-threaded context for the whole test binary: a pool keeps the
// executor it was made on, so the context must outlive every pool.
inline asio::io_context& test_context() {
  static asio::io_context ctx;
  return ctx;
}

// Runs the coroutine on the test context until no work is left.
template <class T>
T run_sync(asio::awaitable<T> aw) {
  return core::testing::run_on(test_context(), std::move(aw), core::testing::RunUntil::idle);
}

}  // namespace core::profile::testing
