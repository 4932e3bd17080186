// The diagnostics text is built by the About section; screens that offer
// "Copy diagnostics" ask for it here with their own lines.
export interface DiagnosticsExtra {
  voice_path?: string;
  ping_ms?: number | null;
  instance_ms?: number | null;
  last_error?: string;
}

type Builder = (extra: DiagnosticsExtra) => string;

let builder: Builder | null = null;

export function setDiagnosticsBuilder(b: Builder | null): void {
  builder = b;
}

// Null while no builder is registered.
export function diagnosticsText(extra: DiagnosticsExtra = {}): string | null {
  return builder ? builder(extra) : null;
}
