// The fixture page's entry: records what the policy let through.
window.entryRan = true;
try {
  // eslint-disable-next-line no-eval
  eval("1 + 1");
  window.evalRefused = false;
} catch (e) {
  window.evalRefused = true;
}
// The smallest valid WebAssembly module: magic and version.
window.wasmCompiled = WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0])).then(
  () => true,
  () => false,
);
