#!/usr/bin/python3
"""Teacher-forced logits of a Qwen3-VL model folder on one image, with numpy.

usage: vision_reference_qwen3.py MODEL_DIR IMAGE.ppm "ID ID ..." OUT_FILE
The ids hold one image token, widened to the image's count as the processor does. Writes
float32 logits [tokens, vocab] row-major to OUT_FILE. Written from the published processor
and model description: smart resize by 32 (patch 16, merge 2), the bicubic resampler,
patches of two frames, the tower with a biased patch convolution, learned positions
resampled bilinearly (corners aligned) to the grid, 2-D rotary positions, LayerNorm blocks
with a tanh-GELU MLP, the patch merger and the deepstack mergers whose rows are added after
the first decoder layers, and a qwen3 language model (q/k norms) whose rotary pairs follow
the temporal, height and width positions interleaved. float64 throughout.
"""
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reference_forward import gelu_tanh, load_weights, matrix  # noqa: E402
from vision_reference import attend, layer, read_ppm, resize, rms, rotate_half, smart_resize  # noqa: E402


def gelu_erf(x):
    return 0.5 * x * (1 + np.vectorize(math.erf)(x / math.sqrt(2)))


def pixel_bounds(pre):
    size = pre.get("size") or {}
    lo = pre.get("min_pixels", size.get("shortest_edge"))
    hi = pre.get("max_pixels", size.get("longest_edge"))
    return lo, hi


