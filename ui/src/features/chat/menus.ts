// The message, attachment and link menus.
import { translate as t } from '../../i18n/i18n';
import { externalUrlAllowed, openExternal } from '../../bridge/ipc';
import { currentLanguage } from '../../i18n/i18n';
import { mediaUrl } from '../../media/media';
import { registerMenu, type MenuItem, type MenuTarget } from '../../ui/menus';
import { invokeCommand } from '../guilds/bus';
import { channelKey } from '../guilds/types';
import { askDelete, copyText, jumpToMessage, locate, messageRights, resolveMentions, startEdit, togglePin } from './actions';
import { exportAttachment } from './Attachments';
import { isImageType } from './attachments';
import { copyImageOf } from './ImageViewer';
import { messageKey } from './view';

// The selected text when the selection touches this message.
function selectionIn(el: HTMLElement): string {
  const sel = window.getSelection();
  if (!sel || sel.isCollapsed || sel.rangeCount === 0) return '';
  return sel.getRangeAt(0).intersectsNode(el) ? sel.toString() : '';
}

function messageOf(target: MenuTarget) {
  const { host, guildId, channelId, messageId } = target.fields as Record<string, string>;
  const found = locate(host!, guildId!, channelId!, messageId!);
  return found?.message ? { ...found, message: found.message, key: messageKey(channelKey(host!, channelId!), messageId!) } : null;
}

export function registerChatMenus(): () => void {
  const undo = [
    registerMenu('message', {
      id: 'chat.copy-selection',
      group: 10,
      items: (target) => {
        const text = selectionIn(target.el);
        return text ? [{ id: 'copy-selection', label: t('app.menu.copy'), shortcut: 'Ctrl+C', run: () => void copyText(text) }] : [];
      },
    }),
    registerMenu('message', {
      id: 'chat.actions',
      group: 20,
      items: (target) => {
        const found = messageOf(target);
        if (!found) return [];
        const { entry, channel, message: m, key } = found;
        const r = messageRights(entry, channel, m);
        const items: MenuItem[] = [];
        if (m.reference && !m.reference.deleted) items.push({ id: 'jump-original', label: t('chat.menu.jump_original'), run: () => void jumpToMessage(entry.host, m.channel_id, m.reference!.message_id) });
        if (r.reply) items.push({ id: 'reply', label: t('chat.menu.reply'), run: () => invokeCommand('composer.reply', { host: entry.host, guildId: entry.full.guild.id, channelId: channel.id, messageId: m.id }) });
        if (r.edit) items.push({ id: 'edit', label: t('chat.menu.edit'), run: () => startEdit(key) });
        if (r.pin) items.push({ id: 'pin', label: t(m.pinned_at_ms ? 'chat.pin.unpin' : 'chat.pin.pin'), run: () => void togglePin(entry, m) });
        if (r.own) items.push({ id: 'delete', label: t('chat.message.delete'), danger: true, run: () => askDelete(key) });
        return items;
      },
    }),
    registerMenu('message', {
      id: 'chat.moderate',
      group: 80,
      items: (target) => {
        const found = messageOf(target);
        if (!found) return [];
        const r = messageRights(found.entry, found.channel, found.message);
        return r.moderate ? [{ id: 'delete-other', label: t('chat.message.delete'), danger: true, run: () => askDelete(found.key) }] : [];
      },
    }),
    registerMenu('message', {
      id: 'chat.copy-text',
      group: 90,
      items: (target) => {
        const found = messageOf(target);
        if (!found) return [];
        const text = resolveMentions(found.message.content, found.entry.full.members, t('chat.message.unknown_author'));
        return [{ id: 'copy-text', label: t('chat.menu.copy'), disabled: found.message.content === '', run: () => void copyText(text) }];
      },
    }),
    registerMenu('attachment', {
      id: 'chat.attachment',
      group: 20,
      items: (target) => {
        const { host, sha256, name, mime } = target.fields as Record<string, string>;
        const items: MenuItem[] = [{ id: 'save', label: t('chat.attachment.save_menu'), run: () => void exportAttachment(host!, { sha256: sha256!, name: name! }) }];
        if (isImageType(mime!)) items.push({ id: 'copy-image', label: t('chat.attachment.copy_image'), run: () => void copyImageOf(mediaUrl('attachment', sha256!)) });
        return items;
      },
    }),
    registerMenu('link', {
      id: 'chat.link',
      group: 10,
      items: (target) => {
        const href = target.fields.href!;
        return [
          { id: 'open-link', label: t('chat.link.open'), disabled: !externalUrlAllowed(href), run: () => void openExternal(href, currentLanguage()) },
          { id: 'copy-link', label: t('chat.link.copy'), run: () => void copyText(href, 'chat.toast.link_copied', 'chat.toast.link_copy_failed') },
        ];
      },
    }),
  ];
  return () => undo.forEach((u) => u());
}
