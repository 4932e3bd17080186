// The voice session's phase, as the voice controller reports it; the update
// and close screens only ask whether a call is under way.
import { createStore } from './observable';

export const voicePhaseStore = createStore<string>('idle');

export const setVoicePhase = (phase: string) => voicePhaseStore.set(phase);

export const inCall = (phase: string = voicePhaseStore.get()) => phase === 'joining' || phase === 'connected' || phase === 'reconnecting';