def merge_order(grid, M):
    """[gh, gw, ...] -> [gh * gw, ...] merge block by merge block, each block row by row."""
    gh, gw = grid.shape[:2]
    rest = grid.shape[2:]
    g = grid.reshape(gh // M, M, gw // M, M, *rest)
    return g.transpose(0, 2, 1, 3, *range(4, 4 + len(rest))).reshape(gh * gw, *rest)


def vision_tower(cfg, pre, w, img):
    vc = cfg["vision_config"]
    P, M, T = pre["patch_size"], pre["merge_size"], pre["temporal_patch_size"]
    lo, hi = pixel_bounds(pre)
    h, w_ = smart_resize(img.shape[0], img.shape[1], P * M, lo, hi)
    img = resize(img, h, w_)
    x = img.astype(np.float64) * pre.get("rescale_factor", 1 / 255)
    x = (x - np.array(pre["image_mean"])) / np.array(pre["image_std"])
    gh, gw = h // P, w_ // P
    # [gh, gw, C, T, P, P]: a still image fills every frame.
    patches = x.reshape(gh, P, gw, P, 3).transpose(0, 2, 4, 1, 3)[:, :, :, None].repeat(T, axis=3)
    x = merge_order(patches, M).reshape(gh * gw, -1)

    p = "vision_tower."
    H, heads = vc["hidden_size"], vc["num_heads"]
    D = H // heads
    conv = w[p + "patch_embed.proj.weight"].astype(np.float64)  # [out, T, P, P, C]
    conv = conv.transpose(0, 4, 1, 2, 3).reshape(H, -1)
    x = x @ conv.T + w[p + "patch_embed.proj.bias"].astype(np.float64)
    N = x.shape[0]

    # Learned positions: bilinear over the square grid with aligned corners.
    table = matrix(w, p + "pos_embed", H)
    side = int(round(math.sqrt(vc["num_position_embeddings"])))
    grid = table.reshape(side, side, H)

    def axis(n):
        at = np.linspace(0, side - 1, n)
        low = np.floor(at).astype(int)
        return low, np.minimum(low + 1, side - 1), at - low

    y0, y1, fy = axis(gh)
    x0, x1, fx = axis(gw)
    fy, fx = fy[:, None, None], fx[None, :, None]
    pos = (grid[y0][:, x0] * (1 - fy) * (1 - fx) + grid[y0][:, x1] * (1 - fy) * fx +
           grid[y1][:, x0] * fy * (1 - fx) + grid[y1][:, x1] * fy * fx)
    x = x + merge_order(pos, M)

    inv = 1.0 / (10000.0 ** (np.arange(0, D // 2, 2) / (D // 2)))
    rows = merge_order(np.arange(gh)[:, None].repeat(gw, 1), M)
    cols = merge_order(np.arange(gw)[None, :].repeat(gh, 0), M)
    freqs = np.concatenate([rows[:, None] * inv[None], cols[:, None] * inv[None]], axis=1)
    emb = np.concatenate([freqs, freqs], axis=1)
    cos, sin = np.cos(emb)[:, None], np.sin(emb)[:, None]

    eps = 1e-6
    unit = M * M

    def lin(v, name, n_in):
        return v @ matrix(w, name, n_in).T + w[name + ".bias"].astype(np.float64)

    def norm(v, name):
        return layer(v, w[name + ".weight"].astype(np.float64), w[name + ".bias"].astype(np.float64), eps)

    def merger(v, name, post_shuffle):
        v = norm(v.reshape(N // unit, H * unit), name + "norm") if post_shuffle else \
            norm(v, name + "norm").reshape(N // unit, H * unit)
        return lin(gelu_erf(lin(v, name + "linear_fc1", H * unit)), name + "linear_fc2", H * unit)

    indexes = vc.get("deepstack_visual_indexes", [])
    deepstack = []
    for i in range(vc["depth"]):
        b = p + "blocks.%d." % i
        qkv = lin(norm(x, b + "norm1"), b + "attn.qkv", H).reshape(N, 3, heads, D)
        q = rotate_half(qkv[:, 0], cos, sin).transpose(1, 0, 2)
        k = rotate_half(qkv[:, 1], cos, sin).transpose(1, 0, 2)
        v = qkv[:, 2].transpose(1, 0, 2)
        out = attend(q, k, v, 1 / math.sqrt(D), False).transpose(1, 0, 2).reshape(N, H)
        x = x + lin(out, b + "attn.proj", H)
        a = lin(norm(x, b + "norm2"), b + "mlp.linear_fc1", H)
        x = x + lin(gelu_tanh(a), b + "mlp.linear_fc2", vc["intermediate_size"])
        if i in indexes:
            deepstack.append(merger(x, p + "deepstack_merger_list.%d." % indexes.index(i), True))
    return merger(x, p + "merger.", False), deepstack, gh // M, gw // M


def main():
    folder, image_path, ids_text, out_path = sys.argv[1:5]
    cfg = json.load(open(os.path.join(folder, "config.json")))
    pre = json.load(open(os.path.join(folder, "preprocessor_config.json")))
    tc = dict(cfg, **cfg.get("text_config", {}))
    w = load_weights(folder)
    feats, deepstack, lh, lw = vision_tower(cfg, pre, w, read_ppm(image_path))
    image_token = cfg["image_token_id"]
    given = [int(t) for t in ids_text.split()]
    at = given.index(image_token)
    ids = given[:at] + [image_token] * len(feats) + given[at + 1:]
    L = len(ids)

    # Three-part positions: text counts on; the image's tokens share the temporal one and
    # take their row and column from where the image starts.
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

    H = tc["hidden_size"]
    heads, kv = tc["num_attention_heads"], tc["num_key_value_heads"]
    D = tc.get("head_dim") or H // heads
    I = tc["intermediate_size"]
    eps = tc.get("rms_norm_eps", 1e-6)
    theta = tc.get("rope_theta", 5000000.0)
    section = tc["rope_scaling"]["mrope_section"]
    inv = 1.0 / (theta ** (np.arange(0, D, 2) / D))
    freqs = pos[:, :, None] * inv[None, None]  # [3, L, D/2]
    # Interleaved: time everywhere, then height at pairs 1, 4, 7, ... and width at 2, 5,
    # 8, ... within three times their section.
    angles = freqs[0].copy()
    for part, offset in ((1, 1), (2, 2)):
        idx = slice(offset, section[part] * 3, 3)
        angles[:, idx] = freqs[part][:, idx]
    emb = np.concatenate([angles, angles], axis=1)
    cos, sin = np.cos(emb)[None], np.sin(emb)[None]

    p = "language_model.model."
    emb_w = matrix(w, p + "embed_tokens", H)
    x = emb_w[ids]
    img_rows = [j for j, t in enumerate(ids) if t == image_token]
    x[img_rows] = feats
    for li in range(tc["num_hidden_layers"]):
        b = p + "layers.%d." % li

        def lin(v, name, n_in):
            return v @ matrix(w, b + name, n_in).T

        def head_norm(v, name):
            return rms(v, w[b + name + ".weight"].astype(np.float64), eps)

        h = rms(x, w[b + "input_layernorm.weight"].astype(np.float64), eps)
        q = head_norm(lin(h, "self_attn.q_proj", H).reshape(L, heads, D), "self_attn.q_norm").transpose(1, 0, 2)
        k = head_norm(lin(h, "self_attn.k_proj", H).reshape(L, kv, D), "self_attn.k_norm").transpose(1, 0, 2)
        v = lin(h, "self_attn.v_proj", H).reshape(L, kv, D).transpose(1, 0, 2)
        q = rotate_half(q, cos, sin)
        k = rotate_half(k, cos, sin)
        k = np.repeat(k, heads // kv, axis=0)
        v = np.repeat(v, heads // kv, axis=0)
        a = attend(q, k, v, 1 / math.sqrt(D), True).transpose(1, 0, 2).reshape(L, heads * D)
        x = x + lin(a, "self_attn.o_proj", heads * D)
        h = rms(x, w[b + "post_attention_layernorm.weight"].astype(np.float64), eps)
        g = lin(h, "mlp.gate_proj", H)
        x = x + lin(g / (1 + np.exp(-g)) * lin(h, "mlp.up_proj", H), "mlp.down_proj", I)
        if li < len(deepstack):
            x[img_rows] += deepstack[li]
    x = rms(x, w[p + "norm.weight"].astype(np.float64), eps)
    head = emb_w if tc.get("tie_word_embeddings", True) else matrix(w, "language_model.lm_head", H)
    (x @ head.T).astype("<f4").tofile(out_path)


if __name__ == "__main__":
    main()
