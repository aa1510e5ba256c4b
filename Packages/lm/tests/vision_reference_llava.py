#!/usr/bin/python3
"""Teacher-forced logits of a LLaVA, LLaVA-NeXT or Pixtral model folder on one image, with numpy.

usage: vision_reference_llava.py MODEL_DIR IMAGE.ppm "ID ID ..." OUT_FILE
The ids hold the one image token the chat template writes; it is widened as the family's
processor does. Writes float32 logits [tokens, vocab] row-major to OUT_FILE. Written from
the published processors and models: LLaVA (CLIP's shortest-edge resize and centre crop,
the CLIP tower's hidden states at vision_feature_layer, the class token dropped under the
"default" strategy), LLaVA-NeXT (the whole image and tiles of the best grid resolution,
unpadded, each row closed by image_newline) and Pixtral (resize to fit the longest edge in
whole patches, RMSNorm tower with 2-D rotary positions over rows and columns, rows of [IMG]
closed by [IMG_BREAK] and the last by [IMG_END]); then the GELU projector and the
llama/mistral decoder.
float64 throughout.
"""
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reference_forward import (gelu_erf, inverse_frequencies, layer_norm, load_weights,  # noqa: E402
                               matrix, rms_norm, rotate, silu)
from vision_reference import attend, read_ppm, resize  # noqa: E402


def normalize(img, pre):
    x = img.astype(np.float64)
    if pre.get("do_rescale", True):
        x = x * pre.get("rescale_factor", 1 / 255)
    return (x - np.array(pre["image_mean"])) / np.array(pre["image_std"])


def conv_patches(x, weight, P):
    """A stride-P convolution without bias over x [H, W, C] with weight [out, P, P, C]."""
    gh, gw = x.shape[0] // P, x.shape[1] // P
    grid = x[: gh * P, : gw * P].reshape(gh, P, gw, P, 3)
    return np.einsum("iyjxc,oyxc->ijo", grid, weight.astype(np.float64)).reshape(gh * gw, -1), gh, gw


def side(value, key):
    return value if isinstance(value, int) else value.get(key, value.get("height"))


def clip_features(cfg, pre, w, img):
    short = side(pre["size"], "shortest_edge")
    crop = side(pre["crop_size"], "shortest_edge")
    h, wd = img.shape[:2]
    if wd <= h:
        nw, nh = short, int(short * h / wd)
    else:
        nh, nw = short, int(short * wd / h)
    img = resize(img, nh, nw)
    top, left = (nh - crop) // 2, (nw - crop) // 2
    return clip_tower(cfg, pre, w, img[top: top + crop, left: left + crop])


def clip_tower(cfg, pre, w, img):
    """The selected hidden states of the CLIP tower for one square image of its size."""
    vc = cfg["vision_config"]
    p = "vision_tower.vision_model."
    H, heads, P = vc["hidden_size"], vc["num_attention_heads"], vc["patch_size"]
    D = H // heads
    eps = vc.get("layer_norm_eps", 1e-5)
    patches, _, _ = conv_patches(normalize(img, pre), w[p + "embeddings.patch_embedding.weight"], P)
    x = np.concatenate([w[p + "embeddings.class_embedding"].astype(np.float64)[None], patches])
    x = x + w[p + "embeddings.position_embedding.weight"].astype(np.float64)
    x = layer_norm(x, w[p + "pre_layrnorm.weight"], w[p + "pre_layrnorm.bias"], eps)
    N = x.shape[0]
    states = [x]
    for i in range(vc["num_hidden_layers"]):
        b = p + "encoder.layers.%d." % i

        def lin(v, name, n_in):
            return v @ matrix(w, b + name, n_in).T + w[b + name + ".bias"].astype(np.float64)

        h1 = layer_norm(x, w[b + "layer_norm1.weight"], w[b + "layer_norm1.bias"], eps)
        q, k, v = (lin(h1, "self_attn.%s_proj" % n, H).reshape(N, heads, D).transpose(1, 0, 2) for n in "qkv")
        a = attend(q, k, v, D ** -0.5, False).transpose(1, 0, 2).reshape(N, H)
        x = x + lin(a, "self_attn.out_proj", H)
        h2 = layer_norm(x, w[b + "layer_norm2.weight"], w[b + "layer_norm2.bias"], eps)
        f = lin(h2, "mlp.fc1", H)
        f = f / (1 + np.exp(-1.702 * f)) if vc.get("hidden_act", "quick_gelu") == "quick_gelu" else gelu_erf(f)
        x = x + lin(f, "mlp.fc2", vc["intermediate_size"])
        states.append(x)
    feats = states[cfg.get("vision_feature_layer", -2)]
    if cfg.get("vision_feature_select_strategy", "default") == "default":
        feats = feats[1:]
    return feats


