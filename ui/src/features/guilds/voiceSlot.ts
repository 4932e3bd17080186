// The participant list shown under each voice channel, given by the voice feature.
import type { ComponentType } from 'react';

export interface VoiceParticipantsProps {
  host: string;
  guildId: string;
  channelId: string;
}

let component: ComponentType<VoiceParticipantsProps> | null = null;

export function setVoiceParticipants(c: ComponentType<VoiceParticipantsProps> | null): void {
  component = c;
}

export const voiceParticipants = (): ComponentType<VoiceParticipantsProps> | null => component;
