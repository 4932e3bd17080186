import { Paperclip, SendHorizontal, Smile, X, File as FileIcon } from 'lucide-react';
import { useEffect, useRef, useState, type ClipboardEvent as ReactClipboardEvent, type KeyboardEvent } from 'react';
import { useStore } from '../../app/observable';
import { coreCall } from '../../bridge/core';
import { prefsStore } from '../../bridge/prefs';
import { useLanguage, useT } from '../../i18n/useT';
import { displayLabel } from '../../ui/Name';
import { showToast } from '../../ui/toasts';
import { accountDoc, MAX_DRAFT_CHARS, updateAccountDoc } from '../guilds/accountStore';
import { registerCommand } from '../guilds/bus';
import { useHostLimits } from '../guilds/limits';
import { effectivePerms, has, isReadOnly, Perm } from '../guilds/perms';
import type { GuildEntry } from '../guilds/store';
import { guildStore } from '../guilds/store';
import { channelKey, type Channel } from '../guilds/types';
import { capDrafts, checkBatch, counter, decodedSize, DEFAULT_FILE_NAME, encodeFile, fileLimits, MAX_FILES, previewable, TYPING_EVERY_MS, type Refusal } from './compose';
import { EmojiPicker } from './EmojiPicker';
import { wireOf } from './InlineEditor';
import { docToWire, memberQuery, pickMember, scoreMembers } from './members';
import { editDoc, fromWire, insertMention, type MentionDoc } from './mentionDoc';
import { listOps, noteSent } from './MessageView';
import { putBackStore, send, type UploadFile } from './sending';
import { composerFilesStore } from './view';
import { completionKeys, ShortcodeSuggestions, SuggestionList, useCaret, useShortcodeCompletion, type Completion } from './Suggestions';
import type { Message } from './types';

const REPLY_SNIPPET = 80;
const lastTyping = new Map<string, number>();

function sendTyping(entry: GuildEntry, channelId: string): void {
  const key = channelKey(entry.host, channelId);
  const now = Date.now();
  if (now - (lastTyping.get(key) ?? -Infinity) < TYPING_EVERY_MS) return;
  lastTyping.set(key, now);
  coreCall({ op: 'typing.start', guild: { host: entry.host, guild_id: entry.full.guild.id }, channel_id: channelId }).catch(() => {});
}

export interface TrayItem {
  id: string;
  name: string;
  size: number;
  upload: UploadFile;
  preview: string | null;
}

let trayCounter = 0;

export interface Reply {
  messageId: string;
  mention: boolean;
}

const firstLine = (text: string) => text.split('\n').find((l) => l.trim() !== '') ?? '';

export function cutSnippet(text: string, max = REPLY_SNIPPET): string {
  const cps = Array.from(text);
  return cps.length > max ? `${cps.slice(0, max).join('')}…` : text;
}

function findMessage(key: string, id: string): Message | null {
  const w = guildStore.get().messages[key];
  return w?.items.find((m) => m.id === id) ?? w?.arrived.find((m) => m.id === id) ?? null;
}

function refusalText(t: (k: string, v?: Record<string, unknown>) => string, r: Refusal): string {
  return r.key === 'chat.attach.refused_size' || r.key === 'chat.attach.refused_size_guild' ? t(r.key, { name: r.name, max: `${r.max} MB` }) : r.key === 'chat.attach.refused_total' ? t(r.key, { max: `${r.max} MB` }) : t(r.key, { max: r.max });
}

function useMemberCompletion(field: React.RefObject<HTMLTextAreaElement | null>, doc: MentionDoc, entry: GuildEntry, setDoc: (d: MentionDoc, caret: number) => void): Completion {
  const t = useT();
  const lang = useLanguage();
  const [caret, onSelect] = useCaret(field, doc.text);
  const [active, setActive] = useState(0);
  const [dismissed, setDismissed] = useState<number | null>(null);
  const q = caret >= 0 ? memberQuery(doc.text, caret, doc.spans) : null;
  const found = q && dismissed !== q.start ? scoreMembers(entry.full.members, q.query, lang) : [];
  useEffect(() => setActive(0), [q?.query]);
  const pick = (i: number) => {
    const m = found[i];
    if (!m || !q) return;
    const r = pickMember(doc, q.start, caret, m);
    setDoc(r.doc, r.caret);
    requestAnimationFrame(() => field.current?.setSelectionRange(r.caret, r.caret));
  };
  return {
    items: found.map((m) => ({ id: m.user_id, label: displayLabel(m), detail: m.handle })),
    active,
    title: q ? t('mentions.autocomplete.title', { query: q.query }) : '',
    countText: found.length === 1 ? t('mentions.autocomplete.count_one') : t('mentions.autocomplete.count_many', { count: found.length }),
    listLabel: t('mentions.autocomplete.label'),
    onKeyDown: (e) => completionKeys(e, found.length, active, setActive, pick, () => setDismissed(q?.start ?? null)),
    onSelect,
    pick,
  };
}

