// The shell's invoke entry as the page tests play it, installed before any
// page script runs. `plan` says what each command and core op answers:
// {value} resolves, {error} rejects, {delayMs} waits first; {steps: [...]}
// answers with each entry in turn, the last one from then on. Calls are
// recorded in window.__calls; window.__answerOp(req), when a test sets it, may
// answer a core op from its request (undefined leaves it to the plan); window.__emit(name, detail) fires a page event.
export function fakeBridge(plan) {
  const calls = [];
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const answer = async (given, fallbackError) => {
    let entry = given;
    if (!entry) throw fallbackError;
    if (entry.steps) entry = entry.steps.length > 1 ? entry.steps.shift() : entry.steps[0];
    if (entry.delayMs) await wait(entry.delayMs);
    if ('error' in entry) throw entry.error;
    return entry.value;
  };
  const invoke = async (cmd, args) => {
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    if (cmd === 'core_call') {
      const op = args.req.op;
      // a test may answer an op from its arguments with window.__answerOp(req)
      if (typeof window.__answerOp === 'function') {
        const r = await window.__answerOp(args.req);
        if (r !== undefined) return r;
      }
      return answer(plan.ops?.[op], { code: 'not_implemented', server: null, detail: op });
    }
    return answer(plan.commands?.[cmd], `Command ${cmd} not found`);
  };
  window.__calls = calls;
  window.__emit = (name, detail) => window.dispatchEvent(new CustomEvent(name, { detail }));
  if (plan.inShell !== false) Object.defineProperty(window, '__brindle', { value: Object.freeze({ invoke }), configurable: false });
  for (const [k, v] of Object.entries(plan.storage ?? {})) localStorage.setItem(k, v);
}

// Records content security policy violations from the first script on.
export function watchViolations() {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
}
