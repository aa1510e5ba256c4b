// Renders chat templates with @huggingface/jinja, the JavaScript renderer of the Hub's
// libraries. Usage: node render_template.mjs <node_modules dir> <cases.json>
// cases.json is a list of {"template": str, "context": object}; prints a JSON list with
// {"text": str} or {"error": str} for each case.
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

const [modulesArg, casesFile] = process.argv.slice(2);
const pkg = join(resolve(modulesArg), "@huggingface", "jinja");
const manifest = JSON.parse(readFileSync(join(pkg, "package.json"), "utf8"));
const entry = manifest.exports?.["."]?.import ?? manifest.module ?? manifest.main;
const { Template } = await import(pathToFileURL(join(pkg, typeof entry === "string" ? entry : entry.default)).href);

const cases = JSON.parse(readFileSync(casesFile, "utf8"));
const results = cases.map(({ template, context }) => {
  try {
    return { text: new Template(template).render(context) };
  } catch (e) {
    return { error: String(e?.message ?? e) };
  }
});
process.stdout.write(JSON.stringify(results));
