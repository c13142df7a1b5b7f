// PlayerProcessTone's promises about its player, shown with a scripted player (support/scriptedTonePlayer.cpp)
// that PlayerProcessTone finds beside this test, as it finds quodline-tone beside the program: each read
// holds the loop for the beep's length and no more, every beep is handed over, a player held up is
// given up and replaced at most once a second while one that keeps answering is kept, a player
// that ends never takes the program with it by SIGPIPE, none is left behind, zombie or not, and a
// player held up dies with a program killed by SIGKILL.
// The bounds are those the fault breaks and a busy machine keeps.
#include "devices/sound/PlayerProcessTone.h"
#include "devices/sound/TonePlayer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quodline {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Event {
    long long at; // milliseconds on the monotonic clock
    std::string what;
    int pid;
};

// The players of this process, from /proc: how many run, and how many are zombies.
struct Players {
    int running = 0;
    int zombies = 0;
};
Players playersNow()
{
    Players players;
    const std::string self = std::to_string(getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        if (!stat)
            continue;
        std::string line;
        std::getline(stat, line);
        // "PID (COMM) STATE PPID ..."
        const auto close = line.rfind(')');
        if (close == std::string::npos || line.find("(quodline-tone)") == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, parent;
        rest >> state >> parent;
        if (parent != self)
            continue;
        (state == "Z" ? players.zombies : players.running) += 1;
    }
    return players;
}

class PlayerProcessToneWithScriptedPlayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        logPath_ = ::testing::TempDir() + "tone-player-" + std::to_string(getpid()) + ".log";
        std::remove(logPath_.c_str());
        setenv("QUODLINE_SCRIPTED_PLAYER_LOG", logPath_.c_str(), 1);
    }
    void TearDown() override { std::remove(logPath_.c_str()); }

    static void behave(const char* mode) { setenv("QUODLINE_SCRIPTED_PLAYER", mode, 1); }

    std::vector<Event> events(const std::string& what) const
    {
        std::vector<Event> found;
        std::ifstream log(logPath_);
        Event event{};
        while (log >> event.at >> event.what >> event.pid) {
            if (event.what == what)
                found.push_back(event);
        }
        return found;
    }

    // Plays beeps of 100 ms back to back for `span`, checking after each that there is never more
    // than one player, nor more than the one zombie just killed.
    static void playFor(PlayerProcessTone& tone, milliseconds span)
    {
        const auto until = Clock::now() + span;
        while (Clock::now() < until) {
            tone.play(440, milliseconds(100));
            const Players players = playersNow();
            EXPECT_LE(players.running, 1);
            EXPECT_LE(players.zombies, 1);
        }
    }

    // Consecutive starts are at least `apart` from each other.
    static void expectStartsApart(const std::vector<Event>& starts, milliseconds apart)
    {
        for (std::size_t i = 1; i < starts.size(); ++i)
            EXPECT_GE(starts[i].at - starts[i - 1].at, apart.count()) << "start " << i;
    }

    std::string logPath_;
};

TEST_F(PlayerProcessToneWithScriptedPlayer, EveryBeepIsHandedOverAndHoldsTheLoopForItsLengthOnly)
{
    behave("answer");
    constexpr int kBeeps = 10;
    std::vector<long long> held;
    const auto began = Clock::now();
    {
        PlayerProcessTone tone;
        for (int i = 0; i < kBeeps; ++i) {
            const auto start = Clock::now();
            tone.play(440, milliseconds(100));
            held.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
        }
    }
    const auto total = std::chrono::duration_cast<milliseconds>(Clock::now() - began).count();
    for (const long long each : held)
        EXPECT_GE(each, 100);
    // The beeps' own length and the end's wait for the last one to play: an allowance on every
    // beep (50 ms, say) would add half a second.
    EXPECT_LE(total, kBeeps * 100 + 100 + 300);
    EXPECT_EQ(events("start").size(), 1U);
    EXPECT_EQ(events("beep").size(), static_cast<std::size_t>(kBeeps)) << "the first beep too";
    // The last beep was played out: the player was left to end on its own once it had played it.
    const auto ends = events("end");
    ASSERT_EQ(ends.size(), 1U);
    EXPECT_GE(ends[0].at - events("beep").back().at, 100);
    EXPECT_EQ(playersNow().running + playersNow().zombies, 0);
}

