#!/usr/bin/python3
"""Independent numpy reference for the array library's tests.

  numpy_reference.py write OUT.safetensors   inputs and expected outputs, computed by numpy
  numpy_reference.py check IN.safetensors    verifies quantized triples written by the library

Quantized arrays follow MLX's affine layout: groups of group_size values along the last
axis, scale = (max - min) / (2**bits - 1), bias = min, q = round((w - bias) / scale);
w ~ scale * q + bias. Each row's q form one little-endian bit stream, value k in bits
[k * bits, (k + 1) * bits): 32 / bits values per uint32 word at 2, 4 and 8 bits, 8 values
in 3 bytes at 3 bits and 4 in 3 bytes at 6 bits; the stream is stored as uint32 words.
"""
import json
import struct
import sys

import numpy as np

DTYPES = {np.float32: "F32", np.float16: "F16", np.int32: "I32", np.uint32: "U32",
          np.int64: "I64", np.uint8: "U8", np.int8: "I8", np.int16: "I16", np.float64: "F64",
          np.bool_: "BOOL"}
BACK = {v: k for k, v in DTYPES.items()}


def write_safetensors(path, arrays):
    header, blobs, offset = {}, [], 0
    for key in sorted(arrays):
        a = np.ascontiguousarray(arrays[key])
        data = a.tobytes()
        header[key] = {"dtype": DTYPES[a.dtype.type], "shape": list(a.shape),
                       "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    h = json.dumps(header).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)))
        f.write(h)
        for b in blobs:
            f.write(b)


def read_safetensors(path):
    with open(path, "rb") as f:
        raw = f.read()
    (n,) = struct.unpack("<Q", raw[:8])
    assert n % 8 == 0, "header not padded to 8 bytes"
    header = json.loads(raw[8:8 + n])
    base = 8 + n
    out = {}
    for key, v in header.items():
        if key == "__metadata__":
            out[key] = v
            continue
        b, e = v["data_offsets"]
        out[key] = np.frombuffer(raw[base + b:base + e], dtype=BACK[v["dtype"]]).reshape(v["shape"])
    return out


def quantize(w, group_size, bits):
    n_bins = 2 ** bits - 1
    g = w.reshape(*w.shape[:-1], -1, group_size).astype(np.float32)
    lo, hi = g.min(axis=-1), g.max(axis=-1)
    scales = ((hi - lo) / n_bins).astype(w.dtype)
    biases = lo.astype(w.dtype)
    s = scales.astype(np.float32)[..., None]
    b = biases.astype(np.float32)[..., None]
    q = np.where(s > 0, np.rint((g - b) / np.where(s > 0, s, 1)), 0)
    q = np.clip(q, 0, n_bins).astype(np.uint32).reshape(*w.shape[:-1], -1)
    return pack(q, bits), scales, biases


def pack(q, bits):
    """Rows of integers as their bit streams: bit j of value k is bit k * bits + j."""
    stream = ((q[..., :, None] >> np.arange(bits, dtype=np.uint32)) & 1).reshape(*q.shape[:-1], -1, 32)
    return (stream.astype(np.uint64) << np.arange(32, dtype=np.uint64)).sum(axis=-1).astype(np.uint32)


def unpack(packed, bits):
    stream = ((packed[..., :, None] >> np.arange(32, dtype=np.uint32)) & 1).reshape(*packed.shape[:-1], -1, bits)
    return (stream << np.arange(bits, dtype=np.uint32)).sum(axis=-1).astype(np.uint32)


def dequantize(packed, scales, biases, group_size, bits):
    q = unpack(packed, bits)
    q = q.reshape(*packed.shape[:-1], -1, group_size).astype(np.float32)
    w = q * scales.astype(np.float32)[..., None] + biases.astype(np.float32)[..., None]
    return w.reshape(*packed.shape[:-1], -1)


def write(path):
    rng = np.random.default_rng(7)
    r = {}
    a = rng.standard_normal((2, 3, 4)).astype(np.float32)
    b = rng.standard_normal((4, 5)).astype(np.float32)
    r["matmul.a"], r["matmul.b"], r["matmul.out"] = a, b, a @ b
    x = (rng.standard_normal((3, 7)) * 30).astype(np.float32)
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    r["softmax.x"], r["softmax.out"] = x, (e / e.sum(axis=-1, keepdims=True)).astype(np.float32)
    x = rng.standard_normal((3, 4, 5)).astype(np.float32) + 3
    r["reduce.x"] = x
    r["reduce.var_axis1"] = x.var(axis=1).astype(np.float32)
    r["reduce.mean_axis02"] = x.mean(axis=(0, 2)).astype(np.float32)
    r["reduce.argmax_axis2"] = x.argmax(axis=2).astype(np.uint32)
    r["f64.value"] = np.array([1.5, -2.25, 1e-3], dtype=np.float64)
    quantized_reference(rng, r, [(4, 32, np.float16), (4, 64, np.float32), (8, 64, np.float16),
                                 (4, 128, np.float16), (2, 32, np.float32)])
    nn_reference(rng, r)
    # Widths whose values straddle words, from a generator of their own so the arrays
    # above stay as they were.
    quantized_reference(np.random.default_rng(11), r, [(3, 32, np.float16), (3, 64, np.float32),
                                                       (6, 64, np.float16), (6, 128, np.float32)])
    write_safetensors(path, r)


def quantized_reference(rng, r, formats):
    """Per (bits, group size, dtype): weights, their packed triple, the dequantized matrix,
    and x with x @ dequantized.T."""
    for bits, gs, dt in formats:
        k = f"q{bits}g{gs}."
        w = (rng.standard_normal((6, 256)) * 0.05).astype(dt)
        packed, scales, biases = quantize(w, gs, bits)
        xin = rng.standard_normal((3, 256)).astype(np.float32)
        deq = dequantize(packed, scales, biases, gs, bits)
        r[k + "w"], r[k + "packed"], r[k + "scales"], r[k + "biases"] = w, packed, scales, biases
        r[k + "dequantized"] = deq.astype(np.float32)
        r[k + "x"], r[k + "y"] = xin, (xin @ deq.T).astype(np.float32)


def erf(x):
    import math
    return np.vectorize(math.erf)(x.astype(np.float64))


def rope(x, dims, traditional, base, scale, offset):
    x = x.astype(np.float64)
    L = x.shape[-2]
    pos = (offset + np.arange(L)) * scale
    inv = base ** (-np.arange(0, dims, 2) / dims)
    th = pos[:, None] * inv[None, :]
    c, s = np.cos(th), np.sin(th)
    out = x.copy()
    if traditional:
        a, b = x[..., 0:dims:2], x[..., 1:dims:2]
        out[..., 0:dims:2], out[..., 1:dims:2] = a * c - b * s, a * s + b * c
    else:
        h = dims // 2
        a, b = x[..., :h], x[..., h:dims]
        out[..., :h], out[..., h:dims] = a * c - b * s, a * s + b * c
    return out.astype(np.float32)


def nn_reference(rng, r):
    f32 = np.float32
    x = (rng.standard_normal((2, 3, 8)) * 2 + 0.5).astype(f32)
    w = rng.standard_normal(8).astype(f32)
    b = rng.standard_normal(8).astype(f32)
    r["norm.x"], r["norm.w"], r["norm.b"] = x, w, b
    xd = x.astype(np.float64)
    r["rms.out"] = (xd / np.sqrt((xd ** 2).mean(-1, keepdims=True) + 1e-5) * w).astype(f32)
    mu, var = xd.mean(-1, keepdims=True), xd.var(-1, keepdims=True)
    r["ln.out"] = ((xd - mu) / np.sqrt(var + 1e-6) * w + b).astype(f32)

    a = np.linspace(-5, 5, 41).astype(f32)
    ad = a.astype(np.float64)
    r["act.x"] = a
    r["act.gelu"] = (0.5 * ad * (1 + erf(ad / np.sqrt(2)))).astype(f32)
    r["act.gelu_approx"] = (0.5 * ad * (1 + np.tanh(np.sqrt(2 / np.pi) * (ad + 0.044715 * ad ** 3)))).astype(f32)
    r["act.silu"] = (ad / (1 + np.exp(-ad))).astype(f32)
    r["act.gelu_fast"] = (ad / (1 + np.exp(-1.702 * ad))).astype(f32)

    # Group norm, channels last, 4 groups of 8 channels.
    g = rng.standard_normal((2, 3, 4, 8)).astype(f32) * 3 + 1
    gw, gb = rng.standard_normal(8).astype(f32), rng.standard_normal(8).astype(f32)
    r["gn.x"], r["gn.w"], r["gn.b"] = g, gw, gb
    gd = g.astype(np.float64)
    t = gd.reshape(2, 12, 4, 2)  # consecutive channels per group (PyTorch)
    m, v = t.mean(axis=(1, 3), keepdims=True), t.var(axis=(1, 3), keepdims=True)
    r["gn.torch"] = (((t - m) / np.sqrt(v + 1e-5)).reshape(g.shape) * gw + gb).astype(f32)
    t = gd.reshape(2, 12, 2, 4)  # channel c in group c % 4
    m, v = t.mean(axis=(1, 2), keepdims=True), t.var(axis=(1, 2), keepdims=True)
    r["gn.interleaved"] = (((t - m) / np.sqrt(v + 1e-5)).reshape(g.shape) * gw + gb).astype(f32)

    # Convolution, channels last, weight [O, kh, kw, C], stride (2, 1), padding (1, 1), dilation (1, 2).
    cx = rng.standard_normal((2, 5, 6, 3)).astype(f32)
    cw = rng.standard_normal((4, 3, 2, 3)).astype(f32)
    pad = np.pad(cx.astype(np.float64), ((0, 0), (1, 1), (1, 1), (0, 0)))
    OH, OW = (5 + 2 - 2 - 1) // 2 + 1, (6 + 2 - 2 * 1 - 1) // 1 + 1
    out = np.zeros((2, OH, OW, 4))
    for oy in range(OH):
        for ox in range(OW):
            for ky in range(3):
                for kx in range(2):
                    out[:, oy, ox, :] += pad[:, oy * 2 + ky, ox + kx * 2, :] @ cw[:, ky, kx, :].T
    r["conv.x"], r["conv.w"], r["conv.out"] = cx, cw, out.astype(f32)

    q = rng.standard_normal((1, 2, 5, 8)).astype(f32)
    r["rope.x"] = q
    r["rope.traditional"] = rope(q, 8, True, 10000.0, 1.0, 3)
    r["rope.half"] = rope(q, 8, False, 10000.0, 1.0, 3)
    r["rope.partial_scaled"] = rope(q, 4, False, 500.0, 0.5, 0)

    q = rng.standard_normal((1, 4, 3, 8)).astype(f32)
    k = rng.standard_normal((1, 2, 5, 8)).astype(f32)
    v = rng.standard_normal((1, 2, 5, 8)).astype(f32)
    mask = rng.standard_normal((3, 5)).astype(f32)
    r["sdpa.q"], r["sdpa.k"], r["sdpa.v"], r["sdpa.mask"] = q, k, v, mask
    kk, vv = np.repeat(k, 2, axis=1).astype(np.float64), np.repeat(v, 2, axis=1).astype(np.float64)
    sc = q.astype(np.float64) @ kk.transpose(0, 1, 3, 2) / np.sqrt(8)

    def attend(s):
        e = np.exp(s - s.max(-1, keepdims=True))
        return ((e / e.sum(-1, keepdims=True)) @ vv).astype(f32)
    causal = np.where(np.arange(5)[None, :] <= np.arange(3)[:, None] + 2, 0, -np.inf)
    r["sdpa.causal"] = attend(sc + causal)
    r["sdpa.masked"] = attend(sc + mask)


def check(path):
    """The library wrote `<k>w` (original) and its quantized `<k>packed/scales/biases`
    for keys named q<bits>g<group>.; every value must dequantize within half a step."""
    arrays = read_safetensors(path)
    prefixes = sorted({k.split(".")[0] for k in arrays if k.startswith("q")})
    if not prefixes:
        print("no quantized arrays found")
        return 1
    for p in prefixes:
        bits, gs = map(int, p[1:].split("g"))
        w = arrays[p + ".w"].astype(np.float32)
        packed, scales, biases = arrays[p + ".packed"], arrays[p + ".scales"], arrays[p + ".biases"]
        if packed.shape != (*w.shape[:-1], w.shape[-1] * bits // 32) or \
           scales.shape != (*w.shape[:-1], w.shape[-1] // gs):
            print(p, "unexpected shapes", packed.shape, scales.shape)
            return 1
        deq = dequantize(packed, scales, biases, gs, bits)
        step = np.repeat(scales.astype(np.float32), gs, axis=-1)
        err = np.abs(deq - w)
        # half a step, plus the rounding of scale and bias to their stored dtype
        tol = 0.5 * step + 2 ** -9 * (np.abs(w) + step * (2 ** bits)) + 1e-6
        if not np.all(err <= tol):
            print(p, "dequantized values off by up to", float(err.max()))
            return 1
    print("ok", ", ".join(prefixes))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("write", "check"):
        print(__doc__)
        sys.exit(2)
    sys.exit(write(sys.argv[2]) or 0 if sys.argv[1] == "write" else check(sys.argv[2]))
