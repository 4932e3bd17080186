// Node's URL over a file of inputs, for the parser's differential test.
// Each line of the file is a JSON string (an input) or a JSON array
// [input, base]; each line printed is the JSON text of the href, or null
// when the input (or its base) does not parse.
'use strict';
const fs = require('fs');

const out = [];
for (const line of fs.readFileSync(process.argv[2], 'utf8').split('\n')) {
  if (!line) continue;
  const v = JSON.parse(line);
  const [input, base] = Array.isArray(v) ? v : [v, undefined];
  try {
    out.push(JSON.stringify(new URL(input, base).href));
  } catch {
    out.push('null');
  }
}
fs.writeFileSync(1, out.join('\n') + '\n');
