#!/usr/bin/python3
"""quorlin-lm with --image on a tiny Qwen3-VL from tiny-model-gen (4-bit, its vision tower
quantized as mlx-vlm quantizes it): last-position logits against the numpy reference, and a
greedy reply with its summary.

usage: cli_vision_qwen3_test.py QUORLIN_LM TINY_MODEL_GEN VISION_REFERENCE_QWEN3
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

lm, gen, reference = sys.argv[1:4]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def run(*args):
    return subprocess.run([lm, *args], capture_output=True, text=True)


with tempfile.TemporaryDirectory() as tmp:
    model = os.path.join(tmp, "vl")
    for args in (["--dtype", "float32"], ["--bits", "4", "--group-size", "32"]):
        subprocess.run([gen, "--family", "qwen3_vl", "--out", model, "--seed", "4", *args], check=True,
                       capture_output=True)
        # 100 x 200 in PPM: resized to 96 x 192 (factor 32), 3 x 6 tokens.
        h, w = 100, 200
        y, x = np.mgrid[0:h, 0:w]
        pixels = np.stack([(x * 2) % 256, (y * 3) % 256, ((x // 10 + y // 10) % 2) * 200], -1).astype(np.uint8)
        image = os.path.join(tmp, "picture.ppm")
        with open(image, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (w, h) + pixels.tobytes())

        tok = subprocess.run([lm, "tokenize", "--model", model], input="<|vision_start|><|image_pad|><|vision_end|>hi",
                             capture_output=True, text=True)
        check(tok.returncode == 0, "tokenize runs on a Qwen3-VL folder")
        prompt = tok.stdout.strip()

        out = run("logits", "--model", model, "--ids", prompt, "--image", image)
        check(out.returncode == 0, "logits --image succeeds: " + out.stderr)
        if out.returncode == 0:
            ours = np.array([float(v) for v in out.stdout.split()])
            ref_path = os.path.join(tmp, "ref.f32")
            subprocess.run(["/usr/bin/python3", reference, model, image, prompt, ref_path], check=True)
            ref = np.fromfile(ref_path, dtype="<f4").reshape(-1, len(ours))[-1]
            err = np.abs(ours - ref).max()
            bound = (1e-3 if args[0] == "--dtype" else 0.15) * max(1.0, np.abs(ref).max())
            check(err <= bound, "%s: logits match the reference (max error %g)" % (args, err))

        out = run("generate", "--model", model, "--prompt", "Describe it", "--image", image, "--temperature", "0",
                  "--max-tokens", "4", "--ignore-eos")
        check(out.returncode == 0, "generate --image succeeds: " + out.stderr)
        check("image_tokens=18" in out.stderr and "gen_tokens=4" in out.stderr, "summary lines: " + out.stderr)

sys.exit(1 if failures else 0)
