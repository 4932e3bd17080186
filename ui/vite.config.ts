import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { shellTexts } from './scripts/shell-texts.mjs';
import { noiseModel } from './scripts/noise-model.mjs';

export default defineConfig({
  plugins: [react(), shellTexts(), noiseModel()],
  base: '/',
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    // The preload helper would be the only code the entry does not need at
    // start; the web view supports module preload natively.
    modulePreload: { polyfill: false },
    // Fonts and images stay files: inline data would need a looser policy
    // and would weigh on the first load.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    sourcemap: false,
    // read by scripts/check-build.mjs, then moved out of the embedded files
    manifest: true,
    target: 'es2022',
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        // the one style sheet goes by the entry's name
        assetFileNames: (info) => (info.names.some((n) => n.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]'),
      },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});
