#include "ArrayCache.h"

namespace ArrayCache {

// No array library in this build yet: nothing is cached, so there is nothing to limit or clear.
void setLimit(std::size_t) {}
void clear() {}

} // namespace ArrayCache
