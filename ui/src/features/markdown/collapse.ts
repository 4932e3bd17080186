// Whether a message body is long enough to be shown clipped. Code blocks count
// as drawn: a long one is itself collapsed to a few lines.
import { COLLAPSED_CODE_LINES } from './CodeBlock';

export const CLIP_LINES = 25;
export const CLIP_CHARS = 2000;
// What a collapsed code block takes on screen, in lines and characters.
const COLLAPSED_BLOCK_LINES = 18;
const COLLAPSED_BLOCK_CHARS = 960;
// A drawn block's frame and copy button.
const BLOCK_FRAME_LINES = 2;

export interface Estimate {
  lines: number;
  chars: number;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

export function collapseEstimate(source: string): Estimate {
  let lines = 0;
  let chars = 0;
  let fence: string | null = null;
  let blockLines = 0;
  let blockChars = 0;
  const endBlock = () => {
    if (blockLines > COLLAPSED_CODE_LINES) {
      lines += COLLAPSED_BLOCK_LINES;
      chars += COLLAPSED_BLOCK_CHARS;
    } else {
      lines += blockLines + BLOCK_FRAME_LINES;
      chars += blockChars;
    }
    blockLines = 0;
    blockChars = 0;
  };
  for (const line of source.split('\n')) {
    const m = FENCE.exec(line);
    if (fence === null) {
      if (m) fence = m[1]!;
      else {
        lines++;
        chars += line.length;
      }
    } else if (m && m[1]![0] === fence[0] && m[1]!.length >= fence.length && line.trim() === m[1]) {
      fence = null;
      endBlock();
    } else {
      blockLines++;
      blockChars += line.length;
    }
  }
  if (fence !== null) endBlock();
  return { lines, chars };
}

export const shouldClip = (e: Estimate) => e.lines > CLIP_LINES || e.chars > CLIP_CHARS;

// The expanded bodies, newest last; the oldest is forgotten past the limit.
export const MAX_EXPANDED = 500;
const expanded = new Set<string>();

export const isExpanded = (id: string) => expanded.has(id);

export function setExpanded(id: string, on: boolean): void {
  expanded.delete(id);
  if (!on) return;
  expanded.add(id);
  if (expanded.size > MAX_EXPANDED) expanded.delete(expanded.values().next().value!);
}
