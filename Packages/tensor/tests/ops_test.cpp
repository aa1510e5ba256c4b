#include <gtest/gtest.h>
#include "tensor/ops.h"
using namespace tensor;
TEST(Ops, Smoke) { Array a({1.f, 2.f, 3.f}, {3}); EXPECT_EQ(sum(a).item<float>(), 6.f); }
