export const modelPath: string;
export function modelSha256(file?: string): string;
export function noiseModel(): import('vite').Plugin;
