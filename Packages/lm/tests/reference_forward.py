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
    per_word = 32 // bits
    shifts = np.arange(per_word, dtype=np.uint32) * bits
    q = (m[:, :, None] >> shifts[None, None, :]) & np.uint32((1 << bits) - 1)
    q = q.reshape(m.shape[0], in_features).astype(np.float64)
    s = np.repeat(scales, group, axis=1)
    b = np.repeat(biases, group, axis=1)
    return (q * s + b).reshape(*lead, in_features)


def rms_norm(x, weight, eps, plus_one):
    w = weight.astype(np.float64)
    if plus_one:
        w = w + 1.0
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def layer_norm(x, weight, bias, eps):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * weight.astype(np.float64) + bias.astype(np.float64)


def rotate(x, positions, inv_freq):
    # x [heads, L, D]; halves rotated (the non-interleaved layout).
    angles = positions[:, None] * inv_freq[None, :]
    cos = np.cos(angles)
    sin = np.sin(angles)
    half = x.shape[-1] // 2
    x1, x2 = x[..., :half], x[..., half:]
    return np.concatenate([x1 * cos - x2 * sin, x2 * cos + x1 * sin], axis=-1)


def inverse_frequencies(dim, base, scaling):
    inv = 1.0 / (base ** (np.arange(0, dim, 2, dtype=np.float64) / dim))
    if not scaling:
        return inv
    kind = scaling.get("rope_type", scaling.get("type"))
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


def rotate_interleaved(x, positions, inv_freq):
    # x [..., L, D]; pairs (2i, 2i+1) rotated (the traditional layout).
    angles = positions[:, None] * inv_freq[None, :]
    cos = np.cos(angles)
    sin = np.sin(angles)
    x1, x2 = x[..., 0::2], x[..., 1::2]
    out = np.empty_like(x)
    out[..., 0::2] = x1 * cos - x2 * sin
    out[..., 1::2] = x1 * sin + x2 * cos
    return out


def yarn_get_mscale(scale, mscale):
    return 1.0 if scale <= 1 else 0.1 * mscale * math.log(scale) + 1.0


def latent_attention(h, w, a, cfg, pos):
    """Multi-head latent attention: queries (through a low-rank step or not), keys and
    values expanded per head from a normed latent, and a rotated part shared by the
    heads' keys, stretched by yarn."""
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

    base = cfg.get("rope_theta", 10000.0)
    sc = cfg.get("rope_scaling") or {}
    factor = sc.get("factor", 1.0)
    original = sc.get("original_max_position_embeddings", 4096)
    beta_fast, beta_slow = sc.get("beta_fast", 32), sc.get("beta_slow", 1)
    scale = qk ** -0.5
    if sc.get("mscale_all_dim"):
        m = yarn_get_mscale(factor, sc["mscale_all_dim"])
        scale = scale * m * m
    multiplier = yarn_get_mscale(factor, sc.get("mscale", 1)) / yarn_get_mscale(factor, sc.get("mscale_all_dim", 0))
    if "attention_factor" in sc:
        multiplier = sc["attention_factor"]

    def correction_dim(rotations):
        return rope * math.log(original / (rotations * 2 * math.pi)) / (2 * math.log(base))

    low = max(math.floor(correction_dim(beta_fast)), 0)
    high = min(math.ceil(correction_dim(beta_slow)), rope - 1)
    if low == high:
        high += 0.001
    ramp = np.clip((np.arange(rope // 2, dtype=np.float64) - low) / (high - low), 0, 1)
    extrapolation = 1.0 - ramp  # weight of the unstretched period
    period = base ** (np.arange(0, rope, 2, dtype=np.float64) / rope)
    stretched = factor * period
    periods = stretched * period / (stretched * extrapolation + period * (1 - extrapolation))
    inv = 1.0 / periods
    q_pe = rotate_interleaved(q_pe * multiplier, pos, inv)
    k_pe = rotate_interleaved((k_pe * multiplier)[None], pos, inv)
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


def main():
    folder, ids_text, out_path = sys.argv[1:4]
    ids = [int(t) for t in ids_text.split()]
    cfg = json.load(open(os.path.join(folder, "config.json")))
    w = load_weights(folder)
    t = cfg["model_type"]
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
        if t == "gemma3_text" and sliding:
            inv = inverse_frequencies(D, cfg.get("rope_local_base_freq", 10000.0), None)
        else:
            inv = inverse_frequencies(D, theta, cfg.get("rope_scaling"))
        q = rotate(q, pos, inv)
        k = rotate(k, pos, inv)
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
