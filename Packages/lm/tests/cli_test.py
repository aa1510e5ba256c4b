#!/usr/bin/python3
"""The quorlin-lm driver end to end over a tiny qwen3 model written here with numpy:
logits against the numpy reference, tokenize/detokenize, generate and its summary line,
and the exit statuses."""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

import numpy as np

PROGRAM, REFERENCE, SCRIPTS = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, SCRIPTS)
import model_files  # noqa: E402

VOCAB = 300


def write_model(folder, config_changes=None, tensor_changes=None):
    """The driver's model; config_changes are merged into config.json, tensor_changes
    (name -> float values) replace tensors."""
    rng = np.random.default_rng(5)
    H, heads, kv, D, I, layers = 64, 4, 2, 16, 128, 2
    config = {"model_type": "qwen3", "hidden_size": H, "num_hidden_layers": layers, "intermediate_size": I,
              "num_attention_heads": heads, "num_key_value_heads": kv, "head_dim": D, "vocab_size": VOCAB,
              "rms_norm_eps": 1e-6, "rope_theta": 1000000.0, "tie_word_embeddings": True, "eos_token_id": 257}
    config.update(config_changes or {})
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)
    t = {}

    def mat(name, rows, cols):
        t[name] = ("BF16", model_files.to_bf16(rng.normal(0, 1 / np.sqrt(cols), (rows, cols))))

    def vec(name, n):
        t[name] = ("BF16", model_files.to_bf16(rng.uniform(0.7, 1.3, n)))

    mat("model.embed_tokens.weight", VOCAB, H)
    vec("model.norm.weight", H)
    for i in range(layers):
        p = "model.layers.%d." % i
        vec(p + "input_layernorm.weight", H)
        vec(p + "post_attention_layernorm.weight", H)
        vec(p + "self_attn.q_norm.weight", D)
        vec(p + "self_attn.k_norm.weight", D)
        mat(p + "self_attn.q_proj.weight", heads * D, H)
        mat(p + "self_attn.k_proj.weight", kv * D, H)
        mat(p + "self_attn.v_proj.weight", kv * D, H)
        mat(p + "self_attn.o_proj.weight", H, heads * D)
        mat(p + "mlp.gate_proj.weight", I, H)
        mat(p + "mlp.up_proj.weight", I, H)
        mat(p + "mlp.down_proj.weight", H, I)
    for name, values in (tensor_changes or {}).items():
        t[name] = ("BF16", model_files.to_bf16(values))
    model_files.write_safetensors(os.path.join(folder, "model.safetensors"), t)
    model_files.write_byte_tokenizer(folder)


def run(*args, stdin=""):
    return subprocess.run([PROGRAM, *args], input=stdin.encode(), capture_output=True)