TEST_F(PlayerProcessToneWithScriptedPlayer, HeldPlayerIsReplacedAboutOnceASecondAndTheEndDoesNotWaitForIt)
{
    behave("hold");
    auto tone = std::make_unique<PlayerProcessTone>();
    playFor(*tone, milliseconds(3500));
    const auto ending = Clock::now();
    tone.reset();
    EXPECT_LE(std::chrono::duration_cast<milliseconds>(Clock::now() - ending).count(), 1000)
        << "the end waits half a second at most for a held player";
    EXPECT_EQ(playersNow().running + playersNow().zombies, 0) << "a player outlived its PlayerProcessTone";
    const auto starts = events("start");
    ASSERT_GE(starts.size(), 2U) << "the held player was never given up";
    EXPECT_LE(starts[1].at - starts[0].at, 2000) << "given up after about a second";
    EXPECT_LE(starts.size(), 5U);
    expectStartsApart(starts, milliseconds(900));
}

TEST_F(PlayerProcessToneWithScriptedPlayer, BusyPlayerThatKeepsAnsweringIsKept)
{
    behave("slow");
    {
        PlayerProcessTone tone;
        playFor(tone, milliseconds(3000));
    }
    EXPECT_EQ(events("start").size(), 1U);
    EXPECT_GE(events("beep").size(), 5U);
}

TEST_F(PlayerProcessToneWithScriptedPlayer, PlayerThatEndsOrStopsReadingIsReplacedAtMostOnceASecondWithoutSigpipe)
{
    // As in the program: a write to a socket whose reader has gone would end it by SIGPIPE.
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    for (const char* mode : {"exit", "deaf"}) {
        SCOPED_TRACE(mode);
        std::remove(logPath_.c_str());
        behave(mode);
        {
            PlayerProcessTone tone;
            playFor(tone, milliseconds(2500));
        }
        const auto starts = events("start");
        EXPECT_GE(starts.size(), 2U) << "the player was not replaced";
        EXPECT_LE(starts.size(), 4U);
        expectStartsApart(starts, milliseconds(900));
        EXPECT_EQ(playersNow().running + playersNow().zombies, 0);
    }
    std::signal(SIGPIPE, previous);
}

// The program killed by SIGKILL runs no destructor: the player, held up in its sound server with a
// beep in hand, must die with it all the same, or it stays behind holding the sound device.
TEST_F(PlayerProcessToneWithScriptedPlayer, HeldPlayerDiesWithAProgramKilledBySigkill)
{
    behave("hold");
    const pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        PlayerProcessTone tone;
        tone.play(440, milliseconds(100));
        for (;;)
            pause();
    }
    // Once the player has logged the beep, it is held, whatever the machine's load.
    pid_t player = -1;
    for (const auto giveUp = Clock::now() + std::chrono::seconds(30); player < 0 && Clock::now() < giveUp;) {
        const auto beeps = events("beep");
        if (!beeps.empty())
            player = beeps.front().pid;
        else
            std::this_thread::sleep_for(milliseconds(10));
    }
    kill(program, SIGKILL);
    ASSERT_EQ(waitpid(program, nullptr, 0), program);
    ASSERT_GT(player, 0) << "the player never took its beep";
    // Gone, or a zombie of whoever inherited it: either way dead.
    const auto alive = [player] {
        std::ifstream stat("/proc/" + std::to_string(player) + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.find("(quodline-tone)") == std::string::npos)
            return false;
        const auto close = line.rfind(')');
        return close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
    };
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    while (alive() && Clock::now() < giveUp)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_FALSE(alive()) << "the held player outlived the program killed by SIGKILL";
    if (alive())
        kill(player, SIGKILL);
}

