// One audio context at the device's rate for what the pages play or measure
// outside the microphone chain (cues, the volume boost, level meters, the
// client's processor context): each context holds an output stream and a
// render thread of its own for as long as it lives.
let shared: AudioContext | null = null;

// A context made before the user's first gesture starts suspended: each use
// asks it to run, which the browser grants once the page has had a gesture.
export function sharedAudioContext(): AudioContext {
  if (!shared || shared.state === 'closed') shared = new AudioContext();
  if (shared.state === 'suspended') void shared.resume().catch(() => {});
  return shared;
}
