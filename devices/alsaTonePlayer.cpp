// quodline-tone: plays AlsaTone's beeps on ALSA's "default" device, in a process of its own.
//
// AlsaTone starts it with one end of a socket pair as standard input and sends it one ToneRequest
// per beep; once a beep is all with the device (or given up) it answers one byte. A device that
// fails ends it with status 1, and AlsaTone starts a fresh one later: a fresh process can connect to
// a sound server that was restarted, which libpulse refuses in a process forked from one that had
// used it. Where the server stalls, this process may block in the device for as long as the server
// likes; AlsaTone kills it when it stops answering, and the scanner never waits on it.
//
// The stream starts with the player and keeps running, fed silence between beeps, until the player
// ends. A sound server makes a stream that starts anew pay for it: ALSA's pulse plugin opens a new
// server stream on every start, and a sink that nothing else holds at a short latency (a desktop
// where only this program plays, or whose other clients ask for seconds) renders in long blocks
// that eat the front of such a stream, or all of it. A stream that keeps running holds the sink at
// its own short latency, and each beep is only more samples in it, heard whole. The start is paid
// once, when the player starts with the program: on PulseAudio's null sink left at 2 s of latency
// the server asks a new stream for samples only a second or two later, and the beeps handed over
// until then are given up.
#include "devices/AlsaTone.h"

#include <alsa/asoundlib.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using quodline::AlsaTone;

constexpr unsigned kSampleRate = 48000;
// The buffer asked of the device, which the PipeWire and PulseAudio plugins turn into the latency
// they ask of their server: small, so that the beep is heard soon after it is handed over.
constexpr unsigned kLatencyMicroseconds = 30000;
// Silence is written in blocks of this length, and never more than kSilenceLead ahead of the
// clock, give or take kClockDriftPercent: a device that takes every write at once (ALSA's file
// and null plugins) is fed in real time too, instead of in a busy loop, and a sound card whose
// clock runs a little faster than the system's is never starved by it. (A device that takes
// samples only as it plays them is held back by its own 30 ms buffer.)
constexpr milliseconds kSilenceBlock{10};
constexpr milliseconds kSilenceLead{60};
constexpr long long kClockDriftPercent = 1;
// A stream that starts anew begins with this much silence, so that the beep's first samples do not
// meet the server's start of the stream.
constexpr milliseconds kStartSilence{40};
// The end waits at most this long for the last beep to be heard.
constexpr milliseconds kPlayOutLimit{400};
constexpr double kAmplitude = 0.3 * 32767;
// A few milliseconds of fade at each end keep the speaker from clicking.
constexpr double kFadeSeconds = 0.003;
// An underrun that recovers and comes straight back means the server has gone (PipeWire's plugin
// answers so once its daemon has died): after this many within kRecoveryWindow the device counts
// as failed.
constexpr int kMaxRecoveries = 3;
constexpr std::chrono::seconds kRecoveryWindow{1};
constexpr int kMaxFrequencyHz = 20000;
constexpr int kMaxDurationMilliseconds = 1000;
constexpr int kRequestSocket = STDIN_FILENO;

// ALSA prints its own complaints to standard error; here that is /dev/null anyway, and this keeps
// them from costing anything.
void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

std::size_t framesIn(Clock::duration span)
{
    return static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::microseconds>(span).count()
                                    * kSampleRate / 1000000);
}

std::vector<std::int16_t> sineSamples(int frequencyHz, milliseconds duration)
{
    const std::size_t count = framesIn(duration);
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

int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// Non-blocking, so that a server without a sink to play to makes a write time out at the beep's
// deadline instead of holding the beeps behind it.
Pcm openDevice()
{
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
        return nullptr;
    Pcm device(pcm);
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kSampleRate, 1,
                           kLatencyMicroseconds)
        < 0)
        return nullptr;
    return device;
}

