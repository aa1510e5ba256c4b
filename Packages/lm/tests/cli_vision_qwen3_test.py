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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli_vision_support import check, failures, image_prompt, last_logits_error, write_picture  # noqa: E402
import cli_vision_support  # noqa: E402

lm, gen, reference = sys.argv[1:4]


def run(*args):
    return cli_vision_support.run(lm, *args)


with tempfile.TemporaryDirectory() as tmp:
    model = os.path.join(tmp, "vl")
    for args in (["--dtype", "float32"], ["--bits", "4", "--group-size", "32"]):
        subprocess.run([gen, "--family", "qwen3_vl", "--out", model, "--seed", "4", *args], check=True,
                       capture_output=True)
        # 100 x 200 in PPM: resized to 96 x 192 (factor 32), 3 x 6 tokens.
        image = os.path.join(tmp, "picture.ppm")
        write_picture(image, 100, 200)

        tok = image_prompt(lm, model)
        check(tok.returncode == 0, "tokenize runs on a Qwen3-VL folder")
        prompt = tok.stdout.strip()

        out = run("logits", "--model", model, "--ids", prompt, "--image", image)
        check(out.returncode == 0, "logits --image succeeds: " + out.stderr)
        if out.returncode == 0:
            ours = np.array([float(v) for v in out.stdout.split()])
            err, largest = last_logits_error(ours, reference, model, image, prompt, tmp)
            bound = (1e-3 if args[0] == "--dtype" else 0.15) * largest
            check(err <= bound, "%s: logits match the reference (max error %g)" % (args, err))

        out = run("generate", "--model", model, "--prompt", "Describe it", "--image", image, "--temperature", "0",
                  "--max-tokens", "4", "--ignore-eos")
        check(out.returncode == 0, "generate --image succeeds: " + out.stderr)
        check("image_tokens=18" in out.stderr and "gen_tokens=4" in out.stderr, "summary lines: " + out.stderr)

sys.exit(1 if failures else 0)
