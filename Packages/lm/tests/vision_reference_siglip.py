#!/usr/bin/python3
"""Teacher-forced logits of a vision-language model with a SigLIP tower, with numpy.

usage: vision_reference_siglip.py MODEL_DIR IMAGE.ppm "ID ID ..." OUT_FILE [PREFIX_LENGTH]
The ids are the whole prompt with the image's tokens already in place (as the processor
writes them), then any tokens generated after it; the image tokens' count must be what the
tower gives. PREFIX_LENGTH (default: all ids) is the prompt's length, PaliGemma's prefix. Writes float32 logits [tokens,
vocab] row-major to OUT_FILE. Written from the published processors and model code: PIL's
8-bit resampler (bilinear, bicubic or Lanczos by the processor's resample code), rescale and
normalize, the SigLIP tower (patch convolution, learned positions, pre-norm encoder layers,
post norm), the family's projector, and its language model with the family's attention
mask. float64 throughout.

Gemma 3: patches average-pooled to mm_tokens_per_image, Gemma's RMSNorm (1 + w), a product
with mm_input_projection_weight [vision, text]; gemma3_text with the image's tokens seeing
each other both ways on top of the causal (and, in sliding layers, windowed) mask.

PaliGemma: each patch through the linear projector, divided by sqrt(hidden) and merged
before the language model (gemma or gemma2) scales every embedding by sqrt(hidden); the
prompt (image, <bos>, text, newline) is a prefix whose tokens all see each other.

Idefics3 / SmolVLM: the longest edge resized to size["longest_edge"] (the other side in
proportion, made even), then both sides up to whole tiles of max_image_size; tiles row by
row and the whole image at one tile's size, each through the tower (full tiles: positions
in order), the connector's pixel shuffle and projection; a llama model, causal.
"""
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reference_forward import (gelu_erf, gelu_tanh, inverse_frequencies, layer_norm, load_weights,  # noqa: E402
                               matrix, rms_norm, rope_parameters, rotate_part)
from vision_reference import read_ppm, resize as resize_bicubic  # noqa: E402


# PIL's filters and their support at scale 1.
def bilinear(x):
    x = abs(x)
    return 1.0 - x if x < 1.0 else 0.0


def lanczos(x):
    def sinc(v):
        if v == 0.0:
            return 1.0
        v *= math.pi
        return math.sin(v) / v
    return sinc(x) * sinc(x / 3.0) if -3.0 <= x < 3.0 else 0.0


FILTERS = {1: (lanczos, 3.0), 2: (bilinear, 1.0)}


def pil_axis(img, out_size, axis, filt, support1):
    """One 8-bit pass of PIL's resampler along `axis`: 22-bit fixed-point weights."""
    bits = 22
    n = img.shape[axis]
    scale = n / out_size
    fscale = max(scale, 1.0)
    support = support1 * fscale
    rows = []
    for o in range(out_size):
        center = (o + 0.5) * scale
        lo = max(int(center - support + 0.5), 0)
        hi = min(int(center + support + 0.5), n)
        ws = [filt((x - center + 0.5) / fscale) for x in range(lo, hi)]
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


def pil_resize(img, h, w, resample):
    if resample == 3:
        return resize_bicubic(img, h, w)
    filt, support = FILTERS[resample]
    if w != img.shape[1]:
        img = pil_axis(img, w, 1, filt, support)
    if h != img.shape[0]:
        img = pil_axis(img, h, 0, filt, support)
    return img


def normalized(img, pre):
    x = img.astype(np.float64) * pre.get("rescale_factor", 1 / 255)
    return (x - np.array(pre.get("image_mean", [0.5] * 3))) / np.array(pre.get("image_std", [0.5] * 3))


