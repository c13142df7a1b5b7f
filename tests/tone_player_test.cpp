// The beep player's timing rules (devices/sound/TonePlayer.h), driven without a sound server: a scripted
// device and socket on a clock of the test's own, which moves only when the player waits. Each case
// is one rule: silence paced at real time with its lead ahead of the clock, silence at the
// stream's start, the give-up of a beep the device does not take, answers given when a beep is
// all with the device, underruns counted within a second, a device whose recovery fails, and the
// end, which writes what was handed over and waits, within a cap, for the device to play it.
// The real servers' side of the same rules is tests/e2e/pipewire.sh's and tone_test.cpp's.
#include "devices/sound/TonePlayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quodline {
namespace {

using namespace tonePlayer;
using std::chrono::microseconds;

const Clock::time_point kStart = Clock::time_point{} + std::chrono::hours(1);

double msSinceStart(Clock::time_point at)
{
    return std::chrono::duration<double, std::milli>(at - kStart).count();
}

// What a case asks of the device and the socket.
struct Script {
    // The device's buffer: it takes no more than this ahead of what it has played.
    std::size_t capacity = std::numeric_limits<std::size_t>::max() / 2;
    // Whether it plays what it holds (in real time) or, stalled, never does.
    bool plays = true;
    // The delay it reports instead of what it holds.
    std::optional<long> reportedDelay;
    struct Fault {
        double atMs;
        int error;
        int recoverResult;
    };
    // Write errors, each returned by the first write at or after its time.
    std::vector<Fault> faults;
    // Beeps of 100 ms handed over at these times; PlayerProcessTone closes its end at closeMs.
    std::vector<double> beepsAtMs;
    double closeMs = 2000;
};

// What the player did.
struct Record {
    struct Write {
        Clock::time_point at;
        std::size_t frames;
        std::size_t writtenBefore;
        bool tone; // holds beep samples, not silence
    };
    struct Wait {
        Clock::time_point at;
        bool onRequests;
        bool onDevice;
        Clock::time_point until;
        std::size_t written;
    };
    std::vector<Write> writes;
    std::vector<Wait> waits;
    std::vector<Clock::time_point> answers;
    // When delay() was asked, and when what the device held then is all played.
    std::vector<Clock::time_point> delayAskedAt;
    std::vector<Clock::time_point> playedBy;
    std::size_t leadingSilence = 0; // frames before the first beep sample
    bool toneSeen = false;
    std::size_t toneFrames = 0;
    std::optional<bool> result; // run()'s, unless it hung
    std::string hung;
    Clock::time_point endedAt;
};

class ScriptedIo final : public TonePlayerIo {
public:
    ScriptedIo(const Script& script, Record& record) : script_(script), record_(record) {}

    Clock::time_point now() override
    {
        if (++calls_ > 50'000'000)
            throw std::runtime_error("the player spins without waiting");
        return now_;
    }

    bool wait(bool onRequests, bool onDevice, Clock::time_point until) override
    {
        record_.waits.push_back({now_, onRequests, onDevice, until, queued_});
        // As poll's timeout, in whole milliseconds of at least one.
        Clock::time_point wake = until == Clock::time_point::max() ? until : std::max(until, now_ + milliseconds(1));
        if (onRequests) {
            if (nextBeep_ < script_.beepsAtMs.size())
                wake = std::min(wake, at(script_.beepsAtMs[nextBeep_]));
            if (!closed())
                wake = std::min(wake, at(script_.closeMs));
        }
        if (onDevice) {
            wake = std::min(wake, roomAt());
            if (nextFault_ < script_.faults.size())
                wake = std::min(wake, at(script_.faults[nextFault_].atMs));
        }
        if (wake == Clock::time_point::max())
            throw std::runtime_error("the player waits with no deadline on nothing that can come");
        now_ = std::max(now_, wake);
        if (now_ > at(script_.closeMs + 10000))
            throw std::runtime_error("the player never ends");
        return true;
    }