def best_resolution(h, w, pinpoints):
    """LLaVA-NeXT's choice: most of the image shown once scaled to fit, least area wasted."""
    best, shown_best, wasted_best = None, 0, float("inf")
    for th, tw in pinpoints:
        scale = min(tw / w, th / h)
        shown = min(int(w * scale) * int(h * scale), w * h)
        wasted = th * tw - shown
        if shown > shown_best or (shown == shown_best and wasted < wasted_best):
            best, shown_best, wasted_best = (th, tw), shown, wasted
    return best


def anyres_features(cfg, pre, w, img, n_in, n_out):
    """LLaVA-NeXT: the whole image squeezed to one square, then the image at the best
    resolution on black in square tiles; the tiles' features joined into one grid, the
    padding's rows or columns cut off, the newline row after each row of the grid."""
    side = cfg["vision_config"]["image_size"]
    oh, ow = img.shape[:2]
    th, tw = best_resolution(oh, ow, cfg["image_grid_pinpoints"])
    if tw / ow < th / oh:
        nh, nw = min(math.ceil(oh * (tw / ow)), th), tw
    else:
        nh, nw = th, min(math.ceil(ow * (th / oh)), tw)
    padded = np.zeros((th, tw, 3), np.uint8)
    top, left = (th - nh) // 2, (tw - nw) // 2
    padded[top: top + nh, left: left + nw] = resize(img, nh, nw)
    tiles = [padded[i: i + side, j: j + side] for i in range(0, th, side) for j in range(0, tw, side)]
    base = project(w, clip_tower(cfg, pre, w, resize(img, side, side)), n_in, n_out)
    feats = np.stack([project(w, clip_tower(cfg, pre, w, t), n_in, n_out) for t in tiles])
    s = cfg["vision_config"]["image_size"] // cfg["vision_config"]["patch_size"]
    gh, gw = th // side, tw // side
    grid = feats.reshape(gh, gw, s, s, n_out).transpose(0, 2, 1, 3, 4).reshape(gh * s, gw * s, n_out)
    ch, cw = grid.shape[:2]
    if ow / oh > cw / ch:
        pad = (ch - int(round(oh * (cw / ow), 7))) // 2
        grid = grid[pad: ch - pad]
    else:
        pad = (cw - int(round(ow * (ch / oh), 7))) // 2
        grid = grid[:, pad: cw - pad]
    newline = np.broadcast_to(w["image_newline"].astype(np.float64), (grid.shape[0], 1, n_out))
    return np.concatenate([base, np.concatenate([grid, newline], axis=1).reshape(-1, n_out)])


