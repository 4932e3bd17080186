// Node's URL on the same inputs as url_parse_bench: CPU ns per parse (new
// URL and its href), the best of five rounds after a warm-up. Arguments:
// iterations per round, then the inputs.
'use strict';
const iterations = Number(process.argv[2]);
let sink = 0;
for (const input of process.argv.slice(3)) {
  for (let i = 0; i < iterations / 4; i++) sink += new URL(input).href.length;
  let best = Infinity;
  for (let round = 0; round < 5; round++) {
    const t0 = process.cpuUsage();
    for (let i = 0; i < iterations; i++) sink += new URL(input).href.length;
    const used = process.cpuUsage(t0);
    best = Math.min(best, ((used.user + used.system) * 1000) / iterations);
  }
  console.log(best.toFixed(1));
}
if (sink === 0) console.error('no work');