// The real player, on ALSA's file plugin: a program that ends closes its end of the socket with the
// last beep's answer unread, as PlayerProcessTone's end does; the player must take that as the end of the
// requests and play out what it holds, not fail (and drop what the sound server still holds).
TEST(AlsaTonePlayer, PlaysOutWhenTheProgramEndsWithAnAnswerUnread)
{
    const std::string config = ::testing::TempDir() + "tone-player-config-" + std::to_string(getpid());
    std::filesystem::create_directories(config + "/alsa");
    std::ofstream(config + "/alsa/asoundrc") << "pcm.!default { type file slave { pcm { type null } } file \"" << config
                                             << "/tone.wav\" format wav }\n";
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    const pid_t player = fork();
    ASSERT_GE(player, 0);
    if (player == 0) {
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        if (dup2(ends[1], STDIN_FILENO) < 0)
            _exit(126);
        execl(QUODLINE_TONE_PLAYER, QUODLINE_TONE_PLAYER, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    const ToneRequest beep{440, 100};
    ASSERT_EQ(send(ends[0], &beep, sizeof beep, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof beep));
    pollfd answer{ends[0], POLLIN, 0};
    EXPECT_EQ(poll(&answer, 1, 30000), 1) << "the beep was never answered";
    close(ends[0]); // its answer unread
    int status = -1;
    pid_t ended = 0;
    for (const auto giveUp = Clock::now() + std::chrono::seconds(10); ended == 0 && Clock::now() < giveUp;) {
        ended = waitpid(player, &status, WNOHANG);
        if (ended == 0)
            std::this_thread::sleep_for(milliseconds(10));
    }
    if (ended == 0) {
        kill(player, SIGKILL);
        waitpid(player, nullptr, 0);
    }
    ASSERT_EQ(ended, player) << "the player did not end once the program had";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the player ended with status " << status;
    std::filesystem::remove_all(config);
}

TEST_F(PlayerProcessToneWithScriptedPlayer, ThePlayerStartsWithTheToneNotAtItsFirstBeep)
{
    // The player's stream starts once, with the program: a sound server makes a new stream wait
    // a second or two before it plays, which a player started at the first read would cost that
    // read's beep.
    behave("answer");
    const PlayerProcessTone tone;
    for (const auto giveUp = Clock::now() + std::chrono::seconds(10); events("start").empty() && Clock::now() < giveUp;)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(events("start").size(), 1U) << "no player was started before the first beep";
    EXPECT_TRUE(events("beep").empty());
}

// The real player on ALSA's file plugin, with nothing to play for a second: it keeps its stream
// running on silence in the meantime, written as time passes (its wait for requests has a
// deadline), so that the file holds about as much sound as time went by.
TEST(AlsaTonePlayer, KeepsItsStreamRunningOnSilenceWhileNoBeepComes)
{
    const std::string config = ::testing::TempDir() + "tone-player-silence-" + std::to_string(getpid());
    std::filesystem::create_directories(config + "/alsa");
    std::ofstream(config + "/alsa/asoundrc") << "pcm.!default { type file slave { pcm { type null } } file \"" << config
                                             << "/tone.wav\" format raw }\n";
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    const auto started = Clock::now();
    const pid_t player = fork();
    ASSERT_GE(player, 0);
    if (player == 0) {
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        if (dup2(ends[1], STDIN_FILENO) < 0)
            _exit(126);
        execl(QUODLINE_TONE_PLAYER, QUODLINE_TONE_PLAYER, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    std::this_thread::sleep_for(milliseconds(1000));
    const auto idle = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    // The stream as far as it got while idle, before the end plays anything out.
    std::error_code unknown;
    const auto written = std::filesystem::file_size(config + "/tone.wav", unknown);
    close(ends[0]);
    int status = -1;
    pid_t ended = 0;
    for (const auto giveUp = Clock::now() + std::chrono::seconds(10); ended == 0 && Clock::now() < giveUp;) {
        ended = waitpid(player, &status, WNOHANG);
        if (ended == 0)
            std::this_thread::sleep_for(milliseconds(10));
    }
    if (ended == 0) {
        kill(player, SIGKILL);
        waitpid(player, nullptr, 0);
    }
    std::filesystem::remove_all(config);
    ASSERT_FALSE(unknown) << "the player wrote nothing";
    // 16-bit mono samples at the player's rate; the player's start is allowed half the time.
    const long long heardMilliseconds = static_cast<long long>(written) / 2 * 1000 / tonePlayer::kSampleRate;
    EXPECT_GE(heardMilliseconds, idle.count() / 2) << "after " << idle.count() << " ms the stream held " << heardMilliseconds
                                                   << " ms: it stopped between beeps";
}

// The beeps each player logged, by its pid, in the order the players started.
std::vector<std::size_t> beepsByPlayer(const std::vector<Event>& starts, const std::vector<Event>& beeps)
{
    std::vector<std::size_t> counts;
    for (const Event& start : starts)
        counts.push_back(static_cast<std::size_t>(
            std::count_if(beeps.begin(), beeps.end(), [&](const Event& beep) { return beep.pid == start.pid; })));
    return counts;
}

TEST_F(PlayerProcessToneWithScriptedPlayer, AtMostTwoBeepsWaitBehindAPlayerThatAnswersNone)
{
    // A sound server that takes no more sound: the beeps handed over beyond the two waiting are
    // dropped, so that none sounds long after its read once the server moves again.
    behave("mute");
    constexpr std::size_t kWaiting = 2;
    {
        PlayerProcessTone tone;
        for (int i = 0; i < 5; ++i)
            tone.play(440, milliseconds(100));
        // What was handed over has reached the player, however busy the machine.
        for (const auto giveUp = Clock::now() + std::chrono::seconds(30);
             events("beep").size() < kWaiting && Clock::now() < giveUp;)
            std::this_thread::sleep_for(milliseconds(10));
    }
    const std::vector<std::size_t> counts = beepsByPlayer(events("start"), events("beep"));
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.front(), kWaiting) << "beeps handed to the first player";
    for (const std::size_t count : counts)
        EXPECT_LE(count, kWaiting);
}

TEST_F(PlayerProcessToneWithScriptedPlayer, TwoAnswersThatArriveTogetherCountAsTwo)
{
    // A player whose answers come two at once is answering every beep: it is kept, and every beep
    // it is handed is answered.
    behave("pairs");
    {
        PlayerProcessTone tone;
        for (int i = 0; i < 14; ++i)
            tone.play(440, milliseconds(150));
    }
    EXPECT_EQ(events("start").size(), 1U) << "a player answering every beep was given up";
    EXPECT_GE(events("beep").size(), 8U);
}

TEST_F(PlayerProcessToneWithScriptedPlayer, AnEndedPlayerIsNoticedByItsExitWhileASoundServerHoldsItsSocket)
{
    // The player ends at its fifth beep, leaving behind a sound server it started, which holds the
    // player's socket open: its end is seen at the next beep, and a new player takes that beep or,
    // where the old one took a moment to end, the one after. Waiting for an answer from the socket
    // instead would lose a second of beeps.
    behave("server");
    constexpr std::size_t kBeeps = 9;
    {
        PlayerProcessTone tone;
        for (std::size_t i = 0; i < kBeeps; ++i)
            tone.play(440, milliseconds(300));
        for (const auto giveUp = Clock::now() + std::chrono::seconds(30);
             events("start").size() >= 2 && beepsByPlayer(events("start"), events("beep")).back() == 0 && Clock::now() < giveUp;)
            std::this_thread::sleep_for(milliseconds(10));
    }
    const std::vector<std::size_t> counts = beepsByPlayer(events("start"), events("beep"));
    ASSERT_GE(counts.size(), 2U) << "the ended player was never replaced";
    EXPECT_EQ(counts[0], 5U);
    EXPECT_GE(counts[1], kBeeps - 5 - 1) << "beeps lost after the player ended";
}

TEST_F(PlayerProcessToneWithScriptedPlayer, ThePlayersMessagesNeverReachTheProgramsStandardError)
{
    // ALSA's library writes to standard error about the devices it tries: that is not the user's
    // terminal, which holds the program's own lines only.
    behave("answer");
    const std::string captured = ::testing::TempDir() + "tone-player-stderr-" + std::to_string(getpid());
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    {
        const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ASSERT_GE(dup2(file, STDERR_FILENO), 0);
        close(file);
        {
            PlayerProcessTone tone;
            tone.play(440, milliseconds(100));
            for (const auto giveUp = Clock::now() + std::chrono::seconds(30); events("beep").empty() && Clock::now() < giveUp;)
                std::this_thread::sleep_for(milliseconds(10));
        }
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    ASSERT_EQ(events("beep").size(), 1U) << "the player never took its beep";
    std::ifstream file(captured);
    const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::remove(captured.c_str());
    EXPECT_EQ(written, "") << "the player's standard error reached the program's";
}

} // namespace
} // namespace quodline
