// Loads a generated tokenizer.json with the npm tokenizer runtime (an independent
// implementation) and checks that texts survive encode + decode and that merges apply.
// usage: node tokenizer_roundtrip.cjs MODEL_FOLDER NODE_MODULES
const fs = require("fs");
const path = require("path");

const [folder, modules] = process.argv.slice(2);
const { TokenizerLoader } = require(path.resolve(modules, "@lenml", "tokenizers"));
const read = (name) => JSON.parse(fs.readFileSync(path.join(folder, name), "utf8"));
const tokenizer = TokenizerLoader.fromPreTrained({
  tokenizerJSON: read("tokenizer.json"),
  tokenizerConfig: read("tokenizer_config.json"),
});

let failures = 0;
const texts = [
  "The quick brown fox jumps over the lazy dog.",
  "  two leading spaces,\ttabs\tand\nnew\r\nlines\n\n",
  "Zürich, naïve café — 東京 🙂 👩‍💻",
  "Numbers 2024 and 3.14159; it's they'll we've",
  "<|im_start|>user\nhi<|im_end|>\n<think>hmm</think>",
  "\u0000\u0001\u007f control bytes",
];
for (const text of texts) {
  const ids = tokenizer.encode(text, { add_special_tokens: false });
  const back = tokenizer.decode(ids, { skip_special_tokens: false, clean_up_tokenization_spaces: false });
  if (back !== text) {
    failures++;
    console.log(`FAIL round trip: ${JSON.stringify(text)} -> ${JSON.stringify(back)} (${ids})`);
  }
}

const sample = " the and the";
const ids = tokenizer.encode(sample, { add_special_tokens: false });
if (ids.length >= Buffer.byteLength(sample)) {
  failures++;
  console.log(`FAIL merges did not apply: ${JSON.stringify(sample)} -> ${ids}`);
}
const chat = tokenizer.encode("<|im_start|>", { add_special_tokens: false });
const expected = read("tokenizer.json").added_tokens.find((t) => t.content === "<|im_start|>").id;
if (chat.length !== 1 || chat[0] !== expected) {
  failures++;
  console.log(`FAIL <|im_start|> -> ${chat}, expected [${expected}]`);
}
console.log(failures ? `${failures} failure(s)` : "ok");
process.exit(failures ? 1 : 0);
