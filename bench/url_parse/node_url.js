// Node's URL on the same inputs as url_parse_bench: ns per parse (new URL
// and its href), after a warm-up. Arguments: iterations, then the inputs.
'use strict';
const iterations = Number(process.argv[2]);
let sink = 0;
for (const input of process.argv.slice(3)) {
  for (let i = 0; i < iterations / 4; i++) sink += new URL(input).href.length;
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < iterations; i++) sink += new URL(input).href.length;
  const ns = Number(process.hrtime.bigint() - t0) / iterations;
  console.log(ns.toFixed(1));
}
if (sink === 0) console.error('no work');
