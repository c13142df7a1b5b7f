// quodline-tone: plays PlayerProcessTone's beeps on ALSA's "default" device, in a process of its own.
//
// PlayerProcessTone starts it with one end of a socket pair as standard input and sends it one ToneRequest
// per beep; once a beep is all with the device (or given up) it answers one byte. A device that
// fails ends it with status 1, and PlayerProcessTone starts a fresh one later: a fresh process can connect to
// a sound server that was restarted, which libpulse refuses in a process forked from one that had
// used it. Where the server stalls, this process may block in the device for as long as the server
// likes; PlayerProcessTone kills it when it stops answering, and the scanner never waits on it.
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
//
// When to write what, answer, give up and end is TonePlayer's (TonePlayer.h); this file is its
// ALSA device and its socket.
#include "devices/sound/TonePlayer.h"

#include <alsa/asoundlib.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace quodline::tonePlayer;
using quodline::ToneRequest;
using quodline::TonePlayerIo;

constexpr int kRequestSocket = STDIN_FILENO;

// ALSA prints its own complaints to standard error; here that is /dev/null anyway, and this keeps
// them from costing anything.
void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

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

// The player's world: ALSA's device, the socket to PlayerProcessTone, and the system's clock.
class AlsaPlayerIo final : public TonePlayerIo {
public:
    explicit AlsaPlayerIo(Pcm device) : device_(std::move(device)) {}

    Clock::time_point now() override { return Clock::now(); }

    bool wait(bool onRequests, bool onDevice, Clock::time_point until) override
    {
        std::vector<pollfd> fds;
        if (onRequests)
            fds.push_back({kRequestSocket, POLLIN, 0});
        const int count = onDevice ? snd_pcm_poll_descriptors_count(device_.get()) : 0;
        if (count > 0) {
            const std::size_t first = fds.size();
            fds.resize(first + static_cast<std::size_t>(count));
            if (snd_pcm_poll_descriptors(device_.get(), fds.data() + first, static_cast<unsigned>(count)) < 0)
                fds.resize(first);
        }
        // A device without descriptors to wait on is given its next block of silence in time.
        if (onDevice && fds.size() <= (onRequests ? 1U : 0U))
            until = std::min(until, Clock::now() + kSilenceBlock);
        const int timeout = until == Clock::time_point::max() ? -1 : std::max(1, millisecondsUntil(until));
        if (fds.empty()) {
            std::this_thread::sleep_for(milliseconds(timeout));
            return true;
        }
        const int ready = poll(fds.data(), fds.size(), timeout);
        return ready >= 0 || errno == EINTR;
    }

    Received receive(ToneRequest& request) override
    {
        for (;;) {
            const ssize_t received = recv(kRequestSocket, &request, sizeof request, MSG_DONTWAIT);
            if (received < 0 && errno == EINTR)
                continue;
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return Received::nothingYet;
            // A close that left answers unread on PlayerProcessTone's side (the last beep's, as a rule)
            // shows as ECONNRESET here.
            if (received == 0 || (received < 0 && errno == ECONNRESET))
                return Received::closed;
            return received == sizeof request ? Received::request : Received::malformed;
        }
    }

    bool answer() override
    {
        const char played = 1;
        return send(kRequestSocket, &played, 1, MSG_NOSIGNAL) == 1;
    }

    long write(const std::int16_t* samples, std::size_t frames) override
    {
        return snd_pcm_writei(device_.get(), samples, frames);
    }

    long delay() override
    {
        snd_pcm_sframes_t frames = 0;
        return snd_pcm_delay(device_.get(), &frames) == 0 ? frames : -1;
    }

    int recover(int error) override { return snd_pcm_recover(device_.get(), error, 1); }
    bool prepared() override { return snd_pcm_state(device_.get()) == SND_PCM_STATE_PREPARED; }
    int prepare() override { return snd_pcm_prepare(device_.get()); }

private:
    Pcm device_;
};

} // namespace

int main()
{
    snd_lib_error_set_handler(ignoreAlsaError);
    Pcm device = openDevice();
    if (!device)
        return 1;
    AlsaPlayerIo io(std::move(device));
    quodline::TonePlayer player(io);
    return player.run() ? 0 : 1;
}
