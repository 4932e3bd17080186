import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { useStore } from '../../app/observable';
import { prefsStore } from '../../bridge/prefs';
import { useLanguage, useT } from '../../i18n/useT';
import { invokeCommand } from '../guilds/bus';
import { useHostLimits } from '../guilds/limits';
import type { GuildEntry } from '../guilds/store';
import { channelKey, type Channel } from '../guilds/types';
import { askDelete, chatErrorKey, editMessage } from './actions';
import { counter } from './compose';
import { loadedEmoji, replaceShortcodes } from './emoji';
import { editDoc, fromWire, type MentionDoc } from './mentionDoc';
import { docToWire, protectTyped } from './members';
import type { Member } from '../guilds/types';
import { ShortcodeSuggestions, useShortcodeCompletion } from './Suggestions';
import type { Message } from './types';
import { messageKey, patchView } from './view';


// What is sent: spans and typed names to tokens, shortcodes to emoji, trimmed.
export const wireOf = (doc: MentionDoc, members: readonly Member[], lang?: string) => replaceShortcodes(docToWire(doc, members, lang), loadedEmoji()?.byCode ?? null).trim();

export function InlineEditor({ entry, channel, m }: { entry: GuildEntry; channel: Channel; m: Message }) {
  const t = useT();
  const lang = useLanguage();
  const spellcheck = useStore(prefsStore, (p) => p.spellcheck);
  const limits = useHostLimits(entry.host);
  const [doc, setDoc] = useState<MentionDoc>(() => protectTyped(fromWire(m.content, entry.full.members, t('chat.message.unknown_author')), entry.full.members, lang));
  const [errorKey, setErrorKey] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);
  const wire = wireOf(doc, entry.full.members, lang);
  const count = counter(doc.text, wire, limits.messageChars);
  const completion = useShortcodeCompletion(field, doc.text, (text, caret) => setDoc((d) => editDoc(d, text, caret)));

  useEffect(() => {
    const el = field.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(el.value.length, el.value.length);
  }, []);

  const close = () => {
    patchView({ editing: null });
    invokeCommand('composer.focus', {});
  };

  const save = async () => {
    if (busy) return;
    if (wire === '' && (m.attachments ?? []).length === 0) {
      askDelete(messageKey(channelKey(entry.host, channel.id), m.id));
      patchView({ editing: null });
      return;
    }
    if (wire === m.content) return close();
    if (count.over) return;
    setBusy(true);
    try {
      await editMessage(entry, m, wire);
      close();
    } catch (e) {
      setErrorKey(chatErrorKey(e));
      setBusy(false);
    }
  };

  const onKeyDown = (e: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    if (completion.onKeyDown(e)) return;
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void save();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close();
    }
  };

  return (
    <div className="inline-editor" data-testid="inline-editor">
      <ShortcodeSuggestions completion={completion} />
      <textarea
        ref={field}
        className="inline-editor-field"
        value={doc.text}
        lang={lang}
        spellCheck={spellcheck}
        autoComplete="off"
        aria-label={t('chat.message.edit.field')}
        onChange={(e) => setDoc((d) => editDoc(d, e.target.value, e.target.selectionStart))}
        onKeyDown={onKeyDown}
        onSelect={completion.onSelect}
        data-testid="inline-editor-field"
      />
      <div className="inline-editor-foot">
        <span className="inline-editor-hint">{t('chat.message.edit_hint')}</span>
        {count.show ? <span className={['composer-counter', count.over ? 'over' : ''].filter(Boolean).join(' ')}>{count.over ? t('chat.composer.too_long', { max: limits.messageChars }) : `${count.count} / ${limits.messageChars}`}</span> : null}
        {errorKey ? (
          <span className="inline-editor-error" role="alert">
            {t(errorKey)}
          </span>
        ) : null}
      </div>
    </div>
  );
}
