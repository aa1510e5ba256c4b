"""What the quorlin-lm --image tests share: failures gathered as they come, the command
run, the test picture, and the last position's logits against a numpy reference."""
import os
import subprocess

import numpy as np

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def run(lm, *args):
    return subprocess.run([lm, *args], capture_output=True, text=True)


def write_picture(path, h, w):
    """A gradient with checks, h x w, in PPM (stb reads it)."""
    y, x = np.mgrid[0:h, 0:w]
    pixels = np.stack([(x * 2) % 256, (y * 3) % 256, ((x // 10 + y // 10) % 2) * 200], -1).astype(np.uint8)
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h) + pixels.tobytes())


def image_prompt(lm, model):
    """The ids of the family's image markers and "hi", from quorlin-lm tokenize."""
    return subprocess.run([lm, "tokenize", "--model", model], input="<|vision_start|><|image_pad|><|vision_end|>hi",
                          capture_output=True, text=True)


def last_logits_error(ours, reference, model, image, prompt, tmp):
    """The largest difference of `ours` from the reference's last-position logits, and the
    largest reference logit (at least 1)."""
    ref_path = os.path.join(tmp, "ref.f32")
    subprocess.run(["/usr/bin/python3", reference, model, image, prompt, ref_path], check=True)
    ref = np.fromfile(ref_path, dtype="<f4").reshape(-1, len(ours))[-1]
    return np.abs(ours - ref).max(), max(1.0, np.abs(ref).max())
