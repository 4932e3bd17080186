// The Paste entry of the text context menu reads through this reader.
let reader: (() => Promise<string | null>) | null = null;

export function setTextPasteReader(read: () => Promise<string | null>): void {
  reader = read;
}

export function textPasteReader(): (() => Promise<string | null>) | null {
  return reader;
}

// Writes text to the clipboard: directly, else through a hidden text area and
// the copy command (which works where the clipboard API is refused).
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // fall through to the copy command
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.className = 'clipboard-helper';
  area.setAttribute('aria-hidden', 'true');
  const focused = document.activeElement as HTMLElement | null;
  document.body.append(area);
  try {
    area.select();
    return document.execCommand('copy');
  } catch {
    return false;
  } finally {
    area.remove();
    focused?.focus?.();
  }
}
