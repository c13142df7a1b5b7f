#pragma once

#include "devices/Tone.h"

#include <memory>

struct _snd_pcm;

namespace quodline {

// A sine beep on ALSA's "default" device, which desktop sound servers route to the speakers.
// Without a sound device every beep still takes its full duration, silently, so the scan loop
// keeps the same pace on every machine.
class AlsaTone final : public Tone {
public:
    AlsaTone();
    void play(int frequencyHz, std::chrono::milliseconds duration) override;

private:
    struct PcmCloser {
        void operator()(_snd_pcm* pcm) const;
    };
    std::unique_ptr<_snd_pcm, PcmCloser> pcm_;
};

} // namespace quodline
