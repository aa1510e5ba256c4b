// Modules (parameter trees, update, quantization) and layers against numpy.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "Reference.h"
#include "tensor/ThreadPool.h"
#include "tensor/fast.h"
#include "tensor/nn/activations.h"
#include "tensor/nn/layers.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"
#include "tensor/random.h"

using namespace tensor;
using namespace tensor::nn;

namespace {

const Array& R(const std::string& k) { return reference_array(k); }

// The two projections differ in output size and in bias, so a mixed-up path or a transposed shape
// shows in the tests. They hold three parameters together: two weights and one bias.
struct Attention : Module {
  Attention() {
    register_module("q_proj", std::make_shared<Linear>(64, 64, false));
    register_module("o_proj", std::make_shared<Linear>(64, 32, true));
  }
  std::string name() const override { return "Attention"; }
};

struct Block : Module {
  Block() {
    register_module("self_attn", std::make_shared<Attention>());
    register_module("norm", std::make_shared<RMSNorm>(64));
  }
};

// Two equal blocks under a list give paths with an index in them, such as layers.1.norm.weight.
struct Model : Module {
  // The same list is kept here and registered in the tree, so tests can reach a block through the
  // member while its parameters still appear under "layers".
  std::shared_ptr<ModuleList> layers = std::make_shared<ModuleList>();
  Model() {
    register_module("embed_tokens", std::make_shared<Embedding>(10, 64));
    layers->append(std::make_shared<Block>());
    layers->append(std::make_shared<Block>());
    register_module("layers", layers);
  }
};

}  // namespace

TEST(Module, ParameterPathsAndUpdate) {
  Model m;
  auto p = m.parameter_map();
  // One embedding weight, plus four parameters in each of the two blocks: the q_proj weight, the
  // o_proj weight and bias, and the norm weight. 1 + 2 * 4 = 9.
  EXPECT_EQ(p.size(), 9u);
  ASSERT_TRUE(p.count("layers.1.self_attn.q_proj.weight"));
  // Weights are stored as [outputs, inputs], the reverse of the constructor's order.
  EXPECT_EQ(p.at("layers.1.self_attn.o_proj.weight").shape(), (Shape{32, 64}));
  EXPECT_TRUE(p.count("layers.0.norm.weight"));
  EXPECT_FALSE(p.count("layers.0.self_attn.q_proj.bias"));

  Array w = random::normal({32, 64}, float32, 0, 1, random::key(1));
  m.update({{"layers.1.self_attn.o_proj.weight", w}});
  // Equal storage means the module took over the given array's buffer instead of copying its
  // values.
  EXPECT_EQ(m.parameter_map().at("layers.1.self_attn.o_proj.weight").storage(), w.storage());

  // Errors leave every parameter as it was, even those listed before the bad one.
  Array before = m.parameter_map().at("embed_tokens.weight");
  struct Bad {
    std::string key;
    Array value;
    std::string message;
  };
  // One case for each check of a strict update: the shape, the dtype, and a path that does not
  // exist because the blocks are numbered 0 and 1.
  const Bad bad[] = {{"layers.1.norm.weight", zeros({63}), "has shape (63)"},
                     {"layers.1.norm.weight", zeros({64}, float16), "has dtype float16"},
                     {"layers.7.norm.weight", zeros({64}), "no parameter"}};
  for (const Bad& b : bad) {
    try {
      // The embedding entry is valid on its own, so it would be applied if update wrote entries
      // before checking all of them.
      m.update({{"embed_tokens.weight", ones({10, 64})}, {b.key, b.value}});
      ADD_FAILURE() << b.key;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
    }
    // Comparing storage catches a replaced array without looking at its values.
    EXPECT_EQ(m.parameter_map().at("embed_tokens.weight").storage(), before.storage());
  }
  // Loose updates ignore unknown keys and keep the array's dtype, but never a wrong shape.
  m.update({{"unknown.weight", zeros({1})}, {"layers.0.norm.weight", ones({64}, bfloat16)}},
           /*strict=*/false);
  EXPECT_EQ(m.parameter_map().at("layers.0.norm.weight").dtype(), bfloat16);
  EXPECT_THROW(m.update({{"layers.0.norm.weight", ones({65})}}, false), std::invalid_argument);
}

