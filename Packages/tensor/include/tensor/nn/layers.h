#pragma once
// Every layer, for code that uses many of them. Parameters are declared by shape (no
// memory committed) until weights are loaded with Module::update.

#include "tensor/nn/Conv2d.h"
#include "tensor/nn/Embedding.h"
#include "tensor/nn/GroupNorm.h"
#include "tensor/nn/LayerNorm.h"
#include "tensor/nn/Linear.h"
#include "tensor/nn/QuantizedEmbedding.h"
#include "tensor/nn/QuantizedLinear.h"
#include "tensor/nn/RMSNorm.h"
#include "tensor/nn/quantize.h"
