#pragma once
// The standalone test instance run as a child process: its ready line, and
// with `control` a pipe to its standard input for commands
// (instance/control.hpp), answered one line each on its standard output.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "instance/json.hpp"

namespace instance {

class Process {
 public:
  Process(const std::string& binary, const std::string& config_path, bool control = false) {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a driver that crashed
      ::dup2(out[1], 1);
      ::dup2(in[0], 0);
      for (int fd : {out[0], out[1], in[0], in[1]}) ::close(fd);
      if (control) {
        ::execl(binary.c_str(), binary.c_str(), "--config", config_path.c_str(), "--control", nullptr);
      } else {
        ::execl(binary.c_str(), binary.c_str(), "--config", config_path.c_str(), nullptr);
      }
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    out_ = ::fdopen(out[0], "r");
    in_ = ::fdopen(in[1], "w");
  }
  ~Process() {
    if (in_) std::fclose(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (out_) std::fclose(out_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Ends its input: with --control, the instance then stops.
  void close_input() {
    if (in_) std::fclose(in_);
    in_ = nullptr;
  }
  // The child's exit status, once it has ended by itself.
  int wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }

  // The next line of its output without the newline; empty at its end.
  std::string line() {
    std::string s;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) s += static_cast<char>(c);
    return s;
  }

  // One command and its answer, parsed; a refused command or a lost child
  // throws with the instance's text.
  json::Value command(const std::vector<std::string>& words) {
    std::string text = "[";
    for (const auto& w : words) {
      if (text.size() > 1) text += ',';
      text += json::quote(w);
    }
    text += "]\n";
    if (std::fputs(text.c_str(), in_) < 0 || std::fflush(in_) != 0) throw std::runtime_error("the instance is gone");
    const std::string answer = line();
    auto v = json::parse(answer);
    if (!v || !v->is(json::Value::Type::Object)) throw std::runtime_error("no answer from the instance: " + answer);
    if (const auto* e = v->find("error")) throw std::runtime_error(words.front() + ": " + e->text);
    const auto* ok = v->find("ok");
    if (!ok) throw std::runtime_error("no answer from the instance: " + answer);
    return *ok;
  }
  // The same for a command whose answer is a text.
  std::string text(const std::vector<std::string>& words) { return command(words).text; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  FILE* in_ = nullptr;
};

}  // namespace instance
