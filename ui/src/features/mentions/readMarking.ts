// The message view marks its channel read while it is read: at the bottom of
// an attached window, in a visible, focused page.
import { useEffect } from 'react';
import { channelKey } from '../guilds/types';
import { tracker } from './state';

export function markChannelRead(host: string, channelId: string, upTo?: string | null): void {
  tracker.markRead(channelKey(host, channelId), upTo);
}

export function useReadMarking(host: string, channelId: string, newestId: string | null, atBottom: boolean, attached: boolean): void {
  useEffect(() => {
    const check = () => {
      if (newestId && atBottom && attached && document.visibilityState === 'visible' && document.hasFocus()) markChannelRead(host, channelId, newestId);
    };
    check();
    window.addEventListener('focus', check);
    document.addEventListener('visibilitychange', check);
    return () => {
      window.removeEventListener('focus', check);
      document.removeEventListener('visibilitychange', check);
    };
  }, [host, channelId, newestId, atBottom, attached]);
}
