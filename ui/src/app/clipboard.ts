// The Paste entry of the text context menu reads through this reader.
let reader: (() => Promise<string | null>) | null = null;

export function setTextPasteReader(read: () => Promise<string | null>): void {
  reader = read;
}

export function textPasteReader(): (() => Promise<string | null>) | null {
  return reader;
}
