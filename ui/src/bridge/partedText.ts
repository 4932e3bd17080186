// A long text kept as the parts it was built from. The shell's bridge writes
// it into a call as one JSON string, part after part across tasks, so the
// page never builds it whole; anything else that stringifies it gets the
// joined text.
export const TEXT_PARTS = Symbol.for('brindle.textParts');

export interface PartedText {
  readonly [TEXT_PARTS]: readonly string[];
  readonly length: number;
  toJSON(): string;
}

export function partedText(parts: readonly string[]): PartedText {
  const length = parts.reduce((n, p) => n + p.length, 0);
  return Object.freeze({ [TEXT_PARTS]: Object.freeze([...parts]), length, toJSON: () => parts.join('') });
}

export const isPartedText = (v: unknown): v is PartedText => typeof v === 'object' && v !== null && Array.isArray((v as Record<symbol, unknown>)[TEXT_PARTS]);

export const textOf = (v: string | PartedText): string => (typeof v === 'string' ? v : v.toJSON());
