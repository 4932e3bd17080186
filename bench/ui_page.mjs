// Builds a bench page from its folder's index.html with the pages' own
// toolchain and opens it in headless chromium at a private origin.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../ui');
const { build } = await import(path.join(ui, 'node_modules/vite/dist/node/index.js'));
const { shellTexts } = await import(path.join(ui, 'scripts/shell-texts.mjs'));
const react = (await import(path.join(ui, 'node_modules/@vitejs/plugin-react/dist/index.js'))).default;
const { chromium } = await import(path.join(ui, 'node_modules/playwright-core/index.mjs'));
const { launchArgs, CHROMIUM } = await import(path.join(ui, 'e2e/harness.mjs'));

// Bare imports of the bench's own files resolve in the pages' node_modules.
const PACKAGES = /^(react|react-dom|react-markdown|remark-gfm|rehype-highlight|highlight\.js|commonmark)(\/.*)?$/;

// `isolated`: the page is cross-origin isolated, which gives its clock
// microseconds instead of a tenth of a millisecond.
export async function openBenchPage(dir, { args = [], isolated = false, sessions = false } = {}) {
  const out = mkdtempSync(path.join(os.tmpdir(), 'brindle-bench-page-'));
  await build({
    root: dir,
    configFile: false,
    logLevel: 'error',
    plugins: [react(), shellTexts()],
    resolve: { alias: [{ find: PACKAGES, replacement: `${ui}/node_modules/$1$2` }] },
    build: { outDir: out, emptyOutDir: true, target: 'es2022', minify: true, reportCompressedSize: false },
  });
  // (isolation needs a secure origin)
  const origin = isolated ? ['--unsafely-treat-insecure-origin-as-secure=http://bench.invalid'] : [];
  const launch = async () => {
    const browser = await chromium.launch({ executablePath: CHROMIUM, args: [...launchArgs(), ...origin, ...args], headless: true });
    const page = await browser.newPage();
    await page.route('http://bench.invalid/**', (route) => {
      const p = new URL(route.request().url()).pathname;
      const file = path.join(out, p === '/' ? 'index.html' : p);
      const type = file.endsWith('.js') ? 'text/javascript' : file.endsWith('.css') ? 'text/css' : 'text/html';
      const headers = isolated ? { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' } : {};
      return route.fulfill({ body: readFileSync(file), contentType: type, headers });
    });
    await page.goto('http://bench.invalid/');
    await page.waitForFunction(() => document.body.dataset.ready === '1');
    return { page, browser };
  };
  const remove = () => rmSync(out, { recursive: true, force: true });
  // `sessions`: the built page opened again in a browser of its own each
  // time (a fresh engine: what its compiler made of the code is redone)
  if (sessions) {
    return {
      open: async () => {
        const { page, browser } = await launch();
        return { page, close: () => browser.close() };
      },
      close: async () => remove(),
    };
  }
  const { page, browser } = await launch();
  return {
    page,
    close: async () => {
      await browser.close();
      remove();
    },
  };
}
