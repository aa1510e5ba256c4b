#!/usr/bin/python3
"""Teacher-forced logits of a Qwen2-VL / Qwen2.5-VL model folder on one image, with numpy.

usage: vision_reference.py MODEL_DIR IMAGE.ppm "ID ID ..." OUT_FILE
The ids hold one image token, widened to the image's count as the processor does. Writes
float32 logits [tokens, vocab] row-major to OUT_FILE. Written from the published processor
and model description: smart resize, the 8-bit bicubic resampler with fixed-point weights,
patches of two frames, the tower with 2-D rotary positions (and windows in Qwen2.5-VL), the
patch merger, and the language model's three-part rotary positions. float64 throughout.
"""
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reference_forward import load_weights, matrix  # noqa: E402


def read_ppm(path):
    data = open(path, "rb").read()
    parts = data.split(maxsplit=4)
    assert parts[0] == b"P6" and parts[3] == b"255"
    w, h = int(parts[1]), int(parts[2])
    return np.frombuffer(parts[4][: w * h * 3], dtype=np.uint8).reshape(h, w, 3)


def smart_resize(h, w, factor, min_pixels, max_pixels):
    h_bar = round(h / factor) * factor
    w_bar = round(w / factor) * factor
    if h_bar * w_bar > max_pixels:
        beta = math.sqrt(h * w / max_pixels)
        h_bar = max(factor, math.floor(h / beta / factor) * factor)
        w_bar = max(factor, math.floor(w / beta / factor) * factor)
    elif h_bar * w_bar < min_pixels:
        beta = math.sqrt(min_pixels / (h * w))
        h_bar = math.ceil(h * beta / factor) * factor
        w_bar = math.ceil(w * beta / factor) * factor
    return h_bar, w_bar


def cubic(x):
    a = -0.5
    x = abs(x)
    if x < 1:
        return ((a + 2) * x - (a + 3)) * x * x + 1
    if x < 2:
        return (((x - 5) * x + 8) * x - 4) * a
    return 0.0


def resample_axis(img, out_size, axis):
    """One 8-bit pass of the bicubic resampler along `axis` (fixed point, 22 bits)."""
    bits = 22
    n = img.shape[axis]
    scale = n / out_size
    fscale = max(scale, 1.0)
    support = 2.0 * fscale
    rows = []
    for o in range(out_size):
        center = (o + 0.5) * scale
        lo = max(int(center - support + 0.5), 0)
        hi = min(int(center + support + 0.5), n)
        ws = [cubic((x - center + 0.5) / fscale) for x in range(lo, hi)]
        total = sum(ws)
        ws = [v / total for v in ws] if total != 0 else ws
        ints = np.array([int(-0.5 + v * (1 << bits)) if v < 0 else int(0.5 + v * (1 << bits)) for v in ws],
                        dtype=np.int64)
        src = np.take(img, range(lo, hi), axis=axis).astype(np.int64)
        shape = [1] * img.ndim
        shape[axis] = len(ints)
        acc = (src * ints.reshape(shape)).sum(axis=axis) + (1 << (bits - 1))
        rows.append(np.clip(acc >> bits, 0, 255))
    return np.stack(rows, axis=axis).astype(np.uint8)


def resize(img, h, w):
    if w != img.shape[1]:
        img = resample_axis(img, w, 1)
    if h != img.shape[0]:
        img = resample_axis(img, h, 0)
    return img


def rms(x, w, eps):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * w


def layer(x, w, b, eps):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    return (x - m) / np.sqrt(v + eps) * w + b


def rotate_half(x, cos, sin):
    half = x.shape[-1] // 2
    r = np.concatenate([-x[..., half:], x[..., :half]], axis=-1)
    return x * cos + r * sin


def attend(q, k, v, scale, causal):
    s = np.einsum("hid,hjd->hij", q, k) * scale
    if causal:
        n = q.shape[1]
        s = np.where(np.tril(np.ones((n, n), bool))[None], s, -np.inf)
    s = s - s.max(-1, keepdims=True)
    p = np.exp(s)
    p /= p.sum(-1, keepdims=True)
    return np.einsum("hij,hjd->hid", p, v)