def siglip(vc, w, prefix, pixels, positions=None):
    """The tower's output [patches, hidden] for pixels [S, S, 3]."""
    H, P = vc["hidden_size"], vc["patch_size"]
    heads = vc["num_attention_heads"]
    D = H // heads
    eps = vc.get("layer_norm_eps", 1e-6)
    act = gelu_erf if vc.get("hidden_act", "gelu_pytorch_tanh") == "gelu" else gelu_tanh
    S = pixels.shape[0]
    side = S // P
    # The stride-P convolution: each patch [P, P, C] against the kernel [out, P, P, C].
    patches = pixels.reshape(side, P, side, P, 3).transpose(0, 2, 1, 3, 4).reshape(side * side, P * P * 3)
    conv = w[prefix + "embeddings.patch_embedding.weight"].astype(np.float64).reshape(H, -1)
    x = patches @ conv.T + w[prefix + "embeddings.patch_embedding.bias"].astype(np.float64)
    table = w[prefix + "embeddings.position_embedding.weight"].astype(np.float64)
    x = x + table[np.arange(side * side) if positions is None else positions]
    N = x.shape[0]

    def ln(v, name):
        return layer_norm(v, w[name + ".weight"], w[name + ".bias"], eps)

    def lin(v, name, n_in):
        return v @ matrix(w, name, n_in).T + w[name + ".bias"].astype(np.float64)

    for i in range(vc["num_hidden_layers"]):
        b = prefix + "encoder.layers.%d." % i
        h = ln(x, b + "layer_norm1")
        q = lin(h, b + "self_attn.q_proj", H).reshape(N, heads, D).transpose(1, 0, 2)
        k = lin(h, b + "self_attn.k_proj", H).reshape(N, heads, D).transpose(1, 0, 2)
        v = lin(h, b + "self_attn.v_proj", H).reshape(N, heads, D).transpose(1, 0, 2)
        s = q @ k.transpose(0, 2, 1) * D ** -0.5
        s = np.exp(s - s.max(-1, keepdims=True))
        s /= s.sum(-1, keepdims=True)
        a = (s @ v).transpose(1, 0, 2).reshape(N, H)
        x = x + lin(a, b + "self_attn.out_proj", H)
        x = x + lin(act(lin(ln(x, b + "layer_norm2"), b + "mlp.fc1", H)), b + "mlp.fc2", vc["intermediate_size"])
    return ln(x, prefix + "post_layernorm")


def gemma3_image(cfg, pre, w, img):
    vc = cfg["vision_config"]
    S = vc["image_size"]
    x = normalized(pil_resize(img, S, S, pre.get("resample", 2)), pre)
    feats = siglip(vc, w, "vision_tower.vision_model.", x)
    side = S // vc["patch_size"]
    per_side = int(round(math.sqrt(cfg.get("mm_tokens_per_image", 256))))
    k = side // per_side
    H = vc["hidden_size"]
    pooled = feats.reshape(per_side, k, per_side, k, H).mean(axis=(1, 3)).reshape(per_side * per_side, H)
    normed = rms_norm(pooled, w["multi_modal_projector.mm_soft_emb_norm.weight"], vc.get("layer_norm_eps", 1e-6),
                      True)
    return normed @ w["multi_modal_projector.mm_input_projection_weight"].astype(np.float64)