    Received receive(ToneRequest& request) override
    {
        if (nextBeep_ < script_.beepsAtMs.size() && at(script_.beepsAtMs[nextBeep_]) <= now_) {
            ++nextBeep_;
            request = {440, 100};
            return Received::request;
        }
        return closed() ? Received::closed : Received::nothingYet;
    }

    bool answer() override
    {
        record_.answers.push_back(now_);
        return !closed();
    }

    long write(const std::int16_t* samples, std::size_t frames) override
    {
        if (nextFault_ < script_.faults.size() && at(script_.faults[nextFault_].atMs) <= now_) {
            lastFault_ = script_.faults[nextFault_++];
            return lastFault_.error;
        }
        const std::size_t room = script_.capacity - held();
        const std::size_t taken = std::min(frames, room);
        if (taken == 0)
            return -EAGAIN;
        if (held() == 0) { // playing starts, or starts again after running dry
            playedBase_ = queued_;
            playingSince_ = now_;
        }
        const bool tone = std::any_of(samples, samples + taken, [](std::int16_t s) { return s != 0; });
        record_.writes.push_back({now_, taken, queued_, tone});
        if (tone) {
            record_.toneSeen = true;
            record_.toneFrames += taken;
        } else if (!record_.toneSeen) {
            record_.leadingSilence += taken;
        }
        queued_ += taken;
        prepared_ = false;
        return static_cast<long>(taken);
    }

    long delay() override
    {
        const long frames = script_.reportedDelay.value_or(static_cast<long>(held()));
        record_.delayAskedAt.push_back(now_);
        record_.playedBy.push_back(now_ + microseconds(frames * 1000000LL / kSampleRate));
        return frames;
    }

    int recover(int) override
    {
        if (lastFault_.recoverResult >= 0) { // as snd_pcm_recover does: the buffer dropped, prepared anew
            playedBase_ = queued_ = played();
            prepared_ = true;
        }
        return lastFault_.recoverResult;
    }

    bool prepared() override { return prepared_; }
    int prepare() override
    {
        prepared_ = true;
        return 0;
    }

private:
    static Clock::time_point at(double ms) { return kStart + microseconds(static_cast<long long>(ms * 1000)); }
    bool closed() const { return now_ >= at(script_.closeMs); }
    std::size_t played() const
    {
        if (!script_.plays)
            return playedBase_;
        return std::min(queued_, playedBase_ + framesIn(now_ - playingSince_));
    }
    std::size_t held() const { return queued_ - played(); }
    // When the device has room for a period (10 ms) again, as ALSA's poll reports it.
    Clock::time_point roomAt() const
    {
        const std::size_t period = framesIn(kSilenceBlock);
        const std::size_t room = script_.capacity - held();
        if (room >= period)
            return now_;
        if (!script_.plays)
            return Clock::time_point::max();
        const std::size_t needed = period - room;
        return now_ + microseconds((static_cast<long long>(needed) * 1000000LL + kSampleRate - 1) / kSampleRate);
    }

