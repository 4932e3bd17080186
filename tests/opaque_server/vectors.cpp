/*
 * Turns a JSON file of hex-encoded test vectors into byte strings that tests look up by name, and
 * runs helper programs to collect their output. Loading reads the whole file, parses it, and
 * passes each hex string through from_hex into an OpaqueVector, whose accessors then hand out
 * references to the stored bytes. Malformed input throws at load time, but an absent section or
 * name surfaces only when a test asks for it. Running a program shares no state with the loading.
 */
#include "opaque_server/vectors.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "json/tree.hpp"

extern char** environ;

namespace opaque_server {

std::string capture_output(const std::vector<std::string>& args) {
  if (args.empty()) throw std::invalid_argument("no program");
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  // posix_spawn takes mutable char pointers, so argv points into this copy, which must stay
  // unchanged until the spawn returns.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The first argument is used as a path; PATH is not searched.
  const int rc = posix_spawn(&pid, copy[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or the read loop would never see end of
  // file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  std::string out;
  char buf[4096];
  // Drains the pipe before waiting: a child with more output than the pipe holds would otherwise
  // block on writing while the parent blocks in waitpid.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  return out;
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first digit of a pair is the high half: "a3" gives 10 << 4 | 3 = 163. An empty string
    // gives no bytes.
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

const std::vector<std::uint8_t>& OpaqueVector::input(const std::string& name) const {
  const auto it = inputs.find(name);
  if (it == inputs.end()) throw std::out_of_range("vector has no input " + name);
  return it->second;
}

const std::vector<std::uint8_t>& OpaqueVector::output(const std::string& name) const {
  const auto it = outputs.find(name);
  if (it == outputs.end()) throw std::out_of_range("vector has no output " + name);
  return it->second;
}

std::vector<OpaqueVector> load_opaque_vectors(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = json::parse_value(text);
  if (!doc || !doc->is_array()) throw std::runtime_error("not a JSON array: " + path);

  // Takes a pointer so that a failed find can be passed straight in; the returned reference points
  // into doc.
  auto text_of = [&](const json::Value* v, const char* what) -> const std::string& {
    if (v == nullptr || !v->is_string()) throw std::runtime_error(std::string("vector without ") + what);
    return v->as_string();
  };
  auto hex_map = [&](const json::Value& v, const char* section) {
    std::map<std::string, std::vector<std::uint8_t>> out;
    const json::Value* s = v.find(section);
    if (s == nullptr) return out;
    if (!s->is_object()) throw std::runtime_error(std::string("vector ") + section + " is not an object");
    for (const auto& m : s->members()) out[m.key] = from_hex(text_of(&m.value, m.key.c_str()));
    return out;
  };

  std::vector<OpaqueVector> out;
  for (const auto& v : doc->as_array()) {
    const json::Value* config = v.find("config");
    if (config == nullptr) throw std::runtime_error("vector without config");
    OpaqueVector ov;
    // Only the exact text "True" counts; other strings give false.
    ov.fake = text_of(config->find("Fake"), "Fake") == "True";
    ov.context = from_hex(text_of(config->find("Context"), "Context"));
    ov.inputs = hex_map(v, "inputs");
    ov.intermediates = hex_map(v, "intermediates");
    ov.outputs = hex_map(v, "outputs");
    out.push_back(std::move(ov));
  }
  // An empty array is an error, since a test looping over no vectors would pass without checking
  // anything.
  if (out.empty()) throw std::runtime_error("no vectors in " + path);
  return out;
}

}  // namespace opaque_server
