// Stands in for the program in the restart tests: writes its arguments, the
// restart marker and its open descriptors to the file named by
// BRINDLE_PROBE_OUT (via a temporary name, so a reader never sees half).
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("BRINDLE_PROBE_OUT");
  if (!out) return 2;
  std::set<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      if (fd != ::dirfd(d)) fds.insert(fd);
    }
    ::closedir(d);
  }
  std::string text;
  for (int i = 1; i < argc; ++i) text += std::string("arg ") + argv[i] + "\n";
  const char* marker = std::getenv("BRINDLE_RESTARTED");
  text += std::string("restarted ") + (marker ? marker : "<unset>") + "\n";
  text += "fds";
  for (int fd : fds) text += " " + std::to_string(fd);
  text += "\n";
  const std::string tmp = std::string(out) + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 3;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return std::rename(tmp.c_str(), out) == 0 ? 0 : 4;
}
