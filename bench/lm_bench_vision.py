"""The vision line of bench/lm-bench: a model with Qwen2.5-VL-3B's shapes (the language model
at MLX 4 bits, the vision tower in bfloat16 as MLX checkpoints keep it), random weights, one
448 x 448 image through quorlin-lm: time to encode the image (tower and merger), prefill rate
with the image tokens, decode rate."""
import json
import os
import re
import subprocess
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "Packages", "lm", "scripts"))
import model_files  # noqa: E402

TEXT = dict(hidden=2048, layers=36, heads=16, kv_heads=2, intermediate=11008, vocab=151936)
VISION = dict(depth=32, hidden=1280, heads=16, intermediate=3420, fullatt=[7, 15, 23, 31])
GROUP = 64
GEN_TOKENS = 64
SIDE = 448


def random_bf16(rng, shape):
    """bfloat16 bit patterns of magnitude about 2^-7..2^-5 and random sign."""
    n = int(np.prod(shape))
    sign = rng.integers(0, 2, size=n, dtype=np.uint16) << 15
    exponent = rng.integers(120, 123, size=n, dtype=np.uint16) << 7
    mantissa = rng.integers(0, 128, size=n, dtype=np.uint16)
    return (sign | exponent | mantissa).reshape(shape)


def write_model(folder):
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(0)
    H, V = TEXT["hidden"], TEXT["vocab"]
    D = H // TEXT["heads"]
    tensors = {}

    def quantized(name, rows, cols):
        packed, scales, biases = model_files.random_q4(rng, rows, cols, GROUP)
        tensors[name + ".weight"] = ("U32", packed)
        tensors[name + ".scales"] = ("F16", scales)
        tensors[name + ".biases"] = ("F16", biases)

    def vector(name, n, value=None):
        tensors[name] = ("F16", (np.full(n, value, dtype=np.float16) if value is not None
                                 else (rng.standard_normal(n) * 0.02).astype(np.float16)))

    p = "language_model.model."
    quantized(p + "embed_tokens", V, H)
    vector(p + "norm.weight", H, 1.0)
    for i in range(TEXT["layers"]):
        l = p + "layers.%d." % i
        vector(l + "input_layernorm.weight", H, 1.0)
        vector(l + "post_attention_layernorm.weight", H, 1.0)
        for name, rows, cols, bias in [("q_proj", H, H, True), ("k_proj", TEXT["kv_heads"] * D, H, True),
                                       ("v_proj", TEXT["kv_heads"] * D, H, True), ("o_proj", H, H, False)]:
            quantized(l + "self_attn." + name, rows, cols)
            if bias:
                vector(l + "self_attn." + name + ".bias", rows)
        for name, rows, cols in [("gate_proj", TEXT["intermediate"], H), ("up_proj", TEXT["intermediate"], H),
                                 ("down_proj", H, TEXT["intermediate"])]:
            quantized(l + "mlp." + name, rows, cols)

    VH, VI = VISION["hidden"], VISION["intermediate"]
    v = "vision_tower."

    def dense(name, rows, cols):
        tensors[name + ".weight"] = ("BF16", random_bf16(rng, (rows, cols)))
        tensors[name + ".bias"] = ("BF16", random_bf16(rng, (rows,)))

    tensors[v + "patch_embed.proj.weight"] = ("BF16", random_bf16(rng, (VH, 2, 14, 14, 3)))
    for i in range(VISION["depth"]):
        b = v + "blocks.%d." % i
        tensors[b + "norm1.weight"] = ("BF16", model_files.to_bf16(np.ones(VH)))
        tensors[b + "norm2.weight"] = ("BF16", model_files.to_bf16(np.ones(VH)))
        dense(b + "attn.qkv", 3 * VH, VH)
        dense(b + "attn.proj", VH, VH)
        dense(b + "mlp.gate_proj", VI, VH)
        dense(b + "mlp.up_proj", VI, VH)
        dense(b + "mlp.down_proj", VH, VI)
    tensors[v + "merger.ln_q.weight"] = ("BF16", model_files.to_bf16(np.ones(VH)))
    dense(v + "merger.mlp.0", 4 * VH, 4 * VH)
    dense(v + "merger.mlp.2", H, 4 * VH)
    model_files.write_safetensors(os.path.join(folder, "model.safetensors"), tensors)

    model_files.write_byte_tokenizer(folder)
    with open(os.path.join(folder, "tokenizer.json")) as f:
        tokenizer = json.load(f)
    for i, token in enumerate(["<|vision_start|>", "<|vision_end|>", "<|image_pad|>"]):
        tokenizer["added_tokens"].append({"id": 258 + i, "content": token, "single_word": False, "lstrip": False,
                                          "rstrip": False, "normalized": False, "special": True})
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(tokenizer, f)
    with open(os.path.join(folder, "preprocessor_config.json"), "w") as f:
        json.dump({"min_pixels": 3136, "max_pixels": 12845056, "patch_size": 14, "merge_size": 2,
                   "temporal_patch_size": 2, "resample": 3, "image_mean": [0.48145466, 0.4578275, 0.40821073],
                   "image_std": [0.26862954, 0.26130258, 0.27577711]}, f)
    config = {"model_type": "qwen2_5_vl", "hidden_size": H, "num_hidden_layers": TEXT["layers"],
              "intermediate_size": TEXT["intermediate"], "num_attention_heads": TEXT["heads"],
              "num_key_value_heads": TEXT["kv_heads"], "vocab_size": V, "rms_norm_eps": 1e-6,
              "rope_theta": 1000000.0, "max_position_embeddings": 128000, "tie_word_embeddings": True,
              "eos_token_id": 257, "image_token_id": 260, "vision_start_token_id": 258,
              "rope_scaling": {"type": "mrope", "mrope_section": [16, 24, 24]},
              "quantization": {"group_size": GROUP, "bits": 4},
              "vision_config": {"depth": VISION["depth"], "hidden_size": VH, "intermediate_size": VI,
                                "num_heads": VISION["heads"], "out_hidden_size": H, "patch_size": 14,
                                "spatial_merge_size": 2, "temporal_patch_size": 2, "window_size": 112,
                                "fullatt_block_indexes": VISION["fullatt"], "hidden_act": "silu"}}
    with open(os.path.join(folder, "config.json"), "w") as f:  # written last: marks a complete model
        json.dump(config, f)