TEST(Module, QuantizeReplacesSelectedLayersInPlace) {
  Model m;
  std::map<std::string, Array> fill;
  // The seed is the length of the path, which makes the values repeatable. Paths of equal length
  // share a seed, so both blocks get the same weights.
  for (auto& [k, a] : m.parameters())
    fill[k] = random::normal(a.shape(), float32, 0, 0.1f, random::key(k.size()));
  m.update(fill);
  Array x = random::normal({2, 64}, float32, 0, 1, random::key(9));
  // This holds the parent, not the projection. quantize swaps the children inside it, so each
  // check below fetches the child again by name.
  auto attn = std::static_pointer_cast<Attention>(
      std::static_pointer_cast<Block>(m.layers->at(0))->child("self_attn"));
  Array before = attn->child("q_proj")->forward(x);

  // Groups of 32 at 8 bits. The predicate returns true for the paths to quantize, so it spares
  // every o_proj.
  quantize(m, 32, 8,
           [](const std::string& path, Module&) { return path.find("o_proj") == std::string::npos; });
  EXPECT_EQ(attn->child("q_proj")->name(), "QuantizedLinear");
  EXPECT_EQ(attn->child("o_proj")->name(), "Linear");
  EXPECT_EQ(m.child("embed_tokens")->name(), "QuantizedEmbedding");
  auto p = m.parameter_map();
  EXPECT_EQ(p.at("layers.0.self_attn.q_proj.weight").dtype(), uint32);
  // One scale per group in each row: 64 inputs in groups of 32 give 2, for each of the 64 output
  // rows.
  EXPECT_EQ(p.at("layers.0.self_attn.q_proj.scales").shape(), (Shape{64, 2}));
  EXPECT_EQ(p.at("embed_tokens.biases").shape(), (Shape{10, 2}));
  expect_close(attn->child("q_proj")->forward(x), before, 2e-2f);
  ThreadPool pool(3);
  set_thread_pool(m, &pool);
  expect_close(attn->child("q_proj")->forward(x), before, 2e-2f);
  // The pool is declared after the model and so is destroyed before it; the modules are detached
  // from it first.
  set_thread_pool(m, nullptr);

  // Already-quantized layers and sizes off the group are left alone.
  Linear odd(48, 8);
  ModuleDict d;
  // 48 inputs are one group of 32 with 16 left over, so the layer must stay as it is.
  d.insert("odd", std::make_shared<Linear>(48, 8));
  quantize(d, 32, 4);
  EXPECT_EQ(d.child("odd")->name(), "Linear");
}

namespace {
// Reads the second field of statm, the resident pages, and counts them at 4096 bytes each. The
// first field is read only to get past it. A file that cannot be opened or parsed gives 0.
int64_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, rss = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    std::fclose(f);
  }
  return int64_t(rss) * 4096;
}
}  // namespace

TEST(Module, DeclaredParametersCommitNoMemoryUntilLoaded) {
  const int64_t before = resident_bytes();
  Linear big(16384, 16384, false);  // 1 GiB of float32, declared only
  EXPECT_EQ(big.param("weight").shape(), (Shape{16384, 16384}));
  // The bound is a quarter of the weight's size: wide enough for unrelated allocations, but far
  // exceeded if the weight were written.
  EXPECT_LT(resident_bytes() - before, int64_t(256) << 20);
  big.update({{"weight", zeros({16384, 16384}, float32)}});  // also untouched zeros
}

TEST(Layers, EmbeddingsLookUpCheckedRows) {
  Embedding e(4, 32);
  Array w = reshape(astype(arange(128), float32), {4, 32});
  e.update({{"weight", w}});
  Array ids({3, 0}, {1, 2}, int32);
  EXPECT_EQ(e(ids).shape(), (Shape{1, 2, 32}));
  // The rows hold consecutive numbers, 32 to a row, so row 3, looked up first, starts at 3 * 32 =
  // 96.
  EXPECT_EQ(e(ids).to_vector<float>()[0], 96.0f);
  EXPECT_THROW(e(Array({4}, {1}, int32)), std::out_of_range);

  auto q = QuantizedEmbedding::from_embedding(e, 32, 8);
  Array rows = (*q)(ids);
  auto [wq, s, b] = quantize(w, 32, 8);
  // Looking up quantized rows must give the same as dequantizing the whole table and then taking
  // the rows.
  expect_close(rows, take(dequantize(wq, s, b, 32, 8), ids, 0), 1e-6f);
  expect_close(q->as_linear(ones({1, 32})), e.as_linear(ones({1, 32})), 1e-2f);
  // With four rows, -5 is out of range even for an id counted from the end.
  EXPECT_THROW((*q)(Array({-5}, {1}, int32)), std::out_of_range);
}

