"""Writes model folders with numpy alone: safetensors, config.json and a byte-level
tokenizer.json (every byte a token, no merges, ChatML markers as added tokens).
Used by the driver's test and by the benchmark."""
import json
import os
import struct

import numpy as np

DTYPES = {np.dtype("float16"): "F16", np.dtype("float32"): "F32", np.dtype("uint32"): "U32", "bf16": "BF16"}


def to_bf16(a):
    """float32 -> bfloat16 bits (round to nearest even), kept as uint16."""
    u = np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)
    rounded = u + 0x7FFF + ((u >> 16) & 1)
    return (rounded >> 16).astype(np.uint16)


def write_safetensors(path, tensors):
    """tensors: name -> (dtype tag, numpy array of the stored bytes)."""
    header = {}
    offset = 0
    for name, (tag, array) in tensors.items():
        header[name] = {"dtype": tag, "shape": list(array.shape), "data_offsets": [offset, offset + array.nbytes]}
        offset += array.nbytes
    header["__metadata__"] = {"format": "mlx"}
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for _, (_, array) in tensors.items():
            f.write(np.ascontiguousarray(array).tobytes())
    os.replace(tmp, path)


def byte_alphabet():
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars = {}
    extra = 0
    for b in range(256):
        if b in keep:
            chars[b] = chr(b)
        else:
            chars[b] = chr(256 + extra)
            extra += 1
    return chars


def write_byte_tokenizer(folder):
    chars = byte_alphabet()
    vocab = {chars[b]: b for b in range(256)}
    added = [
        {"id": 256, "content": "<|im_start|>", "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False, "special": True},
        {"id": 257, "content": "<|im_end|>", "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False, "special": True},
    ]
    tokenizer = {
        "version": "1.0",
        "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "vocab": vocab, "merges": []},
    }
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(tokenizer, f)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"eos_token": "<|im_end|>", "add_bos_token": False}, f)


def random_q4(rng, rows, cols, group=64):
    """Random MLX 4-bit weights: packed words, float16 scales and biases."""
    packed = rng.integers(0, 2 ** 32, size=(rows, cols // 8), dtype=np.uint32)
    scales = (rng.random((rows, cols // group), dtype=np.float32) * 0.02 + 0.001).astype(np.float16)
    biases = (-8 * scales.astype(np.float32)).astype(np.float16)
    return packed, scales, biases
