/*
 * Puts the program's name into the environment for libpulse and keeps one mutex-guarded slot for a
 * request sender, which stays empty unless set_request_sender fills it.
 */
#include "app/mixer.hpp"

#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/log.hpp"

namespace app::mixer {
namespace {

std::mutex g_mu;
std::shared_ptr<const Sender> g_sender;

}  // namespace

void name_audio_streams() {
  ::setenv(std::string(kPulseOverride).c_str(), std::string(kPulseProperties).c_str(), 1);
}

std::optional<Sender> start_worker() { return std::nullopt; }

void set_request_sender(Sender sender) {
  std::lock_guard lock(g_mu);
  // An empty function clears the slot.
  g_sender = sender ? std::make_shared<const Sender>(std::move(sender)) : nullptr;
}

void request_rescan(std::string_view reason) {
  std::shared_ptr<const Sender> sender;
  {
    // Copies the pointer under the lock and sends after releasing it, so a sender replaced
    // meanwhile stays alive for this call.
    std::lock_guard lock(g_mu);
    sender = g_sender;
  }
  if (!sender) return;
  base::log::debug("Brindle::mixer", "mixer rescan", {{"reason", reason}});
  (void)(*sender)(MixerRequest::Rescan);
}

}  // namespace app::mixer
