#pragma once

#include "devices/sound/Tone.h"

#include <chrono>
#include <functional>

namespace quodline {

// The tone on Windows' own Beep, which plays on the default sound device and returns when the tone
// has ended. Where it returns early (it failed, there is no sound device, or, as under Wine, it
// plays nothing), play() still returns only once the tone's length has passed, so that a read holds
// the scan loop as long everywhere.
class BeepTone final : public Tone {
public:
    using Beep = std::function<void(int frequencyHz, int milliseconds)>;
    // Windows' Beep, or a stand-in for tests.
    BeepTone();
    explicit BeepTone(Beep beep);

    void play(int frequencyHz, std::chrono::milliseconds duration) override;

private:
    Beep beep_;
};

} // namespace quodline