TEST(Layers, NormsMatchNumpy) {
  RMSNorm rms(8, 1e-5f);
  rms.update({{"weight", R("norm.w")}});
  expect_close(rms(R("norm.x")), R("rms.out"), 1e-5f, "rms");
  LayerNorm ln(8, 1e-6f);
  ln.update({{"weight", R("norm.w")}, {"bias", R("norm.b")}});
  expect_close(ln(R("norm.x")), R("ln.out"), 1e-5f, "layer norm");
  EXPECT_EQ(rms(astype(R("norm.x"), float16)).dtype(), float32);  // weight float32 promotes
  // Without a weight there is nothing to promote with, so the input's type is kept.
  EXPECT_EQ(fast::rms_norm(astype(R("norm.x"), bfloat16), std::nullopt, 1e-5f).dtype(), bfloat16);
  EXPECT_THROW(fast::rms_norm(R("norm.x"), zeros({7}), 1e-5f), std::invalid_argument);

  // The flag changes how the channels are put into groups, so the same weights and input have a
  // separate reference for each setting.
  for (bool torch : {true, false}) {
    GroupNorm gn(4, 8, 1e-5f, true, torch);
    gn.update({{"weight", R("gn.w")}, {"bias", R("gn.b")}});
    expect_close(gn(R("gn.x")), R(torch ? "gn.torch" : "gn.interleaved"), 1e-4f, torch ? "torch" : "mlx");
  }
  // 8 channels cannot be divided into 3 equal groups.
  EXPECT_THROW(GroupNorm(3, 8), std::invalid_argument);
}

TEST(Layers, ActivationsMatchNumpy) {
  const Array& x = R("act.x");
  expect_close(gelu(x), R("act.gelu"), 1e-5f, "gelu");
  expect_close(gelu_approx(x), R("act.gelu_approx"), 1e-5f, "gelu_approx");
  expect_close(silu(x), R("act.silu"), 1e-5f, "silu");
  expect_close(gelu_fast_approx(x), R("act.gelu_fast"), 1e-5f, "gelu_fast_approx");
  EXPECT_EQ(silu(astype(x, float16)).dtype(), float16);
}

TEST(Layers, Conv2dMatchesNumpy) {
  // Several of the pairs differ between the two spatial dimensions, so swapping height and width
  // would change the result.
  Conv2d conv(3, 4, {3, 2}, {2, 1}, {1, 1}, {1, 2}, false);
  conv.update({{"weight", R("conv.w")}});
  expect_close(conv(R("conv.x")), R("conv.out"), 1e-4f);
  // The weight's last dimension is its input channels, here 2 where the input has 3.
  EXPECT_THROW(conv2d(R("conv.x"), zeros({4, 3, 2, 2})), std::invalid_argument);
  // A 5 by 5 kernel does not fit in a 2 by 2 input without padding.
  EXPECT_THROW(conv2d(zeros({1, 2, 2, 3}), zeros({1, 5, 5, 3})), std::invalid_argument);
  Array up = upsample_nearest(reshape(astype(arange(4), float32), {1, 2, 2, 1}), 2);
  EXPECT_EQ(up.shape(), (Shape{1, 4, 4, 1}));
  // Each of the four values becomes a 2 by 2 block, so each output row appears twice.
  EXPECT_EQ(up.to_vector<int>(), (std::vector<int>{0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3}));
  Linear lin(3, 2);
  EXPECT_EQ(lin(zeros({5, 3})).shape(), (Shape{5, 2}));
}

TEST(Fast, RotaryVariantsMatchNumpy) {
  const Array& x = R("rope.x");
  expect_close(fast::rope(x, 8, true, 10000.0f, 1.0f, 3), R("rope.traditional"), 1e-5f, "interleaved");
  expect_close(fast::rope(x, 8, false, 10000.0f, 1.0f, 3), R("rope.half"), 1e-5f, "half split");
  expect_close(fast::rope(x, 4, false, 500.0f, 0.5f, 0), R("rope.partial_scaled"), 1e-5f, "partial");
  // Periods given directly: base^(2j/dims) reproduces the base form.
  Array periods = power(Array(500.0f), divide(astype(arange(0, 4, 2), float32), Array(4.0f)));
  // The base is passed as 0, so the result can match only if the periods are used. They are 500^0
  // = 1 and 500^0.5, about 22.4.
  expect_close(fast::rope(x, 4, false, 0, 0.5f, 0, periods), R("rope.partial_scaled"), 1e-5f, "freqs");
  // Rotation works on pairs of features, so an odd count is refused.
  EXPECT_THROW(fast::rope(x, 9, false, 1e4f, 1, 0), std::invalid_argument);
  // 4 dimensions make 2 pairs and need 2 periods, not 3.
  EXPECT_THROW(fast::rope(x, 4, false, 1e4f, 1, 0, ones({3})), std::invalid_argument);
}

