// The noise model's SHA-256, recorded from the packaged file when the pages
// are built; the pages refuse to run a model that does not match it.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
export const modelPath = path.resolve(here, '../node_modules/@shiguredo/rnnoise-wasm/dist/rnnoise_simd.wasm');

const id = 'virtual:noise-model';
const resolved = '\0' + id;

export function modelSha256(file = modelPath) {
  return createHash('sha256').update(readFileSync(file)).digest('hex');
}

export function noiseModel() {
  return {
    name: 'brindle-noise-model',
    resolveId(source) {
      return source === id ? resolved : null;
    },
    load(idArg) {
      if (idArg !== resolved) return null;
      this.addWatchFile(modelPath);
      return `export default ${JSON.stringify({ sha256: modelSha256() })};`;
    },
  };
}
