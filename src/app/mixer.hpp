#pragma once
// The program's name in the system's volume mixer, and requests to the
// mixer worker, which looks for the program's audio sessions again.
//
// On Linux the browser's processes play the sound through libpulse (the
// PulseAudio server, or PipeWire's pulse server), which names each stream
// from its client's properties when the stream is made; no server lets a
// program rename another process's streams afterwards. So the name is given
// once, before the browser starts, through the environment it inherits, and
// there is no worker: a rescan request is dropped, as one made before a
// worker exists would be.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace app::mixer {

enum class MixerRequest : std::uint8_t { AudioChanged, Rescan };

// Sends one request without waiting; false when the worker is gone.
using Sender = std::function<bool(MixerRequest)>;

// The variable libpulse reads its client's properties from; its values win
// over those the browser sets for itself.
inline constexpr std::string_view kPulseOverride = "PULSE_PROP_OVERRIDE";
inline constexpr std::string_view kPulseProperties = "application.name='Brindle' application.icon_name='brindle'";

// Names the streams of every process started from now on. Before any thread
// (it changes this process's environment).
void name_audio_streams();

// No worker on Linux: none.
std::optional<Sender> start_worker();

// The process-wide slot for the worker's sender (set when the worker starts;
// empty clears it).
void set_request_sender(Sender sender);

// Reasons used: "call", "capture", "voice".
void request_rescan(std::string_view reason);

}  // namespace app::mixer
