// Writes a small qwen.tiktoken and the ids js-tiktoken gives for a table of texts, as the
// fixture the tokenizer tests compare against (data/qwen-tiny.tiktoken,
// data/qwen-tiktoken-cases.json).
// Usage: node qwen_tiktoken.mjs <node_modules holding js-tiktoken> <output dir>
import { createRequire } from "node:module";
import { writeFileSync } from "node:fs";
import path from "node:path";

const [modules, outDir] = process.argv.slice(2);
const require = createRequire(path.join(modules, "noop.js"));
const { Tiktoken } = require("js-tiktoken/lite");

// The family's pattern; Node 20 lacks (?i:...), so the contractions spell out both cases.
const pattern =
  "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}|" +
  " ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

const sample = `The quick brown fox jumps over the lazy dog. It's what they've said: we'll see, I'm sure they'd agree.
IT'S WHAT THEY'VE SAID: WE'LL SEE, I'M SURE THEY'D AGREE. THEY'RE HERE, DON'T GO.
Thé café naïve résumé: élève, façade, über Straße. Où est la gare? ¿Dónde está?
中文分词测试：我们今天去公园散步，天气很好。日本語のテキストも少し。한국어 문장입니다.
Emoji 🙂😀👍🏽 and symbols ++ -- => != <= ... 12345 67890 3.14159 2024-01-31
def main():\n    for i in range(10):\n        print(i)\n\treturn None
    indented    spaces   and\ttabs\n\n\nnew lines\r\nwindows lines`.repeat(3);

const re = new RegExp(pattern, "gu");
const encoder = new TextEncoder();
let words = [...sample.matchAll(re)].map((m) => [...encoder.encode(m[0])].map((b) => [b]));

// Byte tokens in a shuffled order, so an id is never simply the byte's value.
const tokens = [];
for (let r = 0; r < 256; ++r) tokens.push([(r * 167 + 13) % 256]);
const known = new Set(tokens.map((t) => t.join(",")));
for (let merges = 0; merges < 400; ++merges) {
  const counts = new Map();
  for (const w of words)
    for (let i = 0; i + 1 < w.length; ++i) {
      const key = w[i].join(",") + "|" + w[i + 1].join(",");
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
  let best = null;
  for (const [key, n] of counts) if (!best || n > best[1]) best = [key, n];
  if (!best || best[1] < 2) break;
  const [a, b] = best[0].split("|");
  const merged = (a + "," + b).split(",").map(Number);
  if (!known.has(merged.join(","))) {
    known.add(merged.join(","));
    tokens.push(merged);
  }
  words = words.map((w) => {
    const out = [];
    for (let i = 0; i < w.length; ++i) {
      if (i + 1 < w.length && w[i].join(",") === a && w[i + 1].join(",") === b) {
        out.push(merged);
        ++i;
      } else out.push(w[i]);
    }
    return out;
  });
}

const b64 = (bytes) => Buffer.from(bytes).toString("base64");
writeFileSync(path.join(outDir, "qwen-tiny.tiktoken"), tokens.map((t, r) => `${b64(t)} ${r}\n`).join(""));

const specials = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"];
for (let i = 0; i < 205; ++i) specials.push(`<|extra_${i}|>`);
const special_tokens = Object.fromEntries(specials.map((s, i) => [s, tokens.length + i]));
const bpe_ranks = tokens.map((t, r) => `! ${r} ${b64(t)}`).join("\n");
const enc = new Tiktoken({ pat_str: pattern, special_tokens, bpe_ranks });

const texts = [
  "",
  "Hello world",
  "The quick brown fox jumps over the lazy dog.",
  "It's THEY'VE we'll I'M you'D 'Re",
  "'There 'Sound THEY'REst 'DEAR", // a contraction in either case splits a word
  "Thé café naïve résumé, Straße",
  "中文分词测试：我们今天去公园散步",
  "日本語のテキスト 한국어",
  "🙂😀👍🏽 family: 👨‍👩‍👧",
  "12345 3.14159 2024-01-31 ١٢٣",
  "a  b   c\t\td \n\n\n e\r\nf   ",
  "    indented\n        more",
  "trailing spaces   ",
  "def main():\n    print(i)\n",
  "!!! ??? ... --> <= ++",
  "unseenwordsxyzzy qwertyuiop",
  "aaaaaaa eeeeeeeee      ssss 1111", // equal pairs side by side: the leftmost merges first
  "a\u00a0b\u3000c\u2009d\u000be\u000cf", // Unicode spaces the pattern's \s takes
  "x̧̃ ά é", // combining marks (after composition where one exists)
  "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n",
  "text<|endoftext|>more<|extra_0|><|extra_204|>",
  "<|im_start|", // not a whole special token
];
const cases = texts.map((text) => ({ text, ids: enc.encode(text, "all") }));
for (const c of cases)
  if (enc.decode(c.ids) !== c.text) throw new Error(`js-tiktoken does not round-trip ${JSON.stringify(c.text)}`);
writeFileSync(
  path.join(outDir, "qwen-tiktoken-cases.json"),
  `{"generator": "js-tiktoken 1.0.21", "cases": [\n${cases.map((c) => " " + JSON.stringify(c)).join(",\n")}\n]}\n`,
);
console.log(`${tokens.length} ranks, ${cases.length} cases`);