export function Composer({ entry, channel }: { entry: GuildEntry; channel: Channel }) {
  const t = useT();
  const lang = useLanguage();
  const spellcheck = useStore(prefsStore, (p) => p.spellcheck);
  const key = channelKey(entry.host, channel.id);
  const unknown = t('chat.message.unknown_author');
  const [doc, setDocState] = useState<MentionDoc>(() => fromWire(accountDoc.get().drafts[key]?.text ?? '', entry.full.members, unknown));
  const [reply, setReplyState] = useState<Reply | null>(() => {
    const d = accountDoc.get().drafts[key];
    return d?.replyTo ? { messageId: d.replyTo, mention: d.replyMention } : null;
  });
  const [tray, setTray] = useState<TrayItem[]>([]);
  const [reading, setReading] = useState({ count: 0, bytes: 0 });
  const [notice, setNotice] = useState<string | null>(null);
  const [picker, setPicker] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const chain = useRef<Promise<void>>(Promise.resolve());
  const held = useRef({ count: 0, bytes: 0 });
  const trayRef = useRef(tray);
  trayRef.current = tray;
  const putBack = useStore(putBackStore);
  const attachedCount = tray.length + reading.count;
  useEffect(() => composerFilesStore.set(attachedCount), [attachedCount]);
  useEffect(() => () => composerFilesStore.set(0), []);
  const seen = useRef(putBack?.seq ?? 0);
  const mask = effectivePerms(entry.full, entry.myUserId, channel);
  const canSend = has(mask, Perm.send);
  const canAttach = has(mask, Perm.attach);
  const hostLimits = useHostLimits(entry.host);
  const limit = hostLimits.messageChars;
  const files = fileLimits(hostLimits.maxUploadMb, entry.full.guild.max_upload_mb);
  const wire = wireOf(doc, entry.full.members, lang);
  const count = counter(doc.text, wire, limit);

  const storeDraft = (d: MentionDoc, r: Reply | null) => {
    const text = docToWire(d, []);
    const kept = text.length > MAX_DRAFT_CHARS ? '' : text;
    updateAccountDoc(
      (acct) => {
        const drafts = { ...acct.drafts };
        if (kept === '' && !r) delete drafts[key];
        else drafts[key] = { text: kept, at: Date.now(), replyTo: r?.messageId ?? null, replyMention: r?.mention ?? true };
        return { ...acct, drafts: capDrafts(drafts, key) };
      },
      { lazy: true },
    );
  };
  const setDoc = (d: MentionDoc, r: Reply | null = reply) => {
    setDocState(d);
    storeDraft(d, r);
    if (d.text !== '') sendTyping(entry, channel.id);
  };
  const setReply = (r: Reply | null) => {
    setReplyState(r);
    storeDraft(doc, r);
  };

  const members = useMemberCompletion(field, doc, entry, (d, caret) => setDoc(d));
  const emoji = useShortcodeCompletion(field, doc.text, (text, caret) => setDoc(editDoc(doc, text, caret)));
  const completion = members.items.length ? members : emoji;

  const addFiles = (list: readonly File[]) => {
    if (!canAttach) {
      setNotice(t('chat.attach.not_allowed'));
      return;
    }
    const inTray = trayRef.current;
    const heldNow = { count: inTray.length + held.current.count, bytes: inTray.reduce((n, x) => n + x.size, 0) + held.current.bytes };
    const { accepted, refusal } = checkBatch(list, heldNow, files);
    setNotice(refusal ? refusalText(t, refusal) : null);
    for (const f of accepted) {
      held.current = { count: held.current.count + 1, bytes: held.current.bytes + f.size };
      setReading({ ...held.current });
      chain.current = chain.current.then(async () => {
        try {
          const b64 = await encodeFile(f);
          const name = f.name || DEFAULT_FILE_NAME;
          const preview = previewable(f.type) ? URL.createObjectURL(f) : null;
          setTray((x) => [...x, { id: `t${++trayCounter}`, name, size: f.size, upload: { name, bytes_b64: b64 }, preview }]);
        } catch {
          setNotice(t('chat.error.file_read', { name: f.name }));
        } finally {
          held.current = { count: held.current.count - 1, bytes: held.current.bytes - f.size };
          setReading({ ...held.current });
        }
      });
    }
  };
  const addFilesRef = useRef(addFiles);
  addFilesRef.current = addFiles;

  const removeItem = (id: string) =>
    setTray((x) => {
      const gone = x.find((i) => i.id === id);
      if (gone?.preview) URL.revokeObjectURL(gone.preview);
      return x.filter((i) => i.id !== id);
    });
  const clearTray = () =>
    setTray((x) => {
      for (const i of x) if (i.preview) URL.revokeObjectURL(i.preview);
      return [];
    });
  // previews go with the composer
  useEffect(() => () => trayRef.current.forEach((i) => i.preview && URL.revokeObjectURL(i.preview)), []);

  useEffect(() => {
    if (!putBack || putBack.seq === seen.current) return;
    seen.current = putBack.seq;
    if (putBack.channel.host !== entry.host || putBack.channel.channelId !== channel.id) return;
    const back = fromWire(putBack.content, entry.full.members, unknown);
    const joined = doc.text === '' ? back : { text: `${back.text}\n${doc.text}`, spans: [...back.spans, ...doc.spans.map((s) => ({ ...s, start: s.start + back.text.length + 1 }))] };
    const r = putBack.replyTo ? { messageId: putBack.replyTo, mention: putBack.replyMention } : reply;
    setReplyState(r);
    setDoc(joined, r);
    setTray((x) => [...x, ...putBack.files.map((f) => ({ id: `t${++trayCounter}`, name: f.name, size: decodedSize(f.bytes_b64), upload: f, preview: null }))].slice(0, MAX_FILES));
    requestAnimationFrame(() => {
      field.current?.focus();
      field.current?.setSelectionRange(back.text.length, back.text.length);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [putBack]);

  useEffect(() => registerCommand('composer.focus', () => field.current?.focus()), []);
  useEffect(
    () =>
      registerCommand('composer.reply', (a) => {
        if (a.host !== entry.host || a.channelId !== channel.id || typeof a.messageId !== 'string') return;
        setReply({ messageId: a.messageId, mention: true });
        field.current?.focus();
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [entry.host, channel.id, doc],
  );
  useEffect(
    () =>
      registerCommand('composer.insertMention', (a) => {
        if (a.host !== entry.host || a.guildId !== entry.full.guild.id || typeof a.userId !== 'string') return;
        const el = field.current;
        const m = entry.full.members.find((x) => x.user_id === a.userId);
        const label = `@${m ? displayLabel(m) : unknown}`;
        const r = insertMention(doc, el?.selectionStart ?? doc.text.length, el?.selectionEnd ?? doc.text.length, label, a.userId);
        setDoc(r.doc);
        requestAnimationFrame(() => {
          el?.focus();
          el?.setSelectionRange(r.caret, r.caret);
        });
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [entry, doc],
  );
  useEffect(
    () =>
      registerCommand('composer.addFiles', (a) => {
        if (a.host !== entry.host || a.channelId !== channel.id || !Array.isArray(a.files)) return;
        addFilesRef.current(a.files as File[]);
      }),
    [entry.host, channel.id],
  );


  if (!canSend) {
    return (
      <div className="composer composer-closed" data-testid="composer-closed">
        {isReadOnly(entry.full, channel) ? t('chat.readonly.title') : t('chat.error.missing_permission')}
      </div>
    );
  }

  const replied = reply ? findMessage(key, reply.messageId) : null;
  const repliedAuthor = replied ? entry.full.members.find((m) => m.user_id === replied.author_id) : undefined;

  const submit = () => {
    if ((wire === '' && tray.length === 0) || count.over || reading.count > 0) return;
    const items = tray;
    const r = reply;
    setReplyState(null);
    setDocState({ text: '', spans: [] });
    storeDraft({ text: '', spans: [] }, null);
    setNotice(null);
    clearTray();
    noteSent();
    void send({ channel: { host: entry.host, guildId: entry.full.guild.id, channelId: channel.id }, content: wire, files: items.map((i) => i.upload), replyTo: r?.messageId ?? null, replyMention: r?.mention ?? false });
    field.current?.focus();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (completion.onKeyDown(e)) return;
    const ops = listOps.get(key);
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      submit();
    } else if (e.key === 'Escape' && (reply || tray.length)) {
      e.preventDefault();
      e.stopPropagation();
      if (reply) setReply(null);
      else clearTray();
    } else if (e.key === 'ArrowUp' && doc.text === '' && ops?.editLastOwn()) e.preventDefault();
    else if (e.key === 'PageUp' || e.key === 'PageDown') {
      e.preventDefault();
      ops?.page(e.key === 'PageUp' ? -1 : 1);
    } else if (e.ctrlKey && (e.key === 'Home' || e.key === 'End')) {
      e.preventDefault();
      if (e.key === 'Home') ops?.toStart();
      else ops?.toEnd();
    }
  };

  const onPaste = (e: ReactClipboardEvent<HTMLTextAreaElement>) => {
    const list = Array.from(e.clipboardData.files);
    if (list.length === 0 || e.clipboardData.getData('text/plain') !== '') return;
    e.preventDefault();
    addFiles(list);
  };

  const insertEmoji = (text: string) => {
    const el = field.current;
    const a = el?.selectionStart ?? doc.text.length;
    const b = el?.selectionEnd ?? doc.text.length;
    const next = doc.text.slice(0, a) + text + doc.text.slice(b);
    setDoc(editDoc(doc, next, a + text.length));
    requestAnimationFrame(() => {
      el?.focus();
      el?.setSelectionRange(a + text.length, a + text.length);
    });
  };

  return (
    <div className="composer-box" data-testid="composer-box">
      {reply ? (
        <div className="reply-bar" data-testid="reply-bar">
          <span className="reply-bar-text">
            {t('chat.reply.to_prefix', { name: repliedAuthor ? displayLabel(repliedAuthor) : replied ? unknown : '…' })}
            {replied ? <span className="reply-bar-snippet"> {cutSnippet(firstLine(fromWire(replied.content, entry.full.members, unknown).text))}</span> : null}
          </span>
          <button type="button" className="button button-quiet button-sm" aria-pressed={reply.mention} onClick={() => setReply({ ...reply, mention: !reply.mention })} data-testid="reply-ping">
            {t('chat.reply.ping')} {t(reply.mention ? 'chat.reply.ping_on' : 'chat.reply.ping_off')}
          </button>
          <button type="button" className="icon-button sm" aria-label={t('chat.reply.cancel')} onClick={() => setReply(null)}>
            <X size={14} aria-hidden="true" />
          </button>
        </div>
      ) : null}
      {tray.length ? (
        <ul className="tray" aria-label={t('chat.composer.attachments')} data-testid="tray">
          {tray.map((i) => (
            <li key={i.id} className="tray-item" data-testid="tray-item">
              {i.preview ? <img src={i.preview} alt="" width={48} height={48} /> : <FileIcon size={28} aria-hidden="true" />}
              <bdi className="tray-name">{i.name}</bdi>
              <button type="button" className="icon-button sm" aria-label={t('chat.composer.remove_attachment', { name: i.name })} onClick={() => removeItem(i.id)}>
                <X size={14} aria-hidden="true" />
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      {notice || reading.count ? (
        <div className="composer-notice" role="status" data-testid="composer-notice">
          {reading.count ? `${t('chat.composer.attachments')}…` : notice}
        </div>
      ) : null}
      <div className="composer" data-testid="composer">
        <SuggestionList completion={members} testId="member-suggestions" />
        {members.items.length ? null : <ShortcodeSuggestions completion={emoji} />}
        {canAttach ? (
          <>
            <button type="button" className="icon-button composer-attach" aria-label={t('chat.composer.attach')} onClick={() => fileInput.current?.click()}>
              <Paperclip size={18} aria-hidden="true" />
            </button>
            <input
              ref={fileInput}
              type="file"
              multiple
              hidden
              data-testid="file-input"
              onChange={(e) => {
                addFiles(Array.from(e.target.files ?? []));
                e.target.value = '';
              }}
            />
          </>
        ) : null}
        <textarea
          ref={field}
          className="composer-field"
          rows={1}
          value={doc.text}
          lang={lang}
          spellCheck={spellcheck}
          autoComplete="off"
          autoCorrect="off"
          data-composer-input
          aria-label={t('chat.composer.label', { channel: channel.name })}
          placeholder={t('chat.composer.placeholder', { channel: channel.name })}
          onChange={(e) => setDoc(editDoc(doc, e.target.value, e.target.selectionStart))}
          onKeyDown={onKeyDown}
          onSelect={() => {
            members.onSelect();
            emoji.onSelect();
          }}
          onPaste={onPaste}
          data-testid="composer-field"
        />
        {count.show ? (
          <span className={['composer-counter', count.over ? 'over' : ''].filter(Boolean).join(' ')} data-testid="composer-counter">
            {count.over ? t('chat.composer.too_long', { max: count.count }) : `${count.count} / ${limit}`}
          </span>
        ) : null}
        <button type="button" className="icon-button composer-emoji" aria-label={t('chat.emoji.open')} aria-expanded={picker} onClick={() => setPicker((p) => !p)} data-testid="emoji-button">
          <Smile size={18} aria-hidden="true" />
        </button>
        {picker ? (
          <EmojiPicker
            onPick={(u) => {
              insertEmoji(u);
              setPicker(false);
            }}
            onClose={() => {
              setPicker(false);
              field.current?.focus();
            }}
          />
        ) : null}
        <button type="button" className="icon-button composer-send" aria-label={t('chat.composer.send')} disabled={(wire === '' && tray.length === 0) || count.over || reading.count > 0} onClick={submit}>
          <SendHorizontal size={18} aria-hidden="true" />
        </button>
      </div>
    </div>
  );
}
