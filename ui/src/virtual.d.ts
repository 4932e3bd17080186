declare module 'virtual:shell-texts' {
  const texts: { present: boolean; en: Record<string, string>; fr: Record<string, string> };
  export default texts;
}

declare module 'virtual:noise-model' {
  const model: { sha256: string };
  export default model;
}
