#!/usr/bin/python3
"""Independent check of tiny-model-gen's output, with numpy only.

For a table of configurations it runs the generator, reads every safetensors file by hand
(header length, JSON header, raw bytes), works out from config.json alone which tensors a
model of that family must hold, and checks names, dtypes, shapes and byte ranges. Quantized
layers are decoded by MLX's affine rule (w = scale * q + bias; element j of a group sits at
bits j*b of the row's packed little-endian bit stream, stored as uint32 words: a 3- or 6-bit
element may straddle two words) and compared with the float32 weights the
generator drew, which it writes on request.

usage: check_layout.py GENERATOR
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

CASES = [
    # name, generator arguments
    ("qwen3-bf16-tied", ["--family", "qwen3"]),
    ("qwen3-4bit-untied-headdim", ["--family", "qwen3", "--bits", "4", "--untied",
                                   "--head-dim", "32", "--seed", "7"]),
    ("qwen2-8bit-g32-tied", ["--family", "qwen2", "--bits", "8", "--group-size", "32"]),
    ("qwen2-f16-untied", ["--family", "qwen2", "--dtype", "float16", "--untied", "--layers", "3"]),
    ("llama-4bit-g128-sharded", ["--family", "llama", "--bits", "4", "--group-size", "128",
                                 "--hidden", "128", "--intermediate", "256", "--untied",
                                 "--shards", "3", "--llama3-rope-scaling", "--kv-heads", "1"]),
    ("llama-8bit-f16-tied", ["--family", "llama", "--bits", "8", "--dtype", "float16",
                             "--heads", "8", "--kv-heads", "4"]),
    ("qwen3-3bit-g32-untied", ["--family", "qwen3", "--bits", "3", "--group-size", "32", "--untied"]),
    ("llama-6bit-g128", ["--family", "llama", "--bits", "6", "--group-size", "128",
                         "--hidden", "128", "--intermediate", "256"]),
]

DTYPES = {"bfloat16": "BF16", "float16": "F16", "float32": "F32"}
ITEMSIZE = {"BF16": 2, "F16": 2, "F32": 4, "U32": 4}


class Failure(Exception):
    pass


def expect(cond, message):
    if not cond:
        raise Failure(message)


def read_safetensors(path):
    """Returns {name: (dtype, shape, raw bytes)} after checking the header's byte ranges."""
    with open(path, "rb") as f:
        blob = f.read()
    expect(len(blob) >= 8, f"{path}: shorter than its length field")
    (n,) = struct.unpack("<Q", blob[:8])
    expect(8 + n <= len(blob), f"{path}: header runs past the end")
    header = json.loads(blob[8:8 + n].decode("utf-8"))
    data = blob[8 + n:]
    header.pop("__metadata__", None)
    out = {}
    ranges = []
    for name, entry in header.items():
        dtype, shape, (begin, end) = entry["dtype"], entry["shape"], entry["data_offsets"]
        expect(dtype in ITEMSIZE, f"{name}: unexpected dtype {dtype}")
        expect(end - begin == int(np.prod(shape, dtype=np.int64)) * ITEMSIZE[dtype],
               f"{name}: byte range {begin}..{end} does not fit {dtype} {shape}")
        ranges.append((begin, end))
        out[name] = (dtype, tuple(shape), data[begin:end])
    ranges.sort()
    position = 0
    for begin, end in ranges:
        expect(begin == position, f"{path}: data ranges leave a gap or overlap at {begin}")
        position = end
    expect(position == len(data), f"{path}: {len(data) - position} stray bytes after the data")
    return out


def as_float(dtype, raw):
    if dtype == "F32":
        return np.frombuffer(raw, dtype="<f4").astype(np.float64)
    if dtype == "F16":
        return np.frombuffer(raw, dtype="<f2").astype(np.float64)
    if dtype == "BF16":
        bits = np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16
        return bits.view(np.float32).astype(np.float64)
    raise Failure(f"not a float dtype: {dtype}")


