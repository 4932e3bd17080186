// The fake microphone's input: espeak-ng speech over sox's pink noise, as
// 48 kHz mono 16-bit WAV (the browser loops it). Made on first use.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export function speechFixture(dir = mkdtempSync(path.join(tmpdir(), 'media-room-'))) {
  const out = path.join(dir, 'speech-noise.wav');
  if (existsSync(out)) return out;
  const speech = path.join(dir, 'speech.wav');
  const speech48 = path.join(dir, 'speech48.wav');
  const noise = path.join(dir, 'noise.wav');
  execFileSync('espeak-ng', ['-v', 'en', '-s', '150', '-w', speech, 'Testing one two three. The quick brown fox jumps over the lazy dog. Can everyone hear me in the lounge?']);
  execFileSync('sox', [speech, '-r', '48000', '-c', '1', '-b', '16', speech48]);
  const seconds = execFileSync('soxi', ['-D', speech48]).toString().trim();
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', noise, 'synth', seconds, 'pinknoise', 'vol', '0.05']);
  execFileSync('sox', ['-m', speech48, noise, '-b', '16', out]);
  return out;
}

export const fixtureTools = () => ['espeak-ng', 'sox', 'soxi'].filter((t) => {
  try {
    execFileSync('which', [t], { stdio: 'ignore' });
    return false;
  } catch {
    return true;
  }
});
