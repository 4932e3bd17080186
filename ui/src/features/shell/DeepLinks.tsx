import { useEffect, useMemo } from 'react';
import { useStore } from '../../app/observable';
import { appStore, setPendingInvite } from '../../app/store';
import { deepLinkTake } from '../../bridge/ipc';
import { onDeepLink } from '../../bridge/events';
import { useT } from '../../i18n/useT';
import { Dialog } from '../../ui/Dialog';
import { Button } from '../../ui/controls';
import { showToast } from '../../ui/toasts';
import { authStore } from '../accounts/shared';
import { parseLink } from '../accounts/links';
import { hasCommand, invokeCommand } from '../guilds/bus';
import { DeepLinks } from './deepLinks';

// The join dialog opens through its page command; until the guild screens
// are up, the pending invite carries the link to them.
export function openJoin(text: string): void {
  if (hasCommand('join.open')) invokeCommand('join.open', { text });
  else setPendingInvite(text);
}

export function DeepLinkHandler() {
  const boot = useStore(appStore, (s) => s.boot);
  const profile = useStore(appStore, (s) => s.profile.state);
  const links = useMemo(
    () =>
      new DeepLinks({
        take: deepLinkTake,
        parse: parseLink,
        state: () => ({ ready: appStore.get().boot === 'ready', profile: appStore.get().profile.state }),
        join: openJoin,
        invalid: () => showToast('deeplink.invalid', { tone: 'warn' }),
      }),
    [],
  );
  useEffect(() => {
    void links.take();
    return onDeepLink(() => void links.take());
  }, [links]);
  useEffect(() => {
    void links.handle();
  }, [links, boot, profile]);
  return null;
}

export function HasAccountDialog() {
  const t = useT();
  const shown = useStore(authStore, (s) => s.hasAccount);
  if (!shown) return null;
  const close = () => authStore.set((s) => ({ ...s, hasAccount: null }));
  const invite = shown.inviteText;
  return (
    <Dialog
      title={t('deeplink.has_account.title')}
      testId="deeplink-has-account"
      onClose={close}
      footer={
        invite ? (
          <>
            <Button variant="secondary" onClick={close} data-testid="has-account-close">
              {t('deeplink.has_account.close')}
            </Button>
            <Button
              data-autofocus
              data-testid="has-account-open"
              onClick={() => {
                close();
                openJoin(invite);
              }}
            >
              {t('deeplink.has_account.open_invite')}
            </Button>
          </>
        ) : (
          <Button data-autofocus onClick={close} data-testid="has-account-close">
            {t('deeplink.has_account.close')}
          </Button>
        )
      }
    >
      <p>{t('deeplink.has_account.body')}</p>
      {invite ? <p>{t('deeplink.has_account.invite')}</p> : null}
    </Dialog>
  );
}