TEST(Fast, AttentionMatchesNumpy) {
  const Array &q = R("sdpa.q"), &k = R("sdpa.k"), &v = R("sdpa.v");
  const float scale = 1.0f / std::sqrt(8.0f);
  expect_close(fast::scaled_dot_product_attention(q, k, v, scale, "causal"), R("sdpa.causal"), 1e-5f,
               "causal");
  expect_close(fast::scaled_dot_product_attention(q, k, v, scale, "", R("sdpa.mask")), R("sdpa.masked"),
               1e-5f, "additive");
  // A boolean mask equal to the causal one gives the causal result.
  Array keep = less_equal(reshape(arange(5), {1, 5}), add(reshape(arange(3), {3, 1}), Array(2)));
  // With 3 queries and 5 keys, query i sees key j when j <= i + 2. Query 0 sees keys 0 to 2 and
  // query 2 sees all five, so the last query lines up with the last key.
  expect_close(fast::scaled_dot_product_attention(q, k, v, scale, "", keep), R("sdpa.causal"), 1e-5f, "bool");
  Array h = fast::scaled_dot_product_attention(astype(q, float16), astype(k, float16), astype(v, float16),
                                               scale, "causal");
  EXPECT_EQ(h.dtype(), float16);
  // The tolerance is looser because the inputs themselves were rounded to float16.
  expect_close(h, R("sdpa.causal"), 1e-2f, "float16");
  // The queries are cut along axis 1 only, so they no longer agree with the keys and values there.
  EXPECT_THROW(fast::scaled_dot_product_attention(slice_axis(q, 1, 0, 3), k, v, scale),
               std::invalid_argument);
  EXPECT_THROW(fast::scaled_dot_product_attention(q, k, v, scale, "sliding"), std::invalid_argument);
}

TEST(Random, KeyedDrawsAreReproducible) {
  Array a = random::normal({1000}, float32, 0, 1, random::key(42));
  Array b = random::normal({1000}, float32, 0, 1, random::key(42));
  EXPECT_EQ(a.to_vector<float>(), b.to_vector<float>());
  Array c = random::normal({1000}, float32, 0, 1, random::key(43));
  EXPECT_NE(a.to_vector<float>(), c.to_vector<float>());
  // The mean of 1000 unit normals has a standard error of about 0.032, so 0.1 is some three of
  // them. The key is fixed, so the draw does not vary between runs.
  EXPECT_NEAR(mean(a).item<float>(), 0.0f, 0.1f);
  EXPECT_NEAR(var(a).item<float>(), 1.0f, 0.15f);
  // A prefix of a longer draw is the shorter draw: element i depends only on (key, i).
  auto longer = random::uniform({64}, 0, 1, float32, random::key(7)).to_vector<float>();
  auto shorter = random::uniform({9}, 0, 1, float32, random::key(7)).to_vector<float>();
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), longer.begin()));
  for (float u : longer) {
    EXPECT_GE(u, 0.0f);
    EXPECT_LT(u, 1.0f);
  }
  Array ks = random::split(random::key(1), 3);
  // Each row is one new key, made of two 32-bit words.
  EXPECT_EQ(ks.shape(), (Shape{3, 2}));
  EXPECT_NE(take(ks, Array(0), 0).to_vector<uint32_t>(), take(ks, Array(1), 0).to_vector<uint32_t>());
  // Categorical draws follow the softmax: a much larger logit wins almost always.
  Array logits = log(Array({0.1f, 0.6f, 0.3f}, {1, 3}));
  // The logits are logs of probabilities that sum to 1, so their softmax gives back 0.1, 0.6 and
  // 0.3. The row is repeated 3000 times for one draw each, and the class axis drops out of the
  // shape.
  Array draws = random::categorical(broadcast_to(logits, {3000, 3}), -1, random::key(3));
  EXPECT_EQ(draws.shape(), (Shape{3000}));
  auto dv = draws.to_vector<int>();
  // The standard error of this share is about 0.009, well inside the tolerance.
  EXPECT_NEAR(std::count(dv.begin(), dv.end(), 1) / 3000.0, 0.6, 0.04);
  EXPECT_NEAR(std::count(dv.begin(), dv.end(), 0) / 3000.0, 0.1, 0.03);
  random::seed(5);
  Array g1 = random::uniform({4});
  random::seed(5);
  // This must be the first draw after reseeding, since each draw without a key advances the global
  // one.
  EXPECT_EQ(random::uniform({4}).to_vector<float>(), g1.to_vector<float>());
  EXPECT_NE(random::uniform({4}).to_vector<float>(), g1.to_vector<float>());  // the global key moves on
}