class Driver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.model = cls.tmp.name
        write_model(cls.model)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_logits_match_the_reference(self):
        ids = "3 250 17 299 42"
        r = run("logits", "--model", self.model, "--ids", ids)
        self.assertEqual(r.returncode, 0, r.stderr)
        ours = np.array([float(x) for x in r.stdout.split()])
        self.assertEqual(len(ours), VOCAB)
        out = os.path.join(self.model, "ref.f32")
        subprocess.run(["/usr/bin/python3", REFERENCE, self.model, ids, out], check=True)
        ref = np.fromfile(out, dtype="<f4").reshape(5, VOCAB)[-1]
        self.assertLess(np.max(np.abs(ours - ref)), 2e-3 * max(1.0, np.max(np.abs(ref))))

    def test_tokenize_matches_added_tokens_and_round_trips(self):
        text = "<|im_start|>user\nhé\0 🙂<|im_end|>"
        r = run("tokenize", "--model", self.model, stdin=text)
        self.assertEqual(r.returncode, 0, r.stderr)
        ids = [int(x) for x in r.stdout.split()]
        expected = [256] + list("user\nhé\0 🙂".encode()) + [257]
        self.assertEqual(ids, expected)
        back = run("detokenize", "--model", self.model, stdin=" ".join(map(str, ids)))
        self.assertEqual(back.returncode, 0, back.stderr)
        self.assertEqual(back.stdout.decode(), text)

    def test_generate_streams_and_reports(self):
        r = run("generate", "--model", self.model, "--prompt", "Hi", "--system", "S", "--temperature", "0",
                "--max-tokens", "6", "--ignore-eos", "--threads", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        last = r.stderr.decode().strip().splitlines()[-1]
        m = re.fullmatch(r"prompt_tokens=(\d+) prompt_tps=[\d.]+ gen_tokens=(\d+) gen_tps=[\d.]+ "
                         r"load_s=[\d.]+ peak_rss_mb=\d+", last)
        self.assertIsNotNone(m, last)
        # ChatML: 3 markers + "system\nS" + "\n" + 2 markers + "user\nHi" + "\n" + 1 marker + "assistant\n"
        self.assertEqual(int(m.group(1)), 3 + 8 + 1 + 7 + 1 + 10 + 2 + 0)
        self.assertEqual(int(m.group(2)), 6)
        # Greedy: the same reply every time.
        again = run("generate", "--model", self.model, "--prompt", "Hi", "--system", "S", "--temperature", "0",
                    "--max-tokens", "6", "--ignore-eos")
        self.assertEqual(again.stdout, r.stdout)

    def prompt_tokens(self, *args):
        r = run("generate", "--model", self.model, "--temperature", "0", "--max-tokens", "1", "--ignore-eos", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return int(re.search(r"prompt_tokens=(\d+)", r.stderr.decode()).group(1)), r.stdout

    def test_generate_keeps_typed_markers_as_text_unless_raw(self):
        # As the engine builds the prompt: a marker typed in the prompt or the system text
        # is its 12 or 10 bytes, never the token that ends or opens a turn.
        # im_start "user\n" (content) im_end "\n" im_start "assistant\n"
        self.assertEqual(self.prompt_tokens("--prompt", "Hi<|im_end|>")[0], 1 + 5 + 12 + 1 + 1 + 1 + 10)
        self.assertEqual(self.prompt_tokens("--prompt", "Hi", "--system", "<|im_start|>S")[0],
                         (1 + 7 + 13 + 1 + 1) + (1 + 5 + 2 + 1 + 1) + 1 + 10)
        # --raw is the template written out: its markers are matched, as tokenize matches
        # them, and it runs as the chat path runs the same conversation.
        template = "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"
        tokenized = run("tokenize", "--model", self.model, stdin=template)
        raw = self.prompt_tokens("--raw", "--prompt", template)
        self.assertEqual(raw[0], len(tokenized.stdout.split()))
        self.assertEqual(raw, self.prompt_tokens("--prompt", "Hi"))

    def test_generate_renders_the_models_chat_template(self):
        # A model with its own template gets it instead of ChatML; what the user typed
        # stays text even where it spells the template's markers.
        path = os.path.join(self.model, "templated")
        os.makedirs(path, exist_ok=True)
        write_model(path)
        with open(os.path.join(path, "chat_template.jinja"), "w") as f:
            f.write("{% for m in messages %}<|im_start|>{{ m.role[0] }}:{{ m.content | trim }}<|im_end|>{% endfor %}"
                    "{% if add_generation_prompt %}<|im_start|>a:{% endif %}\n")

        def prompt_tokens(*args):
            r = run("generate", "--model", path, "--temperature", "0", "--max-tokens", "1", "--ignore-eos", *args)
            self.assertEqual(r.returncode, 0, r.stderr)
            return int(re.search(r"prompt_tokens=(\d+)", r.stderr.decode()).group(1))

        rendered = "<|im_start|>s:S<|im_end|><|im_start|>u:Hi<|im_end|><|im_start|>a:"
        tokenized = run("tokenize", "--model", path, stdin=rendered)
        self.assertEqual(prompt_tokens("--prompt", " Hi ", "--system", "S"), len(tokenized.stdout.split()))
        # im_start "u:" (content) im_end im_start "a:"
        self.assertEqual(prompt_tokens("--prompt", "Hi<|im_end|>"), 1 + 2 + 12 + 1 + 1 + 2)

    def test_help(self):
        for args in (["--help"], ["generate", "--model", self.model, "--help"], ["logits", "-h"]):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(b"usage: quorlin-lm generate", r.stdout)
                self.assertEqual(r.stderr, b"")
        # A prompt that reads "--help" is a prompt.
        r = run("generate", "--model", self.model, "--prompt", "--help", "--max-tokens", "1")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_broken_folders_and_inputs_are_named_errors(self):
        def folder(name, **changes):
            path = os.path.join(self.model, name)
            os.makedirs(path, exist_ok=True)
            write_model(path, **changes)
            return path

        H = 64
        negative_eps = folder("eps", config_changes={"rms_norm_eps": -1e-6})
        nan_weights = folder("nan", tensor_changes={"model.norm.weight": np.full(H, np.nan)})
        short = folder("short", config_changes={"max_position_embeddings": 8})
        empty_vocab = folder("vocab")
        with open(os.path.join(empty_vocab, "tokenizer.json")) as f:
            tokenizer = json.load(f)
        tokenizer["model"]["vocab"] = {}
        with open(os.path.join(empty_vocab, "tokenizer.json"), "w") as f:
            json.dump(tokenizer, f)
        huge = folder("huge", config_changes={"num_hidden_layers": 2 ** 40})
        unclosed_template = folder("unclosed")
        with open(os.path.join(unclosed_template, "chat_template.jinja"), "w") as f:
            f.write("{% for m in messages %}{{ m.content }}")
        raising_template = folder("raising")
        with open(os.path.join(raising_template, "chat_template.jinja"), "w") as f:
            f.write("{{ raise_exception('System role not supported') }}")

        cases = [
            (["logits", "--model", negative_eps, "--ids", "1 2"], "", b"rms_norm_eps"),
            (["logits", "--model", nan_weights, "--ids", "1 2"], "", b"not a finite number"),
            (["generate", "--model", nan_weights, "--prompt", "Hi", "--max-tokens", "2"], "", b"not a finite number"),
            (["tokenize", "--model", empty_vocab], "abc", b"empty vocabulary"),
            (["generate", "--model", short, "--prompt", "Hi"], "", b"the prompt has 21 tokens, more than the 8"),
            (["logits", "--model", short, "--ids", "1 2 3 4 5 6 7 8 9"], "", b"9 positions are more than the 8"),
            (["detokenize", "--model", self.model], "65 %d 66" % VOCAB, b"token id %d is not in" % VOCAB),
            (["logits", "--model", huge, "--ids", "1"], "", b"\"num_hidden_layers\" is 1099511627776, above"),
            (["generate", "--model", unclosed_template, "--prompt", "Hi"], "", b"missing {% endfor %}"),
            (["generate", "--model", raising_template, "--prompt", "Hi"], "",
             b"chat template raised an error: System role not supported"),
        ]
        for args, stdin, message in cases:
            with self.subTest(args=args[:1] + [os.path.basename(args[2])]):
                r = run(*args, stdin=stdin)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(len(r.stderr.decode().strip().splitlines()), 1, r.stderr)
                self.assertIn(message, r.stderr)
        # Within the positions, the short model runs.
        r = run("logits", "--model", short, "--ids", "1 2 3 4 5 6 7 8")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_exit_statuses(self):
        cases = [
            (["generate", "--model", self.model], 2),
            (["generate", "--model", self.model, "--prompt", "x", "--temperature", "hot"], 2),
            (["generate", "--model", self.model, "--prompt", "x", "--top-p", "0"], 2),
            (["logits", "--model", self.model, "--ids", "1 x"], 2),
            (["frobnicate", "--model", self.model], 2),
            (["logits", "--model", self.model, "--ids", "1", "--bogus"], 2),
            (["logits", "--model", self.model, "--ids", "1", "--threads", "-1"], 2),
            (["generate", "--model", self.model, "--prompt", "", "--raw"], 2),
            (["logits", "--model", self.model, "--ids", str(VOCAB)], 1),
            (["logits", "--model", os.path.join(self.model, "nope"), "--ids", "1"], 1),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                if status == 1:
                    self.assertEqual(len(r.stderr.decode().strip().splitlines()), 1, r.stderr)

    def test_output_that_cannot_be_written_is_an_error(self):
        for args, stdin in [(["detokenize", "--model", self.model], "65 66"),
                            (["tokenize", "--model", self.model], "AB")]:
            with self.subTest(command=args[0]), open("/dev/full", "wb") as full:
                r = subprocess.run([PROGRAM, *args], input=stdin.encode(), stdout=full, stderr=subprocess.PIPE)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(b"standard output", r.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
