// Encodes every text of a JSON list with the published JavaScript tokenizer and prints
// {"matched": [[ids]...], "decoded": [text...], "unmatchedSpecial": [[ids]...]} as JSON;
// "decoded" is the oracle's decoding of "matched", without the extra clean-up of spaces
// before punctuation that some configs ask of the Python library (not part of tokenizer.json).
// Usage: node encode.mjs <node_modules dir> <package name> <corpus.json>
// "unmatchedSpecial" encodes with the special added tokens left out of the tokenizer,
// which is what our option to leave them unmatched must give.
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

const [modulesArg, pkg, corpusFile] = process.argv.slice(2);
const modules = resolve(modulesArg);
const { fromPreTrained } = await import(pathToFileURL(join(modules, pkg, "dist", "main.mjs")).href);
const { TokenizerLoader } = await import(pathToFileURL(join(modules, "@lenml", "tokenizers", "dist", "main.mjs")).href);
const tokenizerJSON = JSON.parse(readFileSync(join(modules, pkg, "models", "tokenizer.json"), "utf8"));
const tokenizerConfig = JSON.parse(readFileSync(join(modules, pkg, "models", "tokenizer_config.json"), "utf8"));

const corpus = JSON.parse(readFileSync(corpusFile, "utf8"));
const full = fromPreTrained();
const strippedJSON = { ...tokenizerJSON, added_tokens: tokenizerJSON.added_tokens.filter((t) => !t.special) };
const strippedConfig = { ...tokenizerConfig, added_tokens_decoder: {} };
const stripped = TokenizerLoader.fromPreTrained({ tokenizerJSON: strippedJSON, tokenizerConfig: strippedConfig });

const encode = (t, text) => Array.from(t.encode(text, { add_special_tokens: false }));
const matched = corpus.map((text) => encode(full, text));
process.stdout.write(JSON.stringify({
  matched,
  decoded: matched.map((ids) => (ids.length ? full.decode(ids, { skip_special_tokens: false, clean_up_tokenization_spaces: false }) : "")),
  unmatchedSpecial: corpus.map((text) => encode(stripped, text)),
}));