def measure(build, threads, rounds):
    """Best of `rounds`: (encode seconds, prefill tokens/s, decode tokens/s, prompt tokens)."""
    quorlin_lm = os.path.join(build, "bin", "quorlin-lm")
    folder = os.path.join(build, "lm-bench-vision-model")
    if not os.path.exists(os.path.join(folder, "config.json")):
        print("writing the vision benchmark model to", folder, flush=True)
        write_model(folder)
    image = os.path.join(build, "lm-bench-vision.ppm")
    y, x = np.mgrid[0:SIDE, 0:SIDE]
    pixels = np.stack([x % 256, y % 256, (x + y) % 256], -1).astype(np.uint8)
    with open(image, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (SIDE, SIDE) + pixels.tobytes())
    encode_s, prefill, decode, prompt_tokens = float("inf"), 0.0, 0.0, 0
    for round_index in range(rounds):
        run = subprocess.run([quorlin_lm, "generate", "--model", folder, "--image", image, "--prompt",
                              "Describe this picture.", "--max-tokens", str(GEN_TOKENS), "--ignore-eos", "--seed", "1",
                              *threads], capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit("lm-bench: quorlin-lm failed on the vision model: " + run.stderr.strip())
        fields = dict(kv.split("=") for kv in " ".join(run.stderr.strip().splitlines()[-2:]).split())
        print("vision round %d: encode %s s, prefill %s tok/s, decode %s tok/s"
              % (round_index + 1, fields["encode_s"], fields["prompt_tps"], fields["gen_tps"]), flush=True)
        encode_s = min(encode_s, float(fields["encode_s"]))
        prefill = max(prefill, float(fields["prompt_tps"]))
        decode = max(decode, float(fields["gen_tps"]))
        prompt_tokens = int(fields["prompt_tokens"])
    return encode_s, prefill, decode, prompt_tokens
