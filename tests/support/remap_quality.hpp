// How close a remapped picture stays to its input, as the remap tests and
// the remap benchmark measure it.
#pragma once

#include "remap.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace s2b::testing {

// The mean Oklab distance between the 8 x 8 block means of two w x h
// pictures of packed colours (means taken in linear light; 100 from black
// to white).
double blockError(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, size_t w,
                  size_t h);

// A w x h picture of soft shapes with grain (packed colours, as
// packedColour makes them), the same for the same seed.
std::vector<uint32_t> photoLike(size_t w, size_t h, uint32_t seed);

} // namespace s2b::testing
