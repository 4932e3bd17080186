// What a click on a message's link does: an invite goes to the join dialog,
// any other web address to the shell, which asks the user first.
import { coreCall } from '../../bridge/core';
import { openExternal } from '../../bridge/ipc';
import { currentLanguage } from '../../i18n/i18n';
import { showToast } from '../../ui/toasts';
import { hasCommand, invokeCommand } from '../guilds/bus';

const isWeb = (href: string) => href.startsWith('http://') || href.startsWith('https://');

async function invitedBy(href: string): Promise<boolean> {
  if (!hasCommand('join.open')) return false;
  try {
    const parsed = await coreCall<{ kind?: { kind?: unknown } }>({ op: 'link.parse', text: href });
    const kind = parsed?.kind?.kind;
    return kind === 'invite' || kind === 'short';
  } catch {
    // not a link of an instance: an ordinary web address
    return false;
  }
}

export async function openLink(href: string): Promise<void> {
  if (await invitedBy(href)) {
    invokeCommand('join.open', { text: href });
    return;
  }
  if (!isWeb(href)) return;
  const outcome = await openExternal(href, currentLanguage());
  if (outcome === 'failed') showToast('markdown.link.failed', { tone: 'danger' });
}
