// The second start's side: claim, or connect, check, send, wait for "ok".
#include <sys/socket.h>

#include <cerrno>
#include <future>
#include <thread>

#include "app/single/single.hpp"
#include "base/log.hpp"

namespace app::single {
namespace {

using namespace std::chrono_literals;
using platform::ChannelError;
using platform::posix::Fd;

constexpr std::string_view kClientTarget = "Brindle";
// A restarted process waits this long in all, in pauses of 100 ms, for the
// process that restarted it to let go of the channel.
constexpr auto kRestartWait = 10s;
constexpr auto kRestartPause = 100ms;
// A server whose queue is full is tried again every 50 ms for 2 s.
constexpr auto kBusyWait = 2s;
constexpr auto kBusyPause = 50ms;
// An owner that ends between a failed claim and the connect is raced for
// again, at most this many more times.
constexpr int kMoreRounds = 2;
// The running program answers at once; one that does not within this is
// taken as gone, and this start goes on by itself.
constexpr auto kReplyWait = 10s;
// "ok\n" or "err\n" fit.
constexpr std::size_t kReplyBytes = 8;

struct NewRound {};
struct Failed {
  std::string text;
};
using Attempt = std::variant<HandedOver, NewRound, Failed>;

int send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The reply reader runs on a detached thread that owns the stream; a reader
// stuck on a server that never answers ends with the process.
bool acknowledged(Fd stream) {
  std::promise<bool> answer;
  auto future = answer.get_future();
  try {
    std::thread([stream = std::move(stream), answer = std::move(answer)]() mutable {
      answer.set_value(read_reply(std::move(stream)));
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  if (future.wait_for(kReplyWait) != std::future_status::ready) return false;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return false;
  }
}

Attempt hand_over(const platform::LocalChannel& channel, const std::string& name, const std::string& line,
                  bool has_link, const ChannelError& claim_error, int& rounds) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
  Fd stream;
  for (;;) {
    auto connected = channel.connect(name);
    if (connected) {
      stream = std::move(*connected);
      break;
    }
    const auto& e = connected.error();
    if (e.kind == ChannelError::Kind::Busy && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kBusyPause);
      continue;
    }
    if (e.kind == ChannelError::Kind::NotFound) {
      if (rounds < kMoreRounds) {
        ++rounds;
        return NewRound{};
      }
      return Failed{"pipe not claimable (" + claim_error.message + ") and not served"};
    }
    return Failed{"open: " + e.message};
  }
  if (!channel.peer_is_this_user(stream.get())) return Failed{"the pipe's server is not this Windows user"};
  // Letting the running program take the foreground needs no grant here.
  if (const int err = send_all(stream.get(), line); err != 0) return Failed{"write: " + platform::error_phrase(err)};
  if (!acknowledged(std::move(stream))) return Failed{"the running Brindle did not acknowledge"};
  base::log::info(kClientTarget, "handed over to the running Brindle", {{"has_link", has_link}});
  return HandedOver{0};
}

}  // namespace

Outcome claim_or_hand_over(const cli::CommandLine& cmd, const std::filesystem::path& data_dir, bool restarted,
                           const platform::LocalChannel& channel) {
  const std::string name = pipe_name(data_dir);
  auto waited = std::chrono::milliseconds(0);
  int rounds = 0;
  for (;;) {
    auto claimed = channel.claim(name);
    if (claimed) return Owner{std::make_shared<PipeServer>(PipeServer{std::move(*claimed), name})};
    const ChannelError claim_error = claimed.error();
    // Never reset, not even by a new round: the wait is for one predecessor.
    if (restarted && waited < kRestartWait) {
      std::this_thread::sleep_for(kRestartPause);
      waited += kRestartPause;
      continue;
    }
    Attempt attempt;
    if (auto line = hello_line(cmd.link); !line)
      attempt = Failed{line.error()};
    else
      attempt = hand_over(channel, name, *line, cmd.link.has_value(), claim_error, rounds);
    if (std::holds_alternative<NewRound>(attempt)) continue;
    if (auto* done = std::get_if<HandedOver>(&attempt)) return *done;
    base::log::warn(kClientTarget, "single instance not available: starting without it",
                    {{"error", std::get<Failed>(attempt).text}, {"restarted", restarted}});
    return NotAvailable{};
  }
}

bool read_reply(Fd stream) {
  char reply[kReplyBytes];
  ssize_t n;
  do n = ::read(stream.get(), reply, sizeof(reply));
  while (n < 0 && errno == EINTR);
  return n >= 2 && reply[0] == 'o' && reply[1] == 'k';
}

}  // namespace app::single
