#pragma once

#include <cstdint>

namespace quodline {

// What the program and the decoder's process say to each other, on every platform: the program asks
// about the region it has written into the memory the two share, row after row without gaps; the
// process says once that it is ready, then answers each request with one of these kinds, the bytes
// read following kBytes.
struct DecodeRequest {
    std::int32_t rows;
    std::int32_t cols;
};
constexpr char kReady = 'R';
constexpr char kNothing = 'n';
constexpr char kBytes = 'b';
constexpr char kOutOfMemory = 'm';

} // namespace quodline