// A beep handed over and not yet all written.
struct Beep {
    std::vector<std::int16_t> samples;
    std::size_t written = 0;
    // Given up if not all with the device by then: the server does not take it (stalled, or
    // without a sink).
    Clock::time_point deadline;
};

class Player {
public:
    explicit Player(Pcm device) : device_(std::move(device)), silence_(framesIn(kSilenceBlock)) {}

    // Serves the requests until AlsaTone closes its end; false when the device or the socket failed.
    bool run()
    {
        if (!start())
            return false;
        for (;;) {
            if (!requestsOpen_ && beeps_.empty() && Clock::now() >= heardBy_)
                return true;
            if (!waitForWork())
                return false;
            if (requestsOpen_ && !takeRequests())
                return false;
            if (!feedDevice())
                return false;
        }
    }

private:
    // Waits for a request, or until the device can take what it is to be given next.
    bool waitForWork()
    {
        const bool requestsOpen = requestsOpen_;
        std::vector<pollfd> fds;
        if (requestsOpen)
            fds.push_back({kRequestSocket, POLLIN, 0});
        Clock::time_point wake = requestsOpen ? Clock::time_point::max() : heardBy_;
        if (!beeps_.empty())
            wake = std::min(wake, beeps_.front().deadline);
        const Clock::time_point paced = nextWriteAllowed();
        const int count = paced > Clock::now() ? 0 : snd_pcm_poll_descriptors_count(device_.get());
        if (count > 0) {
            const std::size_t first = fds.size();
            fds.resize(first + static_cast<std::size_t>(count));
            if (snd_pcm_poll_descriptors(device_.get(), fds.data() + first, static_cast<unsigned>(count)) < 0)
                fds.resize(first);
        }
        // Without the device's descriptors to wait on, the next block of silence is due in time.
        if (fds.size() <= (requestsOpen ? 1U : 0U))
            wake = std::min(wake, std::max(paced, Clock::now() + kSilenceBlock));
        const int timeout = wake == Clock::time_point::max() ? -1 : std::max(1, millisecondsUntil(wake));
        if (fds.empty()) {
            std::this_thread::sleep_for(milliseconds(timeout));
            return true;
        }
        const int ready = poll(fds.data(), fds.size(), timeout);
        return ready >= 0 || errno == EINTR;
    }

    // Takes every request that has come, until AlsaTone closes its end.
    bool takeRequests()
    {
        for (;;) {
            quodline::ToneRequest request{};
            const ssize_t received = recv(kRequestSocket, &request, sizeof request, MSG_DONTWAIT);
            if (received < 0 && errno == EINTR)
                continue;
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            // The program is ending: play out what it handed over. A close that left answers
            // unread on its side (the last beep's, as a rule) shows as ECONNRESET here.
            if (received == 0 || (received < 0 && errno == ECONNRESET)) {
                requestsOpen_ = false;
                return true;
            }
            if (received != sizeof request || request.frequencyHz <= 0 || request.frequencyHz > kMaxFrequencyHz
                || request.durationMilliseconds <= 0 || request.durationMilliseconds > kMaxDurationMilliseconds)
                return false;
            const milliseconds duration(request.durationMilliseconds);
            beeps_.push_back({sineSamples(request.frequencyHz, duration), 0,
                              Clock::now() + kStartSilence + kSilenceLead + duration + AlsaTone::kMaxOutputLatency});
        }
    }