    const Script& script_;
    Record& record_;
    Clock::time_point now_ = kStart;
    long long calls_ = 0;
    std::size_t nextBeep_ = 0;
    std::size_t nextFault_ = 0;
    Script::Fault lastFault_{0, 0, 0};
    bool prepared_ = true;
    std::size_t queued_ = 0;
    std::size_t playedBase_ = 0;
    Clock::time_point playingSince_ = kStart;
};

Record play(const Script& script)
{
    Record record;
    ScriptedIo io(script, record);
    TonePlayer player(io);
    try {
        record.result = player.run();
    } catch (const std::runtime_error& error) {
        record.hung = error.what();
    }
    record.endedAt = io.now();
    return record;
}

// A device that takes every write at once (ALSA's file and null plugins), one that holds BUFFER ms
// and plays in real time (a server's stream), and one that takes its buffer and then stalls.
Script takesEverything()
{
    return {};
}
Script playsInRealTime(int bufferMs)
{
    Script script;
    script.capacity = framesIn(milliseconds(bufferMs));
    return script;
}
Script stalled()
{
    Script script = playsInRealTime(30);
    script.plays = false;
    return script;
}

std::size_t framesInMs(double ms)
{
    return static_cast<std::size_t>(ms * kSampleRate / 1000);
}

struct Rule {
    std::string name;
    Script script;
    std::function<void(const Record&)> check;
};
void PrintTo(const Rule& rule, std::ostream* out)
{
    *out << rule.name;
}

void ranToTheEnd(const Record& record)
{
    EXPECT_EQ(record.hung, "");
    EXPECT_EQ(record.result, std::optional<bool>(true));
}

// Silence on a device that takes every write: 10 s without a beep.
Script silenceOnly()
{
    Script script = takesEverything();
    script.closeMs = 10000;
    return script;
}

Script beepAt(Script script, double ms, double closeMs = 2000)
{
    script.beepsAtMs = {ms};
    script.closeMs = closeMs;
    return script;
}

Script underrunsAt(std::vector<double> times, int recoverResult = 0)
{
    Script script = playsInRealTime(30);
    for (double ms : times)
        script.faults.push_back({ms, -EPIPE, recoverResult});
    return script;
}

const std::vector<Rule> kRules = {
    {"SilenceKeepsRealTime", silenceOnly(),
     [](const Record& record) {
         ranToTheEnd(record);
         // Never behind the clock, at any moment it waits: a device fed slower runs dry.
         for (const auto& wait : record.waits)
             ASSERT_GE(wait.written, framesInMs(msSinceStart(wait.at))) << "at " << msSinceStart(wait.at) << " ms";
         EXPECT_GE(record.waits.back().written, framesInMs(10000));
     }},
    {"SilenceLeadsAClockOnePercentFastBy50ms", silenceOnly(),
     [](const Record& record) {
         ranToTheEnd(record);
         for (const auto& wait : record.waits)
             if (wait.at > kStart) {
                 ASSERT_GE(wait.written, framesInMs(msSinceStart(wait.at) * 1.01 + 50)) << "at " << msSinceStart(wait.at) << " ms";
             }
     }},
    {"SilenceLeadsByAtMost60msWithOnePercentRoom", silenceOnly(),
     [](const Record& record) {
         ranToTheEnd(record);
         // Each block is written only while what was written before it is no more than 60 ms
         // (and 1%) ahead of the clock.
         for (const auto& write : record.writes)
             ASSERT_LE(write.writtenBefore, framesInMs(msSinceStart(write.at) * 1.01 + 60) + 1)
                 << "at " << msSinceStart(write.at) << " ms";
     }},
    {"WaitsOnTheSocketWithADeadline", silenceOnly(),
     [](const Record& record) {
         ranToTheEnd(record);
         // Without the device to wake it, a wait on requests alone must end in time for the next
         // block of silence.
         for (const auto& wait : record.waits)
             if (!wait.onDevice) {
                 ASSERT_LE(wait.until, wait.at + kSilenceBlock) << "at " << msSinceStart(wait.at) << " ms";
             }
     }},
    {"StreamStartsWithSilence", beepAt(playsInRealTime(30), 0),
     [](const Record& record) {
         ranToTheEnd(record);
         EXPECT_TRUE(record.toneSeen);
         EXPECT_GE(record.leadingSilence, framesIn(kStartSilence));
     }},
    {"BeepTheDeviceDoesNotTakeIsGivenUp250msAfterHandOver", beepAt(stalled(), 500),
     [](const Record& record) {
         ranToTheEnd(record);
         ASSERT_EQ(record.answers.size(), 1U);
         EXPECT_GE(msSinceStart(record.answers[0]), 750);
         EXPECT_LE(msSinceStart(record.answers[0]), 751);
     }},
    {"BeepIsAnsweredOnceAllWithTheDevice", beepAt(playsInRealTime(30), 500),
     [](const Record& record) {
         ranToTheEnd(record);
         ASSERT_EQ(record.answers.size(), 1U);
         EXPECT_GE(record.toneFrames + 2, framesIn(milliseconds(100)));
         const auto lastTone = std::find_if(record.writes.rbegin(), record.writes.rend(),
                                            [](const Record::Write& write) { return write.tone; });
         ASSERT_NE(lastTone, record.writes.rend());
         // A 30 ms buffer takes the beep's last samples some 60 ms after it was handed over.
         EXPECT_GE(msSinceStart(lastTone->at), 560);
         EXPECT_GE(record.answers[0], lastTone->at);
         EXPECT_LE(msSinceStart(record.answers[0]), 750);
     }},
    {"ThreeUnderrunsWithinASecondAreRecovered", underrunsAt({500, 600, 700}),
     [](const Record& record) { ranToTheEnd(record); }},
    {"FourUnderrunsWithinASecondFailTheDevice", underrunsAt({500, 600, 700, 800}),
     [](const Record& record) {
         EXPECT_EQ(record.hung, "");
         EXPECT_EQ(record.result, std::optional<bool>(false));
         EXPECT_EQ(msSinceStart(record.endedAt), 800);
     }},
    {"UnderrunsASecondApartAreCountedApart", underrunsAt({500, 600, 700, 1500}),
     [](const Record& record) { ranToTheEnd(record); }},
    {"UnderrunsSpreadOverTheRunAreRecovered", underrunsAt({200, 600, 1000, 1400, 1800}),
     [](const Record& record) { ranToTheEnd(record); }},
    {"WriteErrorWhoseRecoveryFailsEndsThePlayer", [] {
         Script script = playsInRealTime(30);
         script.faults = {{500, -EIO, -EIO}};
         return script;
     }(),
     [](const Record& record) {
         EXPECT_EQ(record.hung, "");
         EXPECT_EQ(record.result, std::optional<bool>(false));
         EXPECT_EQ(msSinceStart(record.endedAt), 500);
         EXPECT_LT(msSinceStart(record.writes.back().at), 500);
     }},
    {"EndWritesTheBeepsNotYetWritten", beepAt(playsInRealTime(30), 500, 501),
     [](const Record& record) {
         ranToTheEnd(record);
         // Handed over just before the close, the beep is all written, and heard, before the end.
         EXPECT_GE(record.toneFrames + 2, framesIn(milliseconds(100)));
         ASSERT_EQ(record.playedBy.size(), 1U);
         EXPECT_GE(record.endedAt, record.playedBy[0]);
     }},
    {"EndWaitsForWhatTheDeviceHolds", beepAt(playsInRealTime(200), 500, 501),
     [](const Record& record) {
         ranToTheEnd(record);
         ASSERT_EQ(record.playedBy.size(), 1U);
         // The beep and the silence before it: well over the 30 ms guessed without the device.
         EXPECT_GE(record.playedBy[0] - record.delayAskedAt[0], milliseconds(100));
         EXPECT_GE(record.endedAt, record.playedBy[0]);
         EXPECT_LE(record.endedAt, record.playedBy[0] + milliseconds(1));
     }},
    {"PlayOutWaitIsCappedAt400ms", [] {
         Script script = beepAt(playsInRealTime(200), 500, 501);
         script.reportedDelay = 2 * static_cast<long>(kSampleRate);
         return script;
     }(),
     [](const Record& record) {
         ranToTheEnd(record);
         ASSERT_EQ(record.delayAskedAt.size(), 1U);
         const auto waited = record.endedAt - record.delayAskedAt[0];
         EXPECT_GE(waited, milliseconds(400));
         EXPECT_LE(waited, milliseconds(401));
     }},
};

class TonePlayerRule : public ::testing::TestWithParam<Rule> {};

TEST_P(TonePlayerRule, Holds)
{
    const Rule& rule = GetParam();
    rule.check(play(rule.script));
}

INSTANTIATE_TEST_SUITE_P(TonePlayer, TonePlayerRule, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<Rule>& rule) { return rule.param.name; });

} // namespace
} // namespace quodline
