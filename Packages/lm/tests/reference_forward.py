#!/usr/bin/python3
"""Teacher-forced logits of a decoder model folder, computed with numpy alone.

usage: reference_forward.py MODEL_DIR "ID ID ..." OUT_FILE
Writes float32 logits [len(ids), vocab] row-major to OUT_FILE. Independent of the C++
runtime: reads safetensors, widens bfloat16/float16, dequantizes MLX affine groups and runs
the forward pass of the family config.json names, in float64.
"""
import json
import math
import os
import struct
import sys

import numpy as np


def read_safetensors(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        a, b = info["data_offsets"]
        raw = data[a:b]
        dt = info["dtype"]
        shape = info["shape"]
        if dt == "BF16":
            u = np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16
            arr = u.view(np.float32)
        elif dt == "F16":
            arr = np.frombuffer(raw, dtype="<f2")
        elif dt == "F32":
            arr = np.frombuffer(raw, dtype="<f4")
        elif dt == "U32":
            arr = np.frombuffer(raw, dtype="<u4")
        else:
            raise SystemExit("unknown dtype " + dt)
        out[name] = arr.reshape(shape)
    return out


def load_weights(folder):
    index = os.path.join(folder, "model.safetensors.index.json")
    files = []
    if os.path.exists(index):
        files = sorted(set(json.load(open(index))["weight_map"].values()))
    else:
        files = sorted(f for f in os.listdir(folder) if f.endswith(".safetensors"))
    w = {}
    for f in files:
        w.update(read_safetensors(os.path.join(folder, f)))
    return w


def matrix(w, prefix, in_features):
    """The float64 matrix [out, in] of a dense or MLX-quantized weight; a stack of them
    [count, out, in] where the weight is stacked (experts)."""
    m = w[prefix + ".weight"]
    if prefix + ".scales" not in w:
        return m.astype(np.float64)
    lead = m.shape[:-1]
    m = m.reshape(-1, m.shape[-1])
    scales = w[prefix + ".scales"].astype(np.float64).reshape(m.shape[0], -1)
    biases = w[prefix + ".biases"].astype(np.float64).reshape(m.shape[0], -1)
    bits = m.shape[1] * 32 // in_features
    group = in_features // scales.shape[1]
    # MLX packs a row as one little-endian bit stream: value k holds bits k*bits .. k*bits+bits-1
    # (at 3 and 6 bits, 8 or 4 values in 3 bytes, some straddling two words).
    stream = np.unpackbits(m.astype("<u4").view(np.uint8).reshape(m.shape[0], -1), axis=1, bitorder="little")
    q = stream.reshape(m.shape[0], in_features, bits).astype(np.float64) @ (2.0 ** np.arange(bits))
    s = np.repeat(scales, group, axis=1)
    b = np.repeat(biases, group, axis=1)
    return (q * s + b).reshape(*lead, in_features)


def rms_norm(x, weight, eps, plus_one):
    w = weight.astype(np.float64)
    if plus_one:
        w = w + 1.0
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def rotate(x, positions, inv_freq):
    # x [heads, L, D]; halves rotated (the non-interleaved layout).
    angles = positions[:, None] * inv_freq[None, :]
    cos = np.cos(angles)
    sin = np.sin(angles)
    half = x.shape[-1] // 2
    x1, x2 = x[..., :half], x[..., half:]
    return np.concatenate([x1 * cos - x2 * sin, x2 * cos + x1 * sin], axis=-1)


def inverse_frequencies(dim, base, scaling, cfg=None, seq_len=0):
    """Inverse frequency per rotary pair and the factor cos and sin are multiplied by."""
    inv = 1.0 / (base ** (np.arange(0, dim, 2, dtype=np.float64) / dim))
    if not scaling:
        return inv
    kind = scaling.get("rope_type", scaling.get("type"))
    if kind == "default":
        return inv
    if kind == "linear":
        return inv / scaling["factor"]
    if kind == "llama3":
        factor = scaling["factor"]
        low = scaling.get("low_freq_factor", 1.0)
        high = scaling.get("high_freq_factor", 4.0)
        old = scaling.get("original_max_position_embeddings", 8192)
        wavelen = 2 * math.pi / inv
        out = np.where(wavelen > old / low, inv / factor, inv)
        smooth = (old / wavelen - low) / (high - low)
        mid = (1 - smooth) * inv / factor + smooth * inv
        between = (wavelen <= old / low) & (wavelen >= old / high)
        return np.where(between, mid, out)
    raise SystemExit("unknown rope scaling " + str(kind))


def yarn_mscale(scale, m=1.0):
    return 1.0 if scale <= 1 else 0.1 * m * math.log(scale) + 1.0


def rope_parameters(cfg, dim, base, seq_len):
    """(inverse frequencies, attention factor) of the scaled rotary variants, as the
    transformers library computes them for a pass over seq_len positions."""
    scaling = cfg.get("rope_scaling")
    kind = (scaling or {}).get("rope_type", (scaling or {}).get("type"))
    if kind in ("yarn", "deepseek_yarn"):
        factor = scaling["factor"]
        original = scaling.get("original_max_position_embeddings") or cfg["max_position_embeddings"]
        beta_fast = scaling.get("beta_fast", 32)
        beta_slow = scaling.get("beta_slow", 1)

        if scaling.get("attention_factor") is not None:
            attention = scaling["attention_factor"]
        elif scaling.get("mscale") and scaling.get("mscale_all_dim"):
            attention = yarn_mscale(factor, scaling["mscale"]) / yarn_mscale(factor, scaling["mscale_all_dim"])
        else:
            attention = yarn_mscale(factor)

        def correction_dim(rotations):
            return dim * math.log(original / (rotations * 2 * math.pi)) / (2 * math.log(base))

        low, high = correction_dim(beta_fast), correction_dim(beta_slow)
        if scaling.get("truncate", True):
            low, high = math.floor(low), math.ceil(high)
        low, high = max(low, 0), min(high, dim - 1)
        if low == high:
            high += 0.001
        ramp = np.clip((np.arange(dim // 2, dtype=np.float64) - low) / (high - low), 0, 1)
        extrapolation = 1 - ramp
        pos_freqs = base ** (np.arange(0, dim, 2, dtype=np.float64) / dim)
        inv = (1 / (factor * pos_freqs)) * (1 - extrapolation) + (1 / pos_freqs) * extrapolation
        return inv, attention
    if kind in ("longrope", "su"):
        original = cfg.get("original_max_position_embeddings") or scaling["original_max_position_embeddings"]
        if cfg.get("original_max_position_embeddings"):
            factor = cfg["max_position_embeddings"] / cfg["original_max_position_embeddings"]
        else:
            factor = scaling.get("factor", 1.0)
        attention = scaling.get("attention_factor")
        if attention is None:
            attention = 1.0 if factor <= 1 else math.sqrt(1 + math.log(factor) / math.log(original))
        # phimoe states the factor of each side of the original length
        side = "long_mscale" if seq_len > original else "short_mscale"
        if scaling.get(side) is not None:
            attention = scaling[side]
        ext = np.array(scaling["long_factor"] if seq_len > original else scaling["short_factor"], dtype=np.float64)
        inv = 1.0 / (ext * base ** (np.arange(0, dim, 2, dtype=np.float64) / dim))
        return inv, attention
    if kind == "dynamic":
        factor = scaling["factor"]
        original = scaling.get("original_max_position_embeddings") or cfg["max_position_embeddings"]
        if seq_len > original:
            base = base * ((factor * seq_len / original) - (factor - 1)) ** (dim / (dim - 2))
        return 1.0 / (base ** (np.arange(0, dim, 2, dtype=np.float64) / dim)), 1.0
    return inverse_frequencies(dim, base, scaling), 1.0


def rotate_part(x, positions, inv, attention=1.0, interleaved=False):
    """Rotary embedding over the first 2 * len(inv) features of x [heads, L, D]."""
    rot = 2 * len(inv)
    angles = positions[:, None] * inv[None, :]
    cos = np.cos(angles) * attention
    sin = np.sin(angles) * attention
    part, rest = x[..., :rot], x[..., rot:]
    if interleaved:
        a, b = part[..., 0::2], part[..., 1::2]
        out = np.empty_like(part)
        out[..., 0::2] = a * cos - b * sin
        out[..., 1::2] = b * cos + a * sin
    else:
        half = rot // 2
        a, b = part[..., :half], part[..., half:]
        out = np.concatenate([a * cos - b * sin, b * cos + a * sin], axis=-1)
    return np.concatenate([out, rest], axis=-1)


def layer_norm(x, weight, bias, eps):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    y = (x - mean) / np.sqrt(var + eps)
    if weight is not None:
        y = y * weight.astype(np.float64)
    if bias is not None:
        y = y + bias.astype(np.float64)
    return y


def gelu_erf(x):
    return 0.5 * x * (1 + np.vectorize(math.erf)(x / math.sqrt(2)))


def causal_attention(q, k, v, scale, window=0):
    """Softmax attention of q [Hq, L, D] over k, v [Hkv, L, D], causal, optionally windowed."""
    rep = q.shape[0] // k.shape[0]
    k = np.repeat(k, rep, axis=0)
    v = np.repeat(v, rep, axis=0)
    L = q.shape[1]
    scores = q @ k.transpose(0, 2, 1) * scale
    qi = np.arange(L)[:, None]
    kj = np.arange(L)[None, :]
    allowed = kj <= qi
    if window:
        allowed &= kj > qi - window
    scores = np.where(allowed[None], scores, -np.inf)
    scores = scores - scores.max(axis=-1, keepdims=True)
    probs = np.exp(scores)
    probs /= probs.sum(axis=-1, keepdims=True)
    return (probs @ v).transpose(1, 0, 2).reshape(L, -1)


def gelu_tanh(x):
    return 0.5 * x * (1 + np.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))


def silu(x):
    return x / (1 + np.exp(-x))


def softmax(v):
    v = v - v[np.isfinite(v)].max()
    e = np.where(np.isfinite(v), np.exp(v), 0.0)
    return e / e.sum()


def top(v, k):
    """Indices of the k largest values, ties to the lower index."""
    return list(np.argsort(-v, kind="stable")[:k])


def route(logits, cfg, t, bias):
    """(experts, weights) of one token, as each family's router picks them."""
    k = cfg["num_experts_per_tok"]
    if t == "mixtral":
        # softmax over the k largest logits
        inds = top(logits, k)
        return inds, softmax(logits[inds])
    if t == "phimoe":
        # sparsemixer: each pick softmaxed over the experts whose logits are near it
        eps = cfg.get("router_jitter_noise", 0.01)
        masked = logits.copy()
        inds, weights = [], []
        for _ in range(k):
            pick = int(np.argmax(masked))
            best = masked[pick]
            factor = np.maximum(np.abs(logits), best)
            band = np.where((best - logits) / factor > 2 * eps, -np.inf, masked)
            weights.append(softmax(band)[pick])
            inds.append(pick)
            masked[pick] = -np.inf
        return inds, np.array(weights)
    if t == "deepseek_v3":
        scores = 1 / (1 + np.exp(-logits))
        choice = scores + bias
        groups = cfg.get("n_group", 1)
        if groups > 1:
            per = len(choice) // groups
            g = choice.reshape(groups, per)
            group_scores = np.sort(g, axis=1)[:, ::-1][:, :2].sum(axis=1)
            keep = top(group_scores, cfg.get("topk_group", 1))
            mask = np.zeros(groups, dtype=bool)
            mask[keep] = True
            choice = np.where(np.repeat(mask, per), choice, 0.0)
        inds = top(choice, k)
        weights = scores[inds]
        if k > 1 and cfg.get("norm_topk_prob", True):
            weights = weights / weights.sum()
        return inds, weights * cfg.get("routed_scaling_factor", 1.0)
    scores = softmax(logits)
    if t == "deepseek_v2" and cfg.get("topk_method") == "group_limited_greedy":
        groups = cfg["n_group"]
        per = len(scores) // groups
        best = scores.reshape(groups, per).max(axis=1)
        keep = top(best, cfg["topk_group"])
        mask = np.zeros(groups, dtype=bool)
        mask[keep] = True
        scores = np.where(np.repeat(mask, per), scores, 0.0)
    inds = top(scores, k)
    weights = scores[inds]
    if t in ("qwen2_moe", "qwen3_moe") and cfg.get("norm_topk_prob", False):
        weights = weights / weights.sum()
    if t in ("deepseek_v2",):
        weights = weights * cfg.get("routed_scaling_factor", 1.0)
    return inds, weights


def expert_layer(cfg, t, i):
    if t in ("mixtral", "phimoe"):
        return True
    if t in ("qwen2_moe", "qwen3_moe"):
        return i not in cfg.get("mlp_only_layers", []) and (i + 1) % cfg.get("decoder_sparse_step", 1) == 0
    if t.startswith("deepseek") and cfg.get("n_routed_experts"):
        return i >= cfg.get("first_k_dense_replace", 0) and i % cfg.get("moe_layer_freq", 1) == 0
    return False


def experts_forward(h, w, block, cfg, t, act):
    """A mixture-of-experts block: each token through its routed experts, weighted, plus
    the shared expert(s)."""
    H = h.shape[-1]
    mixtral_like = t in ("mixtral", "phimoe")
    I = cfg["intermediate_size"] if mixtral_like else cfg["moe_intermediate_size"]
    logits = h @ matrix(w, block + "gate", H).T
    gate = matrix(w, block + "switch_mlp.gate_proj", H)
    up = matrix(w, block + "switch_mlp.up_proj", H)
    down = matrix(w, block + "switch_mlp.down_proj", I)
    bias = w.get(block + "gate.e_score_correction_bias")
    bias = bias.astype(np.float64) if bias is not None else None
    out = np.zeros_like(h)
    for token in range(h.shape[0]):
        x = h[token]
        inds, weights = route(logits[token], cfg, t, bias)
        for e, wt in zip(inds, weights):
            out[token] += wt * ((act(gate[e] @ x) * (up[e] @ x)) @ down[e].T)
    shared = None
    if t == "qwen2_moe":
        shared = block + "shared_expert."
    elif t.startswith("deepseek") and cfg.get("n_shared_experts"):
        shared = block + "shared_experts."
    if shared:
        S = matrix(w, shared + "gate_proj", H).shape[0]
        y = (act(h @ matrix(w, shared + "gate_proj", H).T) * (h @ matrix(w, shared + "up_proj", H).T)) @ matrix(
            w, shared + "down_proj", S).T
        if t == "qwen2_moe":
            y = y / (1 + np.exp(-(h @ matrix(w, block + "shared_expert_gate", H).T)))
        out = out + y
    return out


def latent_attention(h, w, a, cfg, pos):
    """Multi-head latent attention: queries (through a low-rank step or not), keys and
    values expanded per head from a normed latent, and a rotated part shared by the
    heads' keys, rotated in pairs with the config's rope scaling."""
    L, H = h.shape
    heads = cfg["num_attention_heads"]
    nope, rope, vd = cfg["qk_nope_head_dim"], cfg["qk_rope_head_dim"], cfg["v_head_dim"]
    rank, q_rank = cfg["kv_lora_rank"], cfg.get("q_lora_rank")
    qk = nope + rope
    if q_rank:
        q = rms_norm(h @ matrix(w, a + "q_a_proj", H).T, w[a + "q_a_layernorm.weight"], 1e-6, False)
        q = q @ matrix(w, a + "q_b_proj", q_rank).T
    else:
        q = h @ matrix(w, a + "q_proj", H).T
    q = q.reshape(L, heads, qk).transpose(1, 0, 2)
    q_nope, q_pe = q[..., :nope], q[..., nope:]
    ckv = h @ matrix(w, a + "kv_a_proj_with_mqa", H).T
    latent, k_pe = ckv[:, :rank], ckv[:, rank:]
    latent = rms_norm(latent, w[a + "kv_a_layernorm.weight"], 1e-6, False)
    if a + "embed_q.weight" in w:
        # kv_b_proj split per head: embed_q [heads, rank, nope], unembed_out [heads, vd, rank]
        k_nope = np.stack([latent @ e for e in matrix(w, a + "embed_q", nope)])
        v = np.stack([latent @ u.T for u in matrix(w, a + "unembed_out", rank)])
    else:
        kv = latent @ matrix(w, a + "kv_b_proj", rank).T
        kv = kv.reshape(L, heads, nope + vd).transpose(1, 0, 2)
        k_nope, v = kv[..., :nope], kv[..., nope:]

    scale = qk ** -0.5
    sc = cfg.get("rope_scaling") or {}
    if sc.get("mscale_all_dim"):
        m = yarn_mscale(sc["factor"], sc["mscale_all_dim"])
        scale = scale * m * m
    inv, attention = rope_parameters(cfg, rope, cfg.get("rope_theta", 10000.0), L)
    q_pe = rotate_part(q_pe, pos, inv, attention, interleaved=True)
    k_pe = rotate_part(k_pe[None], pos, inv, attention, interleaved=True)
    keys = np.concatenate([k_nope, np.repeat(k_pe, heads, axis=0)], axis=-1)
    queries = np.concatenate([q_nope, q_pe], axis=-1)
    scores = queries @ keys.transpose(0, 2, 1) * scale
    allowed = np.arange(L)[None, :] <= np.arange(L)[:, None]
    scores = np.where(allowed[None], scores, -np.inf)
    scores = scores - scores.max(axis=-1, keepdims=True)
    probs = np.exp(scores)
    probs /= probs.sum(axis=-1, keepdims=True)
    out = (probs @ v).transpose(1, 0, 2).reshape(L, heads * vd)
    return out @ matrix(w, a + "o_proj", heads * vd).T


def dense_forward(cfg, w, ids):
    """The families past the llama layout, each as its published model code describes it."""
    t = cfg["model_type"]
    L = len(ids)
    pos = np.arange(L, dtype=np.float64)
    gpt = t in ("gpt2", "gpt_bigcode")
    if gpt:
        H, heads, n_layers = cfg["n_embd"], cfg["n_head"], cfg["n_layer"]
        kv = 1 if t == "gpt_bigcode" and cfg.get("multi_query", True) else heads
        eps = cfg["layer_norm_epsilon"]
    elif t == "openelm":
        H, n_layers, heads, kv = cfg["model_dim"], cfg["num_transformer_layers"], None, None
        eps = cfg.get("rms_norm_eps", 1e-6)
    else:
        H, heads, n_layers = cfg["hidden_size"], cfg["num_attention_heads"], cfg["num_hidden_layers"]
        kv = cfg.get("num_key_value_heads") or heads
        if t in ("qwen", "gpt_neox"):
            kv = heads
        eps = {"qwen": cfg.get("layer_norm_epsilon", 1e-6), "starcoder2": cfg.get("norm_epsilon", 1e-5),
               "olmo": 1e-5}.get(t, cfg.get("layer_norm_eps", cfg.get("rms_norm_eps", 1e-5)))
    D = cfg.get("head_dim") or H // heads
    M = lambda name, n_in: matrix(w, name, n_in)
    B = lambda name: w[name].astype(np.float64) if name in w else 0.0

    def lin(x, name, n_in):
        return x @ M(name, n_in).T + B(name + ".bias")

    def rms(x, name):
        return rms_norm(x, w[name + ".weight"], eps, False)

    def ln(x, name):
        return layer_norm(x, w.get(name + ".weight"), w.get(name + ".bias"), eps)

    def gelu_tanh_or_erf(act):
        return gelu_erf if act == "gelu" else gelu_tanh

    # Names: (embedding, final norm, head or None when tied, layer prefix)
    tied = cfg.get("tie_word_embeddings", t in ("starcoder2", "gpt_bigcode"))
    if t == "qwen":
        emb_name, final, head, root = "transformer.wte", "transformer.ln_f", "lm_head", "transformer.h."
    elif t == "gpt2":
        emb_name, final, head, root = "model.wte", "model.ln_f", None, "model.h."
    elif t == "gpt_bigcode":
        emb_name, final, root = "transformer.wte", "transformer.ln_f", "transformer.h."
        head = None if tied else "lm_head"
    elif t == "internlm2":
        emb_name, final, head, root = "model.tok_embeddings", "model.norm", "output", "model.layers."
    elif t == "openelm":
        emb_name, final, root = "transformer.token_embeddings", "transformer.norm", "transformer.layers."
        head = None if cfg.get("share_input_output_layers", True) else "lm_head"
    elif t == "gpt_neox":
        emb_name, final, head, root = "model.embed_in", "model.final_layer_norm", "model.embed_out", "model.h."
    else:
        emb_name, root = "model.embed_tokens", "model.layers."
        final = "model.final_layernorm" if t == "phi" else "model.norm"
        head = None if (t in ("cohere", "cohere2") or tied) and t != "phi" else "lm_head"

    emb = M(emb_name, H)
    x = emb[ids]
    if gpt:
        x = x + M(emb_name[:-3] + "wpe", H)[np.arange(L)]

    theta = {"qwen": cfg.get("rotary_emb_base", 10000.0), "gpt_neox": cfg.get("rotary_emb_base", 10000.0),
             "openelm": cfg.get("rope_freq_constant", 10000.0)}.get(t, cfg.get("rope_theta", 10000.0))
    window = cfg.get("sliding_window") or 0

    def openelm_width(i):
        v = cfg["ffn_multipliers"][i] * H
        d = cfg["ffn_dim_divisor"]
        n = max(d, int(v + d / 2) // d * d)
        return n + d if n < 0.9 * v else n

    for i in range(n_layers):
        p = root + "%d." % i
        if t == "openelm":
            heads, kv = cfg["num_query_heads"][i], cfg["num_kv_heads"][i]
        rot = D
        if t in ("phi", "stablelm"):
            rot = int(D * cfg.get("partial_rotary_factor", 0.5 if t == "phi" else 0.25))
        elif t == "gpt_neox":
            rot = int(D * cfg.get("rotary_pct", 0.25))
        inv, attention = rope_parameters(cfg, rot, theta, L)
        interleaved = t in ("cohere", "cohere2")
        sliding = False
        use_rope = not gpt
        if t == "cohere2":
            pattern = cfg.get("sliding_window_pattern", 4)
            sliding = (i + 1) % pattern != 0
            use_rope = sliding
        elif t == "starcoder2":
            sliding = bool(window)

        def split_heads(a, n):
            return a.reshape(L, n, D).transpose(1, 0, 2)

        def attend(h):
            if t == "qwen" or gpt:
                qkv = lin(h, p + "attn.c_attn", H)
                q, k, v = np.split(qkv, [heads * D, (heads + kv) * D], axis=-1)
            elif t == "internlm2":
                rep = heads // kv
                qkv = lin(h, p + "attention.wqkv", H).reshape(L, kv, rep + 2, D)
                q = qkv[:, :, :rep, :].reshape(L, heads * D)
                k = qkv[:, :, -2, :].reshape(L, kv * D)
                v = qkv[:, :, -1, :].reshape(L, kv * D)
            elif t == "openelm":
                qkv = lin(h, p + "attn.qkv_proj", H).reshape(L, heads + 2 * kv, D)
                q = qkv[:, :heads].reshape(L, -1)
                k = qkv[:, heads:heads + kv].reshape(L, -1)
                v = qkv[:, heads + kv:].reshape(L, -1)
            elif t == "gpt_neox":
                qkv = lin(h, p + "attention.query_key_value", H).reshape(L, heads, 3 * D)
                q, k, v = (a.reshape(L, heads * D) for a in np.split(qkv, 3, axis=-1))
            else:
                q = lin(h, p + "self_attn.q_proj", H)
                k = lin(h, p + "self_attn.k_proj", H)
                v = lin(h, p + "self_attn.v_proj", H)
            if t == "olmo" and cfg.get("clip_qkv"):
                c = cfg["clip_qkv"]
                q, k, v = np.clip(q, -c, c), np.clip(k, -c, c), np.clip(v, -c, c)
            if t == "olmo2":
                q = rms(q, p + "self_attn.q_norm")
                k = rms(k, p + "self_attn.k_norm")
            q, k, v = split_heads(q, heads), split_heads(k, kv), split_heads(v, kv)
            if t == "openelm" and cfg.get("normalize_qk_projections", True):
                q = rms_norm(q, w[p + "attn.q_norm.weight"], eps, False)
                k = rms_norm(k, w[p + "attn.k_norm.weight"], eps, False)
            if t == "cohere" and cfg.get("use_qk_norm"):
                q = layer_norm(q, None, None, eps) * w[p + "self_attn.q_norm.weight"].astype(np.float64)[:, None, :]
                k = layer_norm(k, None, None, eps) * w[p + "self_attn.k_norm.weight"].astype(np.float64)[:, None, :]
            if t == "stablelm" and cfg.get("qk_layernorm"):
                qw = np.stack([w[p + "self_attn.q_layernorm.norms.%d.weight" % h] for h in range(heads)])
                kw = np.stack([w[p + "self_attn.k_layernorm.norms.%d.weight" % h] for h in range(kv)])
                q = layer_norm(q, None, None, eps) * qw.astype(np.float64)[:, None, :]
                k = layer_norm(k, None, None, eps) * kw.astype(np.float64)[:, None, :]
            if t == "phi" and cfg.get("qk_layernorm"):  # one LayerNorm over each head's row, all heads
                q = layer_norm(q, w[p + "self_attn.q_layernorm.weight"], w[p + "self_attn.q_layernorm.bias"], eps)
                k = layer_norm(k, w[p + "self_attn.k_layernorm.weight"], w[p + "self_attn.k_layernorm.bias"], eps)
            if use_rope:
                q = rotate_part(q, pos, inv, attention, interleaved)
                k = rotate_part(k, pos, inv, attention, interleaved)
            out = causal_attention(q, k, v, D ** -0.5, window if sliding else 0)
            name = {"qwen": "attn.c_proj", "gpt2": "attn.c_proj", "gpt_bigcode": "attn.c_proj",
                    "phi": "self_attn.dense", "internlm2": "attention.wo", "openelm": "attn.out_proj",
                    "gpt_neox": "attention.dense"}.get(t, "self_attn.o_proj")
            return lin(out, p + name, heads * D)

        def feed(h):
            if t == "qwen":
                I = cfg["intermediate_size"] // 2
                return lin(silu(lin(h, p + "mlp.w2", H)) * lin(h, p + "mlp.w1", H), p + "mlp.c_proj", I)
            if t == "phi":
                return lin(gelu_tanh(lin(h, p + "mlp.fc1", H)), p + "mlp.fc2", cfg["intermediate_size"])
            if t == "starcoder2":
                act = gelu_tanh_or_erf(cfg.get("hidden_act", "gelu_pytorch_tanh"))
                return lin(act(lin(h, p + "mlp.c_fc", H)), p + "mlp.c_proj", cfg["intermediate_size"])
            if gpt:
                I = cfg.get("n_inner") or 4 * H
                act = gelu_tanh_or_erf(cfg.get("activation_function", "gelu_new"))
                return lin(act(lin(h, p + "mlp.c_fc", H)), p + "mlp.c_proj", I)
            if t == "gpt_neox":
                I = cfg.get("intermediate_size") or 4 * H
                act = gelu_tanh_or_erf(cfg.get("hidden_act", "gelu"))
                return lin(act(lin(h, p + "mlp.dense_h_to_4h", H)), p + "mlp.dense_4h_to_h", I)
            if t == "internlm2":
                I = cfg["intermediate_size"]
                return lin(silu(lin(h, p + "feed_forward.w1", H)) * lin(h, p + "feed_forward.w3", H),
                           p + "feed_forward.w2", I)
            if t == "openelm":
                I = openelm_width(i)
                if not cfg.get("ffn_with_glu", True):  # proj_1 is the up projection alone
                    return lin(silu(lin(h, p + "ffn.proj_1", H)), p + "ffn.proj_2", I)
                gate, up = np.split(lin(h, p + "ffn.proj_1", H), 2, axis=-1)
                return lin(silu(gate) * up, p + "ffn.proj_2", I)
            I = cfg["intermediate_size"]
            return lin(silu(lin(h, p + "mlp.gate_proj", H)) * lin(h, p + "mlp.up_proj", H), p + "mlp.down_proj", I)

        if t in ("phi", "cohere", "cohere2") or (t == "stablelm" and cfg.get("use_parallel_residual")):
            h = ln(x, p + "input_layernorm")
            x = x + attend(h) + feed(h)
        elif t == "gpt_neox" and cfg.get("use_parallel_residual", True):
            x = x + attend(ln(x, p + "input_layernorm")) + feed(ln(x, p + "post_attention_layernorm"))
        elif t == "olmo2":
            x = x + rms(attend(x), p + "post_attention_layernorm")
            x = x + rms(feed(x), p + "post_feedforward_layernorm")
        else:
            if t == "qwen":
                n1, n2, norm = "ln_1", "ln_2", rms
            elif gpt:
                n1, n2, norm = "ln_1", "ln_2", ln
            elif t == "internlm2":
                n1, n2, norm = "attention_norm", "ffn_norm", rms
            elif t == "openelm":
                n1, n2, norm = "attn_norm", "ffn_norm", rms
            else:
                n1, n2, norm = "input_layernorm", "post_attention_layernorm", ln
            x = x + attend(norm(x, p + n1))
            x = x + feed(norm(x, p + n2))

    if t == "olmo":
        x = layer_norm(x, None, None, eps)
    elif t in ("qwen", "internlm2", "openelm", "olmo2"):
        x = rms(x, final)
    else:
        x = ln(x, final)
    logits = x @ (emb if head is None else M(head, H)).T
    if head is not None:
        logits = logits + B(head + ".bias")
    if t in ("cohere", "cohere2"):
        logits = logits * cfg.get("logit_scale", 0.0625)
    return logits


def olmo_original_forward(cfg, w, ids):
    """OLMo's original layout as mlx-lm's olmo describes it: LayerNorms without weights, a fused
    att_proj split into q, k, v, rotation of whole heads, ff_proj split in two halves x1 and x2
    with ff_out(silu(x2) * x1), and the logits over all embedding_size rows."""
    H, heads, n_layers = cfg["d_model"], cfg["n_heads"], cfg["n_layers"]
    I = (cfg.get("mlp_hidden_size") or cfg.get("mlp_ratio", 4) * H) // 2
    D = H // heads
    L = len(ids)
    emb = matrix(w, "model.transformer.wte", H)
    x = emb[ids]
    inv = 1.0 / cfg.get("rope_theta", 10000.0) ** (np.arange(0, D, 2, dtype=np.float64) / D)
    pos = np.arange(L, dtype=np.float64)
    heads_of = lambda a: a.reshape(L, heads, D).transpose(1, 0, 2)
    for i in range(n_layers):
        p = "model.transformer.blocks.%d." % i
        h = layer_norm(x, None, None, 1e-5)
        q, k, v = np.split(h @ matrix(w, p + "att_proj", H).T, 3, axis=-1)
        q, k = rotate(heads_of(q), pos, inv), rotate(heads_of(k), pos, inv)
        x = x + causal_attention(q, k, heads_of(v), D ** -0.5) @ matrix(w, p + "attn_out", H).T
        x1, x2 = np.split(layer_norm(x, None, None, 1e-5) @ matrix(w, p + "ff_proj", H).T, 2, axis=-1)
        x = x + (silu(x2) * x1) @ matrix(w, p + "ff_out", I).T
    x = layer_norm(x, None, None, 1e-5)
    head = emb if cfg.get("weight_tying", False) else matrix(w, "model.transformer.ff_out", H)
    return x @ head.T


DENSE = ("qwen", "phi", "starcoder2", "gpt_bigcode", "gpt2", "cohere", "cohere2", "olmo", "olmo2",
         "internlm2", "openelm", "gpt_neox", "stablelm")


def main():
    folder, ids_text, out_path = sys.argv[1:4]
    ids = [int(t) for t in ids_text.split()]
    cfg = json.load(open(os.path.join(folder, "config.json")))
    w = load_weights(folder)
    t = cfg["model_type"]
    if t == "olmo" and "d_model" in cfg:
        olmo_original_forward(cfg, w, ids).astype("<f4").tofile(out_path)
        return
    if t in DENSE:
        dense_forward(cfg, w, ids).astype("<f4").tofile(out_path)
        return
    gemma = t in ("gemma", "gemma2", "gemma3_text")
    H = cfg["hidden_size"]
    heads = cfg["num_attention_heads"]
    kv = cfg.get("num_key_value_heads", heads)
    D = cfg.get("head_dim") or H // heads
    I = cfg["intermediate_size"]
    n_layers = cfg["num_hidden_layers"]
    eps = cfg.get("rms_norm_eps", 1e-6)
    theta = cfg.get("rope_theta", 10000.0)
    tied = gemma or cfg.get("tie_word_embeddings", t == "qwen2")
    L = len(ids)
    pos = np.arange(L, dtype=np.float64)

    scale = 1.0 / math.sqrt(D)
    if t in ("gemma2", "gemma3_text") and cfg.get("query_pre_attn_scalar"):
        scale = cfg["query_pre_attn_scalar"] ** -0.5
    attn_cap = cfg.get("attn_logit_softcapping") if t == "gemma2" else None
    final_cap = cfg.get("final_logit_softcapping") if t in ("gemma2", "gemma3_text") else None
    window = cfg.get("sliding_window") or 0

    def is_sliding(i):
        if not window or cfg.get("use_sliding_window") is False:
            return False
        if "layer_types" in cfg:
            return cfg["layer_types"][i] == "sliding_attention"
        if t == "gemma2":
            return i % 2 == 0
        if t == "gemma3_text":
            return (i + 1) % cfg.get("sliding_window_pattern", 6) != 0
        if t == "qwen2":
            return bool(cfg.get("use_sliding_window"))
        return True

    emb = matrix(w, "model.embed_tokens", H)
    x = emb[ids]
    if gemma:
        x = x * math.sqrt(H)
    for i in range(n_layers):
        p = "model.layers.%d." % i
        def norm(v, name, p=p):
            if p + name + ".bias" in w:  # LayerNorm families
                return layer_norm(v, w[p + name + ".weight"], w[p + name + ".bias"], eps)
            return rms_norm(v, w[p + name + ".weight"], eps, gemma)

        h = norm(x, "input_layernorm")
        if "kv_lora_rank" in cfg:
            x = x + latent_attention(h, w, p + "self_attn.", cfg, pos)
            h = norm(x, "post_attention_layernorm")
            if expert_layer(cfg, t, i):
                x = x + experts_forward(h, w, p + "mlp.", cfg, t, silu)
            else:
                x = x + (silu(h @ matrix(w, p + "mlp.gate_proj", H).T) * (h @ matrix(w, p + "mlp.up_proj", H).T)) @ matrix(
                    w, p + "mlp.down_proj", I).T
            continue
        if t == "phi3":
            qkv = h @ matrix(w, p + "self_attn.qkv_proj", H).T
            q, k, v = np.split(qkv, [heads * D, heads * D + kv * D], axis=-1)
        else:
            q = h @ matrix(w, p + "self_attn.q_proj", H).T
            k = h @ matrix(w, p + "self_attn.k_proj", H).T
            v = h @ matrix(w, p + "self_attn.v_proj", H).T
            if p + "self_attn.q_proj.bias" in w:
                q = q + w[p + "self_attn.q_proj.bias"].astype(np.float64)
                k = k + w[p + "self_attn.k_proj.bias"].astype(np.float64)
                v = v + w[p + "self_attn.v_proj.bias"].astype(np.float64)
        q = q.reshape(L, heads, D).transpose(1, 0, 2)
        k = k.reshape(L, kv, D).transpose(1, 0, 2)
        v = v.reshape(L, kv, D).transpose(1, 0, 2)
        if t in ("qwen3", "gemma3_text", "qwen3_moe"):
            q = rms_norm(q, w[p + "self_attn.q_norm.weight"], eps, gemma)
            k = rms_norm(k, w[p + "self_attn.k_norm.weight"], eps, gemma)
        sliding = is_sliding(i)
        if t == "smollm3":
            nope = cfg.get("no_rope_layers") or [int((j + 1) % cfg.get("no_rope_layer_interval", 4) != 0)
                                                 for j in range(n_layers)]
            inv, attention = (rope_parameters(cfg, D, theta, L) if nope[i] else (np.zeros(0), 1.0))
        elif t == "gemma3_text" and sliding:
            inv, attention = inverse_frequencies(D, cfg.get("rope_local_base_freq", 10000.0), None), 1.0
        else:
            rot = int(D * cfg.get("partial_rotary_factor", 1.0)) if t == "phi3" else D
            inv, attention = rope_parameters(cfg, rot, theta, L)
        q = rotate_part(q, pos, inv, attention)
        k = rotate_part(k, pos, inv, attention)
        rep = heads // kv
        k = np.repeat(k, rep, axis=0)
        v = np.repeat(v, rep, axis=0)
        scores = q @ k.transpose(0, 2, 1) * scale
        if attn_cap:
            scores = np.tanh(scores / attn_cap) * attn_cap
        qi = np.arange(L)[:, None]
        kj = np.arange(L)[None, :]
        allowed = kj <= qi
        if sliding:
            allowed &= kj > qi - window
        scores = np.where(allowed[None], scores, -np.inf)
        scores = scores - scores.max(axis=-1, keepdims=True)
        probs = np.exp(scores)
        probs /= probs.sum(axis=-1, keepdims=True)
        attn = (probs @ v).transpose(1, 0, 2).reshape(L, heads * D)
        out = attn @ matrix(w, p + "self_attn.o_proj", heads * D).T
        if p + "self_attn.o_proj.bias" in w:
            out = out + w[p + "self_attn.o_proj.bias"].astype(np.float64)
        sandwich = t in ("gemma2", "gemma3_text")
        if sandwich:
            out = norm(out, "post_attention_layernorm")
        x = x + out
        h = norm(x, "pre_feedforward_layernorm" if sandwich else "post_attention_layernorm")
        if expert_layer(cfg, t, i):
            block = p + ("block_sparse_moe." if t in ("mixtral", "phimoe") else "mlp.")
            x = x + experts_forward(h, w, block, cfg, t, silu)
            continue
        if t == "phi3":
            gu = h @ matrix(w, p + "mlp.gate_up_proj", H).T
            gate, up = gu[:, :I], gu[:, I:]
        else:
            gate = h @ matrix(w, p + "mlp.gate_proj", H).T
            up = h @ matrix(w, p + "mlp.up_proj", H).T
        act = gelu_tanh if gemma else silu
        out = (act(gate) * up) @ matrix(w, p + "mlp.down_proj", I).T
        if sandwich:
            out = norm(out, "post_feedforward_layernorm")
        x = x + out
    if "model.norm.bias" in w:
        x = layer_norm(x, w["model.norm.weight"], w["model.norm.bias"], eps)
    else:
        x = rms_norm(x, w["model.norm.weight"], eps, gemma)
    head = emb if tied else matrix(w, "lm_head", H)
    logits = x @ head.T
    if "lm_head.bias" in w:
        logits = logits + w["lm_head.bias"].astype(np.float64)
    if final_cap:
        logits = np.tanh(logits / final_cap) * final_cap
    logits.astype("<f4").tofile(out_path)


if __name__ == "__main__":
    main()
