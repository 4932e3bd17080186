// The stream menu of a stage tile.
import { prefsStore, updatePrefs } from '../../bridge/prefs';
import { translate } from '../../i18n/i18n';
import { registerMenu, type MenuItem } from '../../ui/menus';
import { accountDoc, setEntry } from '../guilds/accountStore';
import { tileKey, type TileSource } from './model';
import { video } from './runtime';
import { enterFullscreen } from './Stage';

const VOLUME_STEP = 5;
const VOLUME_MAX = 200;

export function registerStreamMenu(): () => void {
  return registerMenu('stream', {
    id: 'video.stream',
    group: 30,
    items: (target) => {
      const { host, userId, source } = target.fields as Record<string, string>;
      const s = video.state;
      const key = tileKey(userId!, source as TileSource);
      const tile = s.tiles.find((x) => x.key === key);
      if (!tile) return [];
      const prefs = prefsStore.get();
      const items: MenuItem[] = [];
      const remoteShare = !tile.local && tile.source === 'screen_share';
      if (remoteShare && tile.watching) {
        const vk = `${host}|${userId}`;
        const doc = accountDoc.get();
        items.push(
          { type: 'slider', id: 'video.stream.volume', label: translate('video.stream.volume'), min: 0, max: VOLUME_MAX, step: VOLUME_STEP, value: doc.streamVolume[vk] ?? 100, format: (v) => translate('video.stream.volume_value', { pct: v }), change: (v) => setEntry('streamVolume', vk, v === 100 ? undefined : v) },
          { type: 'check', id: 'video.stream.mute', label: translate('video.stream.mute'), checked: doc.streamMuted[vk] === true, toggle: (on) => setEntry('streamMuted', vk, on ? true : undefined) },
        );
      }
      if (tile.watching) {
        items.push({ id: 'video.fullscreen', label: translate('video.action.fullscreen'), run: () => void enterFullscreen(key) });
        items.push({ id: 'video.pin', label: translate(s.focused === key ? 'video.action.unpin' : 'video.action.pin'), run: () => video.focus(key) });
      }
      items.push({ type: 'check', id: 'video.hide_nonvideo', label: translate('video.menu.hide_nonvideo'), checked: prefs.videoHideNonVideo, toggle: (on) => updatePrefs({ videoHideNonVideo: on }) });
      if (tile.local && tile.source === 'camera') items.push({ type: 'check', id: 'video.hide_self', label: translate('video.menu.hide_self_camera'), checked: prefs.videoHideSelf, toggle: (on) => updatePrefs({ videoHideSelf: on }) });
      if (tile.local && tile.source === 'screen_share') items.push({ type: 'check', id: 'video.hide_self_screen', label: translate('video.menu.hide_self_screen'), checked: prefs.videoHideSelfScreen, toggle: (on) => updatePrefs({ videoHideSelfScreen: on }) });
      if (remoteShare) items.push({ id: 'video.watch', label: translate(tile.watching ? 'video.watch.stop' : 'video.watch.button'), run: () => video.setWatch(key, !tile.watching) });
      return items;
    },
  });
}
