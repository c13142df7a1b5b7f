#pragma once

#include <chrono>

namespace quodline {

// A short beep. play() returns only when the tone has ended.
class Tone {
public:
    virtual ~Tone() = default;
    virtual void play(int frequencyHz, std::chrono::milliseconds duration) = 0;
};

} // namespace quodline
