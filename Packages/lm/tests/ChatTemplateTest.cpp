#include "lm/template/ChatTemplate.h"

#include <gtest/gtest.h>
