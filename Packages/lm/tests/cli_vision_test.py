#!/usr/bin/python3
"""quorlin-lm with --image on a tiny Qwen2.5-VL: logits against the numpy reference, a
greedy reply with its summary, and the errors for bad images and folders.

usage: cli_vision_test.py QUORLIN_LM TINY_MODEL_GEN VISION_REFERENCE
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
    subprocess.run([gen, "--family", "qwen2_5_vl", "--out", model, "--seed", "4"], check=True,
                   capture_output=True)
    # A 90 x 130 picture in PPM (stb reads it): resized to 84 x 140, 3 x 5 tokens.
    image = os.path.join(tmp, "picture.ppm")
    write_picture(image, 90, 130)

    tok = image_prompt(lm, model)
    check(tok.returncode == 0, "tokenize runs on a vision model folder")
    prompt = tok.stdout.strip()

    out = run("logits", "--model", model, "--ids", prompt, "--image", image)
    check(out.returncode == 0, "logits --image succeeds: " + out.stderr)
    if out.returncode == 0:
        ours = np.array([float(v) for v in out.stdout.split()])
        err, largest = last_logits_error(ours, reference, model, image, prompt, tmp)
        check(err <= 1e-3 * largest, "logits match the reference (max error %g)" % err)

    out = run("generate", "--model", model, "--prompt", "Describe it", "--image", image, "--temperature", "0",
              "--max-tokens", "6", "--ignore-eos")
    check(out.returncode == 0, "generate --image succeeds: " + out.stderr)
    check("image_tokens=15" in out.stderr and "gen_tokens=6" in out.stderr, "summary lines: " + out.stderr)

    tiny = os.path.join(tmp, "dot.ppm")
    with open(tiny, "wb") as f:
        f.write(b"P6\n1 1\n255\n\x01\x02\x03")
    broken = os.path.join(tmp, "broken.png")
    with open(broken, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n\x00\x00")
    text_model = os.path.join(tmp, "text")
    subprocess.run([gen, "--out", text_model], check=True, capture_output=True)
    for args, named in [
        (["--model", model, "--image", tiny], "smaller"),
        (["--model", model, "--image", broken], "image"),
        (["--model", model, "--image", os.path.join(tmp, "missing.png")], "cannot be opened"),
        (["--model", text_model, "--image", image], "vision-language"),
    ]:
        out = run("generate", "--prompt", "hi", "--max-tokens", "2", *args)
        lines = out.stderr.strip().splitlines()
        check(out.returncode == 1 and len(lines) == 1 and named in lines[0],
              "%s fails with one line naming '%s': %r" % (args[-1], named, out.stderr))
    pad = prompt.split()[1]
    out = run("logits", "--model", model, "--ids", prompt + " " + pad, "--image", image)
    check(out.returncode == 1 and "image tokens" in out.stderr, "disagreeing image tokens: " + out.stderr)

sys.exit(1 if failures else 0)
