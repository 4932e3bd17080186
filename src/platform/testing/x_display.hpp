#pragma once
// A private X display for one test: Xvfb on a free display number (it picks
// one itself) with openbox as its window manager, so that windows map,
// take focus and receive xdotool's keys as on a desktop. Stopped with the
// object.
#include <optional>
#include <vector>
#include <string>
#include <sys/types.h>

namespace platform::testing {

class XDisplay {
 public:
  // None when Xvfb or openbox is not installed or did not start.
  static std::optional<XDisplay> start();
  XDisplay(XDisplay&& o) noexcept;
  XDisplay& operator=(XDisplay&&) = delete;
  XDisplay(const XDisplay&) = delete;
  ~XDisplay();

  // ":N", for DISPLAY.
  const std::string& name() const noexcept { return name_; }

 private:
  XDisplay() = default;
  std::string name_;
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
};

// Runs a program with arguments, waits for it and gives its exit status
// (-1 when it could not run).
int run_program(const std::vector<std::string>& argv);

}  // namespace platform::testing
