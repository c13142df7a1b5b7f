#include "devices/AlsaTone.h"

#include <alsa/asoundlib.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace quodline {

namespace {

constexpr unsigned kSampleRate = 48000;
constexpr unsigned kLatencyMicroseconds = 50000;
constexpr double kAmplitude = 0.3 * 32767;
// A few milliseconds of fade at each end keep the speaker from clicking.
constexpr double kFadeSeconds = 0.003;

// ALSA prints its own complaints to standard error, which belongs to the program's error lines.
void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

std::vector<std::int16_t> sineSamples(int frequencyHz, std::chrono::milliseconds duration)
{
    const auto count = static_cast<std::size_t>(kSampleRate * duration.count() / 1000);
    const std::size_t fade = std::min(count / 2, static_cast<std::size_t>(kFadeSeconds * kSampleRate));
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double edge = static_cast<double>(std::min(i, count - 1 - i));
        const double gain = fade > 0 && edge < static_cast<double>(fade) ? edge / static_cast<double>(fade) : 1.0;
        const double phase = 2 * M_PI * frequencyHz * static_cast<double>(i) / kSampleRate;
        samples[i] = static_cast<std::int16_t>(std::lround(kAmplitude * gain * std::sin(phase)));
    }
    return samples;
}

} // namespace

void AlsaTone::PcmCloser::operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }

AlsaTone::AlsaTone()
{
    snd_lib_error_set_handler(ignoreAlsaError);
    snd_pcm_t* pcm = nullptr;
    // Opened without blocking, so a device held by another program cannot hang the start.
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
        return;
    pcm_.reset(pcm);
    if (snd_pcm_nonblock(pcm, 0) < 0
        || snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kSampleRate, 1,
                              kLatencyMicroseconds) < 0)
        pcm_.reset();
}

void AlsaTone::play(int frequencyHz, std::chrono::milliseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    if (pcm_) {
        snd_pcm_t* pcm = pcm_.get();
        const std::vector<std::int16_t> samples = sineSamples(frequencyHz, duration);
        std::size_t written = 0;
        while (written < samples.size()) {
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples.data() + written, samples.size() - written);
            if (n >= 0)
                written += static_cast<std::size_t>(n);
            else if (snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0)
                break;
        }
        snd_pcm_drain(pcm);
        snd_pcm_prepare(pcm);
    }
    // A device that plays faster than real time, or none at all, must not shorten the beep.
    std::this_thread::sleep_until(end);
}

} // namespace quodline
