/*
 * Forwards cache calls, so callers need not include the library's header.
 */
#include "ArrayCache.h"

#include <tensor/memory.h>

namespace ArrayCache {

void setLimit(std::size_t bytes)
{
    tensor::set_cache_limit(bytes);
}

void clear()
{
    tensor::clear_cache();
}

} // namespace ArrayCache