def vision_tower(cfg, pre, w, img):
    vc = cfg["vision_config"]
    qwen25 = cfg["model_type"] == "qwen2_5_vl"
    P = pre.get("patch_size", vc["patch_size"])
    M = pre.get("merge_size", vc.get("spatial_merge_size", 2))
    T = pre.get("temporal_patch_size", 2)
    h, w_ = smart_resize(img.shape[0], img.shape[1], P * M, pre["min_pixels"], pre["max_pixels"])
    img = resize(img, h, w_)
    x = img.astype(np.float64) * pre.get("rescale_factor", 1 / 255)
    x = (x - np.array(pre["image_mean"])) / np.array(pre["image_std"])
    x = x.transpose(2, 0, 1)[None]  # [1, C, H, W]
    x = np.repeat(x, T, axis=0)  # a still image fills the frames
    gh, gw = h // P, w_ // P
    x = x.reshape(1, T, 3, gh // M, M, P, gw // M, M, P)
    x = x.transpose(0, 3, 6, 4, 7, 2, 1, 5, 8).reshape(gh * gw, 3 * T * P * P)

    p = "vision_tower."
    H = vc["hidden_size"] if qwen25 else vc["embed_dim"]
    heads = vc["num_heads"]
    D = H // heads
    conv = w[p + "patch_embed.proj.weight"].astype(np.float64)  # [out, T, P, P, C]
    conv = conv.transpose(0, 4, 1, 2, 3).reshape(H, -1)
    x = x @ conv.T
    N = x.shape[0]

    inv = 1.0 / (10000.0 ** (np.arange(0, D // 2, 2) / (D // 2)))
    hpos = np.arange(gh)[:, None].repeat(gw, 1).reshape(gh // M, M, gw // M, M).transpose(0, 2, 1, 3).ravel()
    wpos = np.arange(gw)[None, :].repeat(gh, 0).reshape(gh // M, M, gw // M, M).transpose(0, 2, 1, 3).ravel()
    freqs = np.concatenate([hpos[:, None] * inv[None], wpos[:, None] * inv[None]], axis=1)
    emb = np.concatenate([freqs, freqs], axis=1)
    cos, sin = np.cos(emb), np.sin(emb)

    unit = M * M
    full = [0, N]
    window_index = np.arange(N // unit)
    cu_window = full
    if qwen25:
        vm = vc["window_size"] // M // P
        lh, lw = gh // M, gw // M
        index = np.arange(lh * lw).reshape(lh, lw)
        ph, pw = vm - lh % vm, vm - lw % vm
        padded = np.pad(index, ((0, ph), (0, pw)), constant_values=-100)
        nh, nw = (lh + ph) // vm, (lw + pw) // vm
        padded = padded.reshape(nh, vm, nw, vm).transpose(0, 2, 1, 3).reshape(nh * nw, vm, vm)
        seqlens = (padded != -100).sum((1, 2))
        window_index = padded.ravel()[padded.ravel() != -100]
        cu = np.concatenate([[0], np.cumsum(seqlens) * unit])
        cu_window = sorted(set(cu.tolist()))
        order = (window_index[:, None] * unit + np.arange(unit)[None]).ravel()
        x = x[order]
        cos, sin = cos[order], sin[order]

    eps = 1e-6
    for i in range(vc["depth"]):
        b = p + "blocks.%d." % i

        def norm(v, name):
            if qwen25:
                return rms(v, w[b + name + ".weight"].astype(np.float64), eps)
            return layer(v, w[b + name + ".weight"].astype(np.float64), w[b + name + ".bias"].astype(np.float64), eps)

        def lin(v, name, n_in):
            return v @ matrix(w, b + name, n_in).T + w[b + name + ".bias"].astype(np.float64)

        bounds = full if (not qwen25 or i in vc.get("fullatt_block_indexes", [])) else cu_window
        qkv = lin(norm(x, "norm1"), "attn.qkv", H).reshape(N, 3, heads, D)
        q = rotate_half(qkv[:, 0], cos[:, None], sin[:, None])
        k = rotate_half(qkv[:, 1], cos[:, None], sin[:, None])
        v = qkv[:, 2]
        out = np.zeros((N, heads, D))
        for s, e in zip(bounds[:-1], bounds[1:]):
            o = attend(q[s:e].transpose(1, 0, 2), k[s:e].transpose(1, 0, 2), v[s:e].transpose(1, 0, 2),
                       1 / math.sqrt(D), False)
            out[s:e] = o.transpose(1, 0, 2)
        x = x + lin(out.reshape(N, H), "attn.proj", H)
        hn = norm(x, "norm2")
        if qwen25:
            I = vc["intermediate_size"]
            g = lin(hn, "mlp.gate_proj", H)
            x = x + lin(g / (1 + np.exp(-g)) * lin(hn, "mlp.up_proj", H), "mlp.down_proj", I)
        else:
            I = int(H * vc.get("mlp_ratio", 4))
            a = lin(hn, "mlp.fc1", H)
            x = x + lin(a / (1 + np.exp(-1.702 * a)), "mlp.fc2", I)
    m = p + "merger."
    if qwen25:
        x = rms(x, w[m + "ln_q.weight"].astype(np.float64), eps)
    else:
        x = layer(x, w[m + "ln_q.weight"].astype(np.float64), w[m + "ln_q.bias"].astype(np.float64), eps)
    x = x.reshape(N // unit, H * unit)
    x = x @ matrix(w, m + "mlp.0", H * unit).T + w[m + "mlp.0.bias"].astype(np.float64)
    x = 0.5 * x * (1 + np.vectorize(math.erf)(x / math.sqrt(2)))
    x = x @ matrix(w, m + "mlp.2", H * unit).T + w[m + "mlp.2.bias"].astype(np.float64)
    x = x[np.argsort(window_index)]
    return x, gh // M, gw // M


def main():
    folder, image_path, ids_text, out_path = sys.argv[1:5]
    cfg = json.load(open(os.path.join(folder, "config.json")))
    pre = json.load(open(os.path.join(folder, "preprocessor_config.json")))
    w = load_weights(folder)
    feats, lh, lw = vision_tower(cfg, pre, w, read_ppm(image_path))
    image_token = cfg["image_token_id"]
    given = [int(t) for t in ids_text.split()]
    at = given.index(image_token)
    ids = given[:at] + [image_token] * len(feats) + given[at + 1:]
    L = len(ids)

    # Three-part positions: text counts on; the image's tokens share the temporal one.
    pos = np.zeros((3, L))
    nxt = 0
    i = 0
    while i < L:
        if ids[i] != image_token:
            pos[:, i] = nxt
            nxt += 1
            i += 1
            continue
        for k in range(len(feats)):
            pos[:, i] = [nxt, nxt + k // lw, nxt + k % lw]
            i += 1
        nxt += max(lh, lw)

    H = cfg["hidden_size"]
    heads = cfg["num_attention_heads"]
    kv = cfg["num_key_value_heads"]
    D = H // heads
    I = cfg["intermediate_size"]
    eps = cfg.get("rms_norm_eps", 1e-6)
    theta = cfg.get("rope_theta", 1000000.0)
    section = cfg["rope_scaling"]["mrope_section"]
    inv = 1.0 / (theta ** (np.arange(0, D, 2) / D))
    part = np.concatenate([np.full(n, s) for s, n in enumerate(section)])
    angles = pos[part].T * inv[None]  # [L, D/2]: pair j follows position part[j]
    emb = np.concatenate([angles, angles], axis=1)
    cos, sin = np.cos(emb)[None], np.sin(emb)[None]

    p = "language_model.model."
    emb_w = matrix(w, p + "embed_tokens", H)
    x = emb_w[ids]
    img_rows = [j for j, t in enumerate(ids) if t == image_token]
    x[img_rows] = feats
    for li in range(cfg["num_hidden_layers"]):
        b = p + "layers.%d." % li

        def lin(v, name, n_in, bias=False):
            out = v @ matrix(w, b + name, n_in).T
            return out + w[b + name + ".bias"].astype(np.float64) if bias else out

        h = rms(x, w[b + "input_layernorm.weight"].astype(np.float64), eps)
        q = lin(h, "self_attn.q_proj", H, True).reshape(L, heads, D).transpose(1, 0, 2)
        k = lin(h, "self_attn.k_proj", H, True).reshape(L, kv, D).transpose(1, 0, 2)
        v = lin(h, "self_attn.v_proj", H, True).reshape(L, kv, D).transpose(1, 0, 2)
        q = rotate_half(q, cos, sin)
        k = rotate_half(k, cos, sin)
        k = np.repeat(k, heads // kv, axis=0)
        v = np.repeat(v, heads // kv, axis=0)
        a = attend(q, k, v, 1 / math.sqrt(D), True).transpose(1, 0, 2).reshape(L, H)
        x = x + lin(a, "self_attn.o_proj", H)
        h = rms(x, w[b + "post_attention_layernorm.weight"].astype(np.float64), eps)
        g = lin(h, "mlp.gate_proj", H)
        x = x + lin(g / (1 + np.exp(-g)) * lin(h, "mlp.up_proj", H), "mlp.down_proj", I)
    x = rms(x, w[p + "norm.weight"].astype(np.float64), eps)
    head = emb_w if cfg.get("tie_word_embeddings", True) else matrix(w, "language_model.lm_head", H)
    (x @ head.T).astype("<f4").tofile(out_path)


if __name__ == "__main__":
    main()
