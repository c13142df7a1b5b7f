#pragma once

#include "devices/Tone.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

struct _snd_pcm;

namespace quodline {

// A sine beep on ALSA's "default" device, which desktop sound servers (PipeWire, PulseAudio) route
// to the speakers.
//
// A beep never holds the scan loop much longer than itself, whatever state the sound server is in:
// the device is driven without blocking, against a deadline of the beep's length plus
// kMaxOutputLatency, and whatever has not played by then is dropped. A device that fails (its
// server gone or restarted) is opened anew on a later beep, at most once every kReopenInterval;
// until then, and without any sound device, beeps are silent. Either way every beep still takes
// its full duration, so the scan loop keeps the same pace on every machine.
class AlsaTone final : public Tone {
public:
    static constexpr std::chrono::milliseconds kMaxOutputLatency{50};
    static constexpr std::chrono::seconds kReopenInterval{1};
    static constexpr std::chrono::seconds kOpenLimit{1};

    AlsaTone();
    ~AlsaTone() override;
    AlsaTone(const AlsaTone&) = delete;
    AlsaTone& operator=(const AlsaTone&) = delete;
    void play(int frequencyHz, std::chrono::milliseconds duration) override;

private:
    struct PcmCloser {
        void operator()(_snd_pcm* pcm) const;
    };
    using Pcm = std::unique_ptr<_snd_pcm, PcmCloser>;

    void startTrialOpen();
    // Opens the device once a trial has succeeded; never waits for the trial.
    void openWhenTried();
    void endTrial();
    // Plays `samples` by `deadline`; false when the device has failed and must be opened anew.
    bool playBy(const std::vector<std::int16_t>& samples, std::chrono::steady_clock::time_point deadline);

    Pcm pcm_;
    int trialPid_ = -1;
    std::chrono::steady_clock::time_point trialStarted_;
    std::chrono::steady_clock::time_point nextOpen_;
};

} // namespace quodline
