#pragma once
// Test hooks only: a local socket through which tests drive the running
// shell. One JSON text per line each way:
//   {"id":1,"op":"eval","expr":"…","world":"shell"?}  → {"id":1,"ok":<value>} or {"id":1,"err":"…"}
//   {"id":2,"op":"screenshot"}                         → {"id":2,"ok":"<base64 PNG>"}
//   {"id":3,"op":"info"}                               → {"id":3,"ok":{"browser_pid":n,"version":"…"}}
//   {"id":4,"op":"exit","code":0}                      → {"id":4,"ok":null}, then the shell ends
//   {"id":5,"op":"set_files","expr":"…","files":["/a"]} → {"id":5,"ok":null}: the file input the
//                                                          expression names holds these files
// Expressions run in the page's top frame (awaiting a promise, the value
// returned by value).
#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app/shell/host.hpp"

namespace app::shell {

class AutomationServer {
 public:
  // Listens at the socket path (a stale socket there is replaced).
  static std::expected<std::unique_ptr<AutomationServer>, std::string> start(boost::asio::any_io_executor ex,
                                                                             std::filesystem::path socket, Host& host);
  ~AutomationServer();

  struct Impl;

 private:
  explicit AutomationServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace app::shell
