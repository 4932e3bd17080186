// Where the noise engine's files are, and the model's recorded SHA-256.
import modelUrl from '@shiguredo/rnnoise-wasm/dist/rnnoise_simd.wasm?url';
import model from 'virtual:noise-model';

export const NOISE_ASSETS = {
  model: modelUrl,
  sha256: model.sha256,
  rnnoiseWorklet: new URL('./worklets/rnnoise.worklet.js', import.meta.url).href,
  tapWorklet: new URL('./worklets/tap.worklet.js', import.meta.url).href,
};