def expected_float_tensors(config):
    """The family's tensors and their float shapes, from the config alone."""
    h = config["hidden_size"]
    heads = config["num_attention_heads"]
    kv = config["num_key_value_heads"]
    d = config.get("head_dim", h // heads)
    ff = config["intermediate_size"]
    vocab = config["vocab_size"]
    family = config["model_type"]
    t = {"model.embed_tokens.weight": (vocab, h), "model.norm.weight": (h,)}
    for i in range(config["num_hidden_layers"]):
        p = f"model.layers.{i}."
        t[p + "input_layernorm.weight"] = (h,)
        t[p + "post_attention_layernorm.weight"] = (h,)
        t[p + "self_attn.q_proj.weight"] = (heads * d, h)
        t[p + "self_attn.k_proj.weight"] = (kv * d, h)
        t[p + "self_attn.v_proj.weight"] = (kv * d, h)
        t[p + "self_attn.o_proj.weight"] = (h, heads * d)
        t[p + "mlp.gate_proj.weight"] = (ff, h)
        t[p + "mlp.up_proj.weight"] = (ff, h)
        t[p + "mlp.down_proj.weight"] = (h, ff)
        if family == "qwen2":
            t[p + "self_attn.q_proj.bias"] = (heads * d,)
            t[p + "self_attn.k_proj.bias"] = (kv * d,)
            t[p + "self_attn.v_proj.bias"] = (kv * d,)
        if family == "qwen3":
            t[p + "self_attn.q_norm.weight"] = (d,)
            t[p + "self_attn.k_norm.weight"] = (d,)
    if not config["tie_word_embeddings"]:
        t["lm_head.weight"] = (vocab, h)
    return t


def quantized_layer(name, shape):
    return name.endswith(".weight") and len(shape) == 2


def unpack(words, bits, columns):
    # Element j spans bits j*b .. j*b+b-1 of the row's stream; read it from the 64-bit pair
    # of words starting at the word holding its first bit.
    first = np.arange(columns) * bits
    padded = np.concatenate([words, np.zeros((words.shape[0], 1), dtype=np.uint32)], axis=1).astype(np.uint64)
    pair = padded[:, first // 32] | (padded[:, first // 32 + 1] << np.uint64(32))
    return ((pair >> (first % 32).astype(np.uint64)) & np.uint64((1 << bits) - 1)).astype(np.float64)


def load_weights(folder):
    index_path = os.path.join(folder, "model.safetensors.index.json")
    if not os.path.exists(index_path):
        return read_safetensors(os.path.join(folder, "model.safetensors"))
    expect(not os.path.exists(os.path.join(folder, "model.safetensors")),
           "both a single weights file and an index")
    with open(index_path) as f:
        index = json.load(f)
    weight_map = index["weight_map"]
    files = sorted(set(weight_map.values()))
    count = len(files)
    expect(files == [f"model-{i:05d}-of-{count:05d}.safetensors" for i in range(1, count + 1)],
           f"shard names {files}")
    tensors = {}
    for shard in files:
        for name, value in read_safetensors(os.path.join(folder, shard)).items():
            expect(weight_map.get(name) == shard, f"{name} is in {shard}, the index says "
                   f"{weight_map.get(name)}")
            tensors[name] = value
    expect(set(tensors) == set(weight_map), "the index names tensors no shard holds")
    total = sum(len(raw) for _, _, raw in tensors.values())
    expect(index["metadata"]["total_size"] == total,
           f"index total_size {index['metadata']['total_size']} != {total}")
    return tensors


def check_tokenizer_and_config(folder, config):
    with open(os.path.join(folder, "tokenizer.json"), encoding="utf-8") as f:
        tokenizer = json.load(f)
    ids = list(tokenizer["model"]["vocab"].values()) + [t["id"] for t in tokenizer["added_tokens"]]
    expect(config["vocab_size"] == max(ids) + 1,
           f"vocab_size {config['vocab_size']} but the tokenizer has ids up to {max(ids)}")
    added = {t["content"]: t["id"] for t in tokenizer["added_tokens"]}
    expect(config["bos_token_id"] == added["<|endoftext|>"], "bos_token_id")
    expect(config["eos_token_id"] == added["<|im_end|>"], "eos_token_id")


def check_case(generator, work, name, args):
    folder = os.path.join(work, name)
    reference_path = os.path.join(work, name + ".reference.safetensors")
    subprocess.run([generator, "--out", folder, "--reference-weights", reference_path] + args,
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(folder, "config.json")) as f:
        config = json.load(f)
    check_tokenizer_and_config(folder, config)

    float_dtype = DTYPES[config["torch_dtype"]]
    quant = config.get("quantization")
    expected = expected_float_tensors(config)
    reference = read_safetensors(reference_path)
    expect(set(reference) == set(expected), "reference weights hold other tensors")
    tensors = load_weights(folder)

    wanted = {}
    for tname, shape in expected.items():
        if quant and quantized_layer(tname, shape):
            rows, cols = shape
            prefix = tname[: -len(".weight")]
            wanted[tname] = ("U32", (rows, cols * quant["bits"] // 32))
            wanted[prefix + ".scales"] = (float_dtype, (rows, cols // quant["group_size"]))
            wanted[prefix + ".biases"] = (float_dtype, (rows, cols // quant["group_size"]))
        else:
            wanted[tname] = (float_dtype, shape)
    expect(set(tensors) == set(wanted),
           f"missing {sorted(set(wanted) - set(tensors))}, unexpected "
           f"{sorted(set(tensors) - set(wanted))}")
    for tname, (dtype, shape) in wanted.items():
        expect(tensors[tname][:2] == (dtype, shape),
               f"{tname}: {tensors[tname][:2]}, expected {(dtype, shape)}")

    rounding = {"BF16": 2.0 ** -8, "F16": 2.0 ** -11, "F32": 2.0 ** -24}[float_dtype]
    for tname, shape in expected.items():
        drawn = as_float("F32", reference[tname][2]).reshape(shape)
        expect(np.std(drawn) > 0, f"{tname}: drawn weights are constant")
        if quant and quantized_layer(tname, shape):
            bits, group = quant["bits"], quant["group_size"]
            prefix = tname[: -len(".weight")]
            words = np.frombuffer(tensors[tname][2], dtype="<u4").reshape(tensors[tname][1])
            q = unpack(words, bits, shape[1])
            scales = np.repeat(as_float(float_dtype, tensors[prefix + ".scales"][2])
                               .reshape(shape[0], -1), group, axis=1)
            biases = np.repeat(as_float(float_dtype, tensors[prefix + ".biases"][2])
                               .reshape(shape[0], -1), group, axis=1)
            decoded = scales * q + biases
            # Half a step, plus the float type's rounding of the weight, scale and bias.
            bound = 0.5 * np.abs(scales) + 2 * rounding * (np.abs(drawn) + np.abs(biases)
                                                             + np.abs(scales * q)) + 1e-7
            error = np.abs(decoded - drawn)
            worst = np.argmax(error - bound)
            expect(np.all(error <= bound),
                   f"{tname}: decoded {decoded.flat[worst]} vs drawn {drawn.flat[worst]} "
                   f"(q {q.flat[worst]}, scale {scales.flat[worst]}, bias {biases.flat[worst]})")
            # A step no wider than the group's range allows: the levels span the group.
            grouped = drawn.reshape(shape[0], -1, group)
            step = (grouped.max(axis=2) - grouped.min(axis=2)) / ((1 << bits) - 1)
            used = np.abs(scales[:, ::group])
            expect(np.all(used <= step * (1 + 4 * rounding) + 1e-7),
                   f"{tname}: scales wider than the groups' ranges need")
            expect(q.max() == (1 << bits) - 1, f"{tname}: the top level is never used")
        else:
            stored = as_float(float_dtype, tensors[tname][2]).reshape(shape)
            tiny = 2.0 ** -24 if float_dtype == "F16" else 1e-30  # float16's subnormal step
            expect(np.all(np.abs(stored - drawn) <= rounding * np.abs(drawn) + tiny),
                   f"{tname}: stored values are not the drawn ones")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    generator = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        for name, args in CASES:
            try:
                check_case(generator, work, name, args)
                print(f"ok   {name}")
            except (Failure, KeyError, ValueError) as e:
                failures += 1
                print(f"FAIL {name}: {e!r}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
