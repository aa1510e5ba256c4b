#pragma once
// The numpy reference fixture (written by numpy_reference.py) and a comparison helper.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tensor/safetensors.h"

inline const tensor::Array& reference_array(const std::string& key) {
  static tensor::SafetensorsContents r =
      tensor::load_safetensors(std::string(TENSOR_TEST_DATA) + "/reference.safetensors");
  return r.arrays.at(key);
}

// Elementwise |got - want| <= tol * (1 + |want|).
inline void expect_close(const tensor::Array& got, const tensor::Array& want, float tol = 1e-5f,
                         const std::string& what = "") {
  ASSERT_EQ(got.shape(), want.shape()) << what;
  auto g = got.to_vector<float>(), w = want.to_vector<float>();
  for (size_t i = 0; i < g.size(); ++i)
    ASSERT_NEAR(g[i], w[i], tol * (1 + std::fabs(w[i]))) << what << " at " << i;
}