def gemma_language(t, w, prefix, ids, rows, row_at, both_ways, rows_scaled=False):
    """Logits of a gemma-family text model (`t` its text config) over ids, the embeddings
    at row_at replaced by rows after the sqrt(hidden) scale (before it, and so scaled with
    the text, when rows_scaled); both_ways [L, L] marks the pairs that see each other
    besides the causal mask."""
    kind = t.get("model_type", "gemma")
    H, heads = t["hidden_size"], t["num_attention_heads"]
    kv = t.get("num_key_value_heads", heads)
    D = t.get("head_dim") or H // heads
    eps = t.get("rms_norm_eps", 1e-6)
    L = len(ids)
    pos = np.arange(L, dtype=np.float64)
    emb = matrix(w, prefix + "embed_tokens", H)
    x = emb[ids].copy()
    if rows_scaled:
        x[row_at] = rows
        x = x * math.sqrt(H)
    else:
        x = x * math.sqrt(H)
        x[row_at] = rows
    scale = t.get("query_pre_attn_scalar", D) ** -0.5 if kind != "gemma" else D ** -0.5
    window = t.get("sliding_window") or 0
    attn_cap = t.get("attn_logit_softcapping") if kind == "gemma2" else None
    final_cap = t.get("final_logit_softcapping") if kind in ("gemma2", "gemma3_text") else None

    def sliding(i):
        if kind == "gemma2":
            return bool(window) and i % 2 == 0
        if kind == "gemma3_text":
            return bool(window) and (i + 1) % t.get("sliding_window_pattern", 6) != 0
        return False

    qi, kj = np.arange(L)[:, None], np.arange(L)[None, :]
    for i in range(t["num_hidden_layers"]):
        p = prefix + "layers.%d." % i

        def norm(v, name):
            return rms_norm(v, w[p + name + ".weight"], eps, True)

        h = norm(x, "input_layernorm")
        q = (h @ matrix(w, p + "self_attn.q_proj", H).T).reshape(L, heads, D).transpose(1, 0, 2)
        k = (h @ matrix(w, p + "self_attn.k_proj", H).T).reshape(L, kv, D).transpose(1, 0, 2)
        v = (h @ matrix(w, p + "self_attn.v_proj", H).T).reshape(L, kv, D).transpose(1, 0, 2)
        if kind == "gemma3_text":
            q = rms_norm(q, w[p + "self_attn.q_norm.weight"], eps, True)
            k = rms_norm(k, w[p + "self_attn.k_norm.weight"], eps, True)
        if kind == "gemma3_text" and sliding(i):
            inv, factor = inverse_frequencies(D, t.get("rope_local_base_freq", 10000.0), None), 1.0
        else:
            inv, factor = rope_parameters(t, D, t.get("rope_theta", 10000.0), L)
        q = rotate_part(q, pos, inv, factor)
        k = rotate_part(k, pos, inv, factor)
        k = np.repeat(k, heads // kv, axis=0)
        v = np.repeat(v, heads // kv, axis=0)
        s = q @ k.transpose(0, 2, 1) * scale
        if attn_cap:
            s = np.tanh(s / attn_cap) * attn_cap
        allowed = kj <= qi
        if sliding(i):
            allowed &= kj > qi - window
        allowed |= both_ways
        s = np.where(allowed[None], s, -np.inf)
        s = np.exp(s - s.max(-1, keepdims=True))
        s /= s.sum(-1, keepdims=True)
        a = (s @ v).transpose(1, 0, 2).reshape(L, heads * D)
        out = a @ matrix(w, p + "self_attn.o_proj", heads * D).T
        if kind != "gemma":
            out = norm(out, "post_attention_layernorm")
        x = x + out
        h = norm(x, "pre_feedforward_layernorm" if kind != "gemma" else "post_attention_layernorm")
        ff = t["intermediate_size"]
        out = (gelu_tanh(h @ matrix(w, p + "mlp.gate_proj", H).T) * (h @ matrix(w, p + "mlp.up_proj", H).T)) @ \
            matrix(w, p + "mlp.down_proj", ff).T
        if kind != "gemma":
            out = norm(out, "post_feedforward_layernorm")
        x = x + out
    x = rms_norm(x, w[prefix + "norm.weight"], eps, True)
    logits = x @ emb.T
    if final_cap:
        logits = np.tanh(logits / final_cap) * final_cap
    return logits


def idefics3_image(cfg, pre, w, img):
    vc = cfg["vision_config"]
    M = pre["max_image_size"]["longest_edge"]
    resample = pre.get("resample", 1)
    # The processor's resize to the longest edge.
    h, wd = img.shape[:2]
    aspect = wd / h
    if wd >= h:
        wd = pre["size"]["longest_edge"]
        h = int(wd / aspect)
        h += h % 2
    else:
        h = pre["size"]["longest_edge"]
        wd = int(h * aspect)
        wd += wd % 2
    h, wd = max(h, 1), max(wd, 1)
    img = pil_resize(img, h, wd, resample)
    # Then up to whole tiles.
    aspect = wd / h
    if wd >= h:
        wd = math.ceil(wd / M) * M
        h = math.ceil(int(wd / aspect) / M) * M
    else:
        h = math.ceil(h / M) * M
        wd = math.ceil(int(h * aspect) / M) * M
    img = pil_resize(img, h, wd, resample)
    frames = []
    if h > M or wd > M:
        for r in range(h // M):
            for c in range(wd // M):
                frames.append(img[r * M:(r + 1) * M, c * M:(c + 1) * M])
        frames.append(pil_resize(img, M, M, resample))
    else:
        frames.append(img)
    s = cfg.get("scale_factor", 2)
    rows = []
    for frame in frames:
        x = siglip(vc, w, "vision_model.", normalized(frame, pre))
        seq, dim = x.shape
        side = int(seq ** 0.5)
        # The connector's pixel shuffle, as the model code writes it.
        x = x.reshape(side, side, dim)
        x = x.reshape(side, side // s, dim * s)
        x = x.transpose(1, 0, 2)
        x = x.reshape(side // s, side // s, dim * s * s)
        x = x.transpose(1, 0, 2)
        x = x.reshape(seq // (s * s), dim * s * s)
        rows.append(x @ matrix(w, "connector.modality_projection.proj", dim * s * s).T)
    return np.concatenate(rows, axis=0)


def llama_language(t, w, prefix, ids, rows, row_at):
    """Logits of a llama text model over ids, the embeddings at row_at replaced by rows."""
    H, heads = t["hidden_size"], t["num_attention_heads"]
    kv = t.get("num_key_value_heads", heads)
    D = t.get("head_dim") or H // heads
    eps = t.get("rms_norm_eps", 1e-6)
    L = len(ids)
    pos = np.arange(L, dtype=np.float64)
    emb = matrix(w, prefix + "embed_tokens", H)
    x = emb[ids].copy()
    x[row_at] = rows
    inv, factor = rope_parameters(t, D, t.get("rope_theta", 10000.0), L)
    causal = np.tril(np.ones((L, L), bool))
    for i in range(t["num_hidden_layers"]):
        p = prefix + "layers.%d." % i
        h = rms_norm(x, w[p + "input_layernorm.weight"], eps, False)
        q = (h @ matrix(w, p + "self_attn.q_proj", H).T).reshape(L, heads, D).transpose(1, 0, 2)
        k = (h @ matrix(w, p + "self_attn.k_proj", H).T).reshape(L, kv, D).transpose(1, 0, 2)
        v = (h @ matrix(w, p + "self_attn.v_proj", H).T).reshape(L, kv, D).transpose(1, 0, 2)
        q = rotate_part(q, pos, inv, factor)
        k = np.repeat(rotate_part(k, pos, inv, factor), heads // kv, axis=0)
        v = np.repeat(v, heads // kv, axis=0)
        sc = np.where(causal[None], q @ k.transpose(0, 2, 1) * D ** -0.5, -np.inf)
        sc = np.exp(sc - sc.max(-1, keepdims=True))
        sc /= sc.sum(-1, keepdims=True)
        x = x + (sc @ v).transpose(1, 0, 2).reshape(L, heads * D) @ matrix(w, p + "self_attn.o_proj", heads * D).T
        h = rms_norm(x, w[p + "post_attention_layernorm.weight"], eps, False)
        g = h @ matrix(w, p + "mlp.gate_proj", H).T
        x = x + (g / (1 + np.exp(-g)) * (h @ matrix(w, p + "mlp.up_proj", H).T)) @ \
            matrix(w, p + "mlp.down_proj", t["intermediate_size"]).T
    x = rms_norm(x, w[prefix + "norm.weight"], eps, False)
    head = emb if prefix + "lm_head.weight" not in w else matrix(w, prefix + "lm_head", H)
    return x @ head.T


def main():
    folder, image_path, ids_text, out_path = sys.argv[1:5]
    cfg = json.load(open(os.path.join(folder, "config.json")))
    pre = json.load(open(os.path.join(folder, "preprocessor_config.json")))
    w = load_weights(folder)
    ids = [int(t) for t in ids_text.split()]
    img = read_ppm(image_path)
    L = len(ids)
    kind = cfg["model_type"]
    if kind == "gemma3":
        rows = gemma3_image(cfg, pre, w, img)
        token = cfg["image_token_index"]
        at = [i for i, t in enumerate(ids) if t == token]
        assert len(at) == len(rows), "the prompt's image tokens differ from the tower's count"
        # Token types: each run of image tokens is one image whose tokens see each other.
        block = np.full(L, -1)
        n = 0
        for i in at:
            if i == 0 or ids[i - 1] != token:
                n += 1
            block[i] = n
        both = (block[:, None] == block[None, :]) & (block[:, None] >= 0)
        logits = gemma_language(cfg["text_config"], w, "language_model.model.", ids, rows, at, both)
    elif kind == "paligemma":
        vc = dict(cfg["vision_config"])
        vc.setdefault("image_size", 224)
        S = vc["image_size"]
        x = normalized(pil_resize(img, S, S, pre.get("resample", 3)), pre)
        feats = siglip(vc, w, "vision_tower.vision_model.", x)
        t = cfg["text_config"]
        proj = feats @ matrix(w, "multi_modal_projector.linear", vc["hidden_size"]).T + \
            w["multi_modal_projector.linear.bias"].astype(np.float64)
        rows = proj / math.sqrt(t["hidden_size"])
        token = cfg["image_token_index"]
        at = [i for i, tk in enumerate(ids) if tk == token]
        assert len(at) == len(rows), "the prompt's image tokens differ from the tower's count"
        prefix_len = int(sys.argv[5]) if len(sys.argv) > 5 else L
        both = np.zeros((L, L), bool)
        both[:prefix_len, :prefix_len] = True
        logits = gemma_language(t, w, "language_model.model.", ids, rows, at, both, rows_scaled=True)
    elif kind in ("idefics3", "smolvlm"):
        rows = idefics3_image(cfg, pre, w, img)
        token = cfg["image_token_id"]
        at = [i for i, tk in enumerate(ids) if tk == token]
        assert len(at) == len(rows), "the prompt's image tokens differ from the tiles' count"
        logits = llama_language(cfg["text_config"], w, "language_model.", ids, rows, at)
    else:
        raise SystemExit("unknown model_type " + kind)
    logits.astype("<f4").tofile(out_path)


if __name__ == "__main__":
    main()
