#pragma once
// Requests to the volume-mixer worker: it looks for the program's audio
// sessions again. A request made before the worker exists is dropped.
#include <cstdint>
#include <functional>
#include <string_view>

namespace app::mixer {

enum class MixerRequest : std::uint8_t { AudioChanged, Rescan };

// Sends one request without waiting; false when the worker is gone.
using Sender = std::function<bool(MixerRequest)>;

// The process-wide slot for the worker's sender (set when the worker starts;
// empty clears it).
void set_request_sender(Sender sender);

// Reasons used: "call", "capture", "voice".
void request_rescan(std::string_view reason);

}  // namespace app::mixer
