// What the pages read of the core's and the shell's answers.

export type Language = 'fr' | 'en';
export type LanguageSetting = 'system' | Language;

export interface HostRef {
  origin: string;
  host: string;
  port: number | null;
  pin: string | null;
  lan?: string | null;
}

export interface ProfileStatus {
  state: string;
  [k: string]: unknown;
}

export interface Profile {
  handle: string;
  display_name: string | null;
  description_md: string | null;
  avatar_sha256: string | null;
  pv?: number;
}

export interface SessionView {
  account_id?: string;
  handle: string;
  origin?: string;
  profile?: Profile | null;
  [k: string]: unknown;
}

export interface Settings {
  language: LanguageSetting;
  mic_device_id?: string | null;
  speaker_device_id?: string | null;
  [k: string]: unknown;
}

export interface HomeInstance {
  label: string;
  host: HostRef;
}

export interface AppStatus {
  version: string;
  test_hooks: boolean;
  profile: ProfileStatus;
  session: SessionView | null;
  settings: Settings;
  wer_answered: boolean;
  home?: HomeInstance | null;
}

export interface AppInfo {
  version: string;
  test_hooks: boolean;
  e2ee?: boolean;
  relay_port?: number;
  webview2_version: string;
  ui_language: string;
  webview_muted?: boolean;
}

export interface GuildRef {
  host: string;
  guild_id: string;
}

export interface CoreEvent {
  type: string;
  [k: string]: unknown;
}