    // Writes the waiting beeps, or silence between them, as far as the device and the pacing let
    // it; answers each beep once it is all written or given up.
    bool feedDevice()
    {
        snd_pcm_t* pcm = device_.get();
        for (;;) {
            if (!beeps_.empty() && Clock::now() >= beeps_.front().deadline) {
                // The server does not take the beep in time (stalled, or without a sink): give up
                // what is left of it, but keep the stream, which plays again once the server does.
                beeps_.pop_front();
                answer();
                continue;
            }
            const bool beeping = !beeps_.empty() && startSilenceLeft_ == 0;
            const std::int16_t* data = silence_.data();
            std::size_t count = silence_.size();
            if (beeping) {
                data = beeps_.front().samples.data() + beeps_.front().written;
                count = beeps_.front().samples.size() - beeps_.front().written;
            } else if (startSilenceLeft_ > 0) {
                count = std::min(count, startSilenceLeft_);
            } else if (nextWriteAllowed() > Clock::now()) {
                return true;
            }
            snd_pcm_sframes_t result = snd_pcm_writei(pcm, data, count);
            if (result == -EAGAIN || result == 0)
                return true;
            if (result < 0) {
                if (!recover(static_cast<int>(result)))
                    return false;
                continue;
            }
            const auto frames = static_cast<std::size_t>(result);
            framesWritten_ += frames;
            if (!beeping) {
                startSilenceLeft_ -= std::min(startSilenceLeft_, frames);
                continue;
            }
            Beep& beep = beeps_.front();
            beep.written += frames;
            if (beep.written < beep.samples.size())
                continue;
            // All with the device: heard once what the device still holds has played.
            snd_pcm_sframes_t delay = 0;
            const auto held = snd_pcm_delay(pcm, &delay) == 0 && delay > 0
                                  ? std::chrono::microseconds(delay * 1000000LL / kSampleRate)
                                  : std::chrono::microseconds(kLatencyMicroseconds);
            heardBy_ = Clock::now() + std::min<Clock::duration>(held, kPlayOutLimit);
            beeps_.pop_front();
            answer();
        }
        return true;
    }

    // The earliest moment at which more silence may be written.
    Clock::time_point nextWriteAllowed() const
    {
        const auto written = std::chrono::microseconds(static_cast<long long>(framesWritten_) * 1000000LL / kSampleRate);
        return runningSince_ + (written - kSilenceLead) * 100 / (100 + kClockDriftPercent);
    }

    bool start()
    {
        if (snd_pcm_state(device_.get()) != SND_PCM_STATE_PREPARED && snd_pcm_prepare(device_.get()) < 0)
            return false;
        runningSince_ = Clock::now();
        framesWritten_ = 0;
        startSilenceLeft_ = framesIn(kStartSilence);
        return true;
    }

    // An underrun (the player was not scheduled in time) starts the stream again; one that comes
    // back again and again is a device that failed.
    bool recover(int error)
    {
        const auto now = Clock::now();
        while (!recoveries_.empty() && now - recoveries_.front() >= kRecoveryWindow)
            recoveries_.pop_front();
        recoveries_.push_back(now);
        if (static_cast<int>(recoveries_.size()) > kMaxRecoveries || snd_pcm_recover(device_.get(), error, 1) < 0)
            return false;
        // The stream starts anew: its clock and its start silence with it.
        return snd_pcm_state(device_.get()) == SND_PCM_STATE_PREPARED ? start() : true;
    }

    // An answer that cannot be sent means AlsaTone has closed its end while the beep played: the
    // program is ending, and the beep is still played out.
    void answer()
    {
        const char played = 1;
        if (requestsOpen_ && send(kRequestSocket, &played, 1, MSG_NOSIGNAL) != 1)
            requestsOpen_ = false;
    }

    Pcm device_;
    const std::vector<std::int16_t> silence_;
    std::deque<Beep> beeps_;
    bool requestsOpen_ = true;
    Clock::time_point runningSince_;
    std::size_t framesWritten_ = 0;
    std::size_t startSilenceLeft_ = 0;
    Clock::time_point heardBy_;
    std::deque<Clock::time_point> recoveries_;
};

} // namespace

int main()
{
    snd_lib_error_set_handler(ignoreAlsaError);
    Pcm device = openDevice();
    if (!device)
        return 1;
    Player player(std::move(device));
    return player.run() ? 0 : 1;
}