def pixtral_features(cfg, pre, w, img):
    vc = cfg["vision_config"]
    P = side(pre.get("patch_size", vc["patch_size"]), "height")
    longest = side(pre["size"], "longest_edge")
    h, wd = img.shape[:2]
    ratio = max(h / longest, wd / longest)
    if ratio > 1:
        h, wd = int(math.ceil(h / ratio)), int(math.ceil(wd / ratio))
    h, wd = ((h - 1) // P + 1) * P, ((wd - 1) // P + 1) * P
    img = resize(img, h, wd)
    p = "vision_tower.vision_model."
    H, heads = vc["hidden_size"], vc["num_attention_heads"]
    D = vc.get("head_dim", H // heads)
    x, gh, gw = conv_patches(normalize(img, pre), w[p + "patch_conv.weight"], P)
    x = rms_norm(x, w[p + "ln_pre.weight"], 1e-5, False)
    # Rotary angles: even frequencies turn with the patch's row, odd ones with its column.
    freqs = 1.0 / (vc.get("rope_theta", 10000.0) ** (np.arange(0, D, 2) / D))
    rows = np.repeat(np.arange(gh), gw)
    cols = np.tile(np.arange(gw), gh)
    angles = np.concatenate([np.outer(rows, freqs[::2]), np.outer(cols, freqs[1::2])], axis=1)
    emb = np.concatenate([angles, angles], axis=1)
    cos, sin = np.cos(emb)[None], np.sin(emb)[None]

    def rope(t):
        half = t.shape[-1] // 2
        return t * cos + np.concatenate([-t[..., half:], t[..., :half]], axis=-1) * sin

    N = x.shape[0]
    states = [x]
    for i in range(vc["num_hidden_layers"]):
        b = p + "transformer.layers.%d." % i
        h1 = rms_norm(x, w[b + "attention_norm.weight"], 1e-5, False)
        q, k, v = (h1 @ matrix(w, b + "attention.%s_proj" % n, H).T for n in "qkv")
        q, k, v = (t.reshape(N, heads, D).transpose(1, 0, 2) for t in (q, k, v))
        a = attend(rope(q), rope(k), v, D ** -0.5, False).transpose(1, 0, 2).reshape(N, heads * D)
        x = x + a @ matrix(w, b + "attention.o_proj", heads * D).T
        h2 = rms_norm(x, w[b + "ffn_norm.weight"], 1e-5, False)
        g = silu(h2 @ matrix(w, b + "feed_forward.gate_proj", H).T) * (h2 @ matrix(w, b + "feed_forward.up_proj", H).T)
        x = x + g @ matrix(w, b + "feed_forward.down_proj", vc["intermediate_size"]).T
        states.append(x)
    return states[cfg.get("vision_feature_layer", -1)], gh, gw


def project(w, feats, n_in, n_out):
    m = "multi_modal_projector."
    x = feats @ matrix(w, m + "linear_1", n_in).T + w[m + "linear_1.bias"].astype(np.float64)
    x = gelu_erf(x)
    return x @ matrix(w, m + "linear_2", n_out).T + w[m + "linear_2.bias"].astype(np.float64)


def decoder(tc, w, x):
    """The llama/mistral decoder on input rows x [L, hidden]."""
    H, heads = tc["hidden_size"], tc["num_attention_heads"]
    kv = tc.get("num_key_value_heads") or heads
    D = tc.get("head_dim") or H // heads
    eps = tc.get("rms_norm_eps", 1e-6)
    L = x.shape[0]
    pos = np.arange(L, dtype=np.float64)
    inv = inverse_frequencies(D, tc.get("rope_theta", 10000.0), tc.get("rope_scaling"))
    p = "language_model.model."
    for i in range(tc["num_hidden_layers"]):
        b = p + "layers.%d." % i
        h = rms_norm(x, w[b + "input_layernorm.weight"], eps, False)
        q = (h @ matrix(w, b + "self_attn.q_proj", H).T).reshape(L, heads, D).transpose(1, 0, 2)
        k = (h @ matrix(w, b + "self_attn.k_proj", H).T).reshape(L, kv, D).transpose(1, 0, 2)
        v = (h @ matrix(w, b + "self_attn.v_proj", H).T).reshape(L, kv, D).transpose(1, 0, 2)
        q, k = rotate(q, pos, inv), rotate(k, pos, inv)
        k, v = np.repeat(k, heads // kv, axis=0), np.repeat(v, heads // kv, axis=0)
        a = attend(q, k, v, D ** -0.5, True).transpose(1, 0, 2).reshape(L, heads * D)
        x = x + a @ matrix(w, b + "self_attn.o_proj", heads * D).T
        h = rms_norm(x, w[b + "post_attention_layernorm.weight"], eps, False)
        g = silu(h @ matrix(w, b + "mlp.gate_proj", H).T) * (h @ matrix(w, b + "mlp.up_proj", H).T)
        x = x + g @ matrix(w, b + "mlp.down_proj", tc["intermediate_size"]).T
    x = rms_norm(x, w[p + "norm.weight"], eps, False)
    head = "language_model.lm_head"
    return x @ matrix(w, head if head + ".weight" in w else p + "embed_tokens", H).T


def main():
    folder, image_path, ids_text, out_path = sys.argv[1:5]
    cfg = json.load(open(os.path.join(folder, "config.json")))
    pre = json.load(open(os.path.join(folder, "preprocessor_config.json")))
    tokens = {t["content"]: t["id"] for t in json.load(open(os.path.join(folder, "tokenizer.json")))["added_tokens"]}
    w = load_weights(folder)
    tc = cfg["text_config"]
    img = read_ppm(image_path)
    image_token = cfg["image_token_index"]
    if cfg["vision_config"].get("model_type") == "pixtral":
        feats, gh, gw = pixtral_features(cfg, pre, w, img)
        widened = ([image_token] * gw + [tokens["[IMG_BREAK]"]]) * gh
        widened[-1] = tokens["[IMG_END]"]
        rows = project(w, feats, cfg["vision_config"]["hidden_size"], tc["hidden_size"])
    elif cfg["model_type"] == "llava_next":
        rows = anyres_features(cfg, pre, w, img, cfg["vision_config"]["hidden_size"], tc["hidden_size"])
        widened = [image_token] * len(rows)
    else:
        feats = clip_features(cfg, pre, w, img)
        widened = [image_token] * len(feats)
        rows = project(w, feats, cfg["vision_config"]["hidden_size"], tc["hidden_size"])
    given = [int(t) for t in ids_text.split()]
    at = given.index(image_token)
    ids = given[:at] + widened + given[at + 1:]
    x = matrix(w, "language_model.model.embed_tokens", tc["hidden_size"])[ids]
    x[[j for j, t in enumerate(ids) if t == image_token]] = rows
    decoder(tc, w, x).astype("<f4").tofile(out_path)


if __name__ == "__main__":
    main()
