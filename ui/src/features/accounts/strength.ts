// Weak-password advice. Only advice: a weak password is still accepted.

export const PASSWORD_MIN = 10;

// Widely used weak passwords and the words people most often choose, in
// English and in French.
export const COMMON_PASSWORDS: readonly string[] = [
  'password', 'motdepasse', 'passw0rd', 'passe', 'secret',
  '123456', '12345678', '123456789', '1234567890', '000000', '111111', '123123', '654321',
  'qwerty', 'azerty', 'qwertz', 'qwertyuiop', 'azertyuiop', 'asdfgh', 'qsdfgh', '1q2w3e4r', 'zaq12wsx',
  'iloveyou', 'jetaime', 'bonjour', 'hello', 'welcome', 'bienvenue', 'soleil', 'doudou', 'cheri', 'cherie', 'chouchou', 'amour', 'princess', 'princesse',
  'nicolas', 'thomas', 'julien', 'camille', 'michael', 'jennifer', 'jessica', 'daniel', 'marseille', 'liverpool', 'chelsea', 'arsenal', 'barcelona', 'football',
  'pokemon', 'minecraft', 'fortnite', 'starwars', 'superman', 'batman', 'dragon', 'monkey',
  'discord', 'teamspeak', 'skype',
  'admin', 'administrator', 'letmein', 'changeme', 'default', 'abc', 'brindle',
];

export type WeakReason = 'common' | 'repeated' | 'sequence' | 'handle' | 'one-kind';

export interface Strength {
  length: number;
  tooShort: boolean;
  weak: boolean;
  reasons: WeakReason[];
}

const common = new Set(COMMON_PASSWORDS);
const LONG_WORDS = COMMON_PASSWORDS.filter((w) => /^[a-z]+$/.test(w) && w.length >= 5);

const trimNonLetters = (s: string) => s.replace(/^[^a-z]+/, '').replace(/[^a-z]+$/, '');
const SUBSTITUTIONS: Record<string, string> = { '0': 'o', '1': 'i', '3': 'e', '4': 'a', '5': 's', '7': 't', '@': 'a', $: 's' };

function isCommon(lower: string): boolean {
  if (common.has(trimNonLetters(lower))) return true;
  const bare = lower.replace(/^[^a-z0-9@$]+/, '').replace(/[^a-z]+$/, '');
  const substituted = trimNonLetters([...bare].map((c) => SUBSTITUTIONS[c] ?? c).join(''));
  if (common.has(substituted)) return true;
  const n = [...lower].length;
  return LONG_WORDS.some((w) => lower.includes(w) && w.length >= 0.6 * n);
}

function isRepeated(pw: string): boolean {
  const chars = [...pw];
  const counts = new Map<string, number>();
  for (const c of chars) counts.set(c, (counts.get(c) ?? 0) + 1);
  if (Math.max(...counts.values()) * 2 >= chars.length) return true;
  for (const unit of [1, 2, 3]) {
    if (unit >= chars.length) break;
    if (chars.every((c, i) => i < unit || c === chars[i - unit])) return true;
  }
  return false;
}

const SEQUENCES = ['abcdefghijklmnopqrstuvwxyz', '01234567890', 'azertyuiop', 'qsdfghjklm', 'wxcvbn', 'qwertyuiop', 'asdfghjkl', 'zxcvbnm', 'qwertzuiop', 'yxcvbnm'];
const ALL_SEQUENCES = [...SEQUENCES, ...SEQUENCES.map((s) => [...s].reverse().join(''))];
const SEQUENCE_RUN = 5;

function follows(seq: string, prev: string, next: string): boolean {
  const at = seq.indexOf(prev);
  return at >= 0 && seq[at + 1] === next;
}

function hasSequence(lower: string): boolean {
  const chars = [...lower];
  for (const seq of ALL_SEQUENCES) {
    let run = 1;
    for (let i = 1; i < chars.length; i++) {
      run = follows(seq, chars[i - 1]!, chars[i]!) ? run + 1 : 1;
      if (run >= SEQUENCE_RUN) return true;
    }
  }
  return false;
}

function kinds(pw: string): number {
  let lower = false;
  let upper = false;
  let digit = false;
  let other = false;
  for (const c of pw) {
    if (c >= 'a' && c <= 'z') lower = true;
    else if (c >= 'A' && c <= 'Z') upper = true;
    else if (c >= '0' && c <= '9') digit = true;
    else other = true;
  }
  return [lower, upper, digit, other].filter(Boolean).length;
}

export function passwordStrength(password: string, handle?: string | null): Strength {
  const length = [...password].length;
  const reasons: WeakReason[] = [];
  if (password !== '') {
    const lower = password.toLowerCase();
    if (isCommon(lower)) reasons.push('common');
    if (isRepeated(password)) reasons.push('repeated');
    if (hasSequence(lower)) reasons.push('sequence');
    const user = (handle ?? '').split('@')[0]!.toLowerCase();
    if ([...user].length >= 3 && lower.includes(user)) reasons.push('handle');
    if (kinds(password) === 1 && length < 16) reasons.push('one-kind');
  }
  return { length, tooShort: length < PASSWORD_MIN, weak: reasons.length > 0, reasons };
}
