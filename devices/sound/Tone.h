#pragma once

#include <chrono>

namespace quodline {

// A short beep. play() returns once the tone's length has passed, whether or not it could sound.
class Tone {
public:
    virtual ~Tone() = default;
    virtual void play(int frequencyHz, std::chrono::milliseconds duration) = 0;
};

} // namespace quodline
