// The small program the updater trials install as `brindle`, never
// installed itself. It reads behaviour.txt beside it: a first line naming
// this version, then one of
//   exit N | segv | sleep SECONDS | migrate FILE LEVEL (writes {"migration":LEVEL}
//   into FILE, relative to its folder, then exits 101)
// and appends "<name> started" and, unless it crashes, "<name> ended" to
// data/runs.log beside it.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

void note(const std::filesystem::path& folder, const std::string& line) {
  std::ofstream out(folder / "data" / "runs.log", std::ios::app);
  out << line << "\n";
}

}  // namespace

int main() {
  std::error_code ec;
  const auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) return 3;
  std::ifstream in(folder / "behaviour.txt");
  std::string name, action;
  std::getline(in, name);
  std::getline(in, action);
  std::istringstream words(action);
  std::string verb;
  words >> verb;
  note(folder, name + " started");
  if (verb == "segv") {
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
  }
  if (verb == "sleep") {
    double s = 0;
    words >> s;
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
  }
  if (verb == "migrate") {
    std::string file;
    long level = 0;
    words >> file >> level;
    std::ofstream(folder / file) << "{\"migration\":" << level << "}";
    note(folder, name + " ended");
    return 101;
  }
  int code = 0;
  if (verb == "exit") words >> code;
  note(folder, name + " ended");
  return code;
}
