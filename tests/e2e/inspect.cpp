// Looks at what the built program produced, from outside it.
//
//   inspect tone FILE.wav      prints each beep in a capture as
//                              "HZ Hz MS ms PEAK peak GAPS gaps START at RISE rise FALL fall RATE rate",
//                              one line a beep, START its start in ms into the capture, RISE and FALL
//                              its fades in ms, RATE the capture's sample rate
//   inspect preview FILE.png   checks a screenshot of the window: 512x384, flat grey 200 with the
//                              scan region outlined in black; prints what is wrong, exit 1 if so
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::uint32_t le32(const unsigned char* p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

struct Wav {
    unsigned rate = 0;
    std::vector<std::int16_t> samples;
};

// A mono 16-bit WAV file. The data chunk runs to the end of the file when its size was never
// filled in.
bool readWav(const std::string& path, Wav& wav)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return false;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const unsigned char* chunk = bytes.data() + at;
        std::size_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (le16(chunk + 8) != 1 || le16(chunk + 10) != 1 || le16(chunk + 22) != 16)
                return false;
            wav.rate = le32(chunk + 12);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            size = std::min(size == 0 ? bytes.size() : size, bytes.size() - at - 8);
            for (std::size_t i = 0; i + 1 < size; i += 2)
                wav.samples.push_back(static_cast<std::int16_t>(le16(chunk + 8 + i)));
            return wav.rate != 0;
        }
        at += 8 + size + (size & 1);
    }
    return false;
}

// The level of a sine of `hz` at sample i, from the sample and its slope, so that it follows a fade
// sample by sample, even where two beeps meet.
double levelAt(const Wav& wav, double hz, std::size_t i)
{
    if (i == 0 || i + 1 >= wav.samples.size())
        return std::abs(static_cast<double>(wav.samples[i]));
    const double step = 2 * std::sin(2 * M_PI * hz / wav.rate);
    const double slope = (static_cast<double>(wav.samples[i + 1]) - wav.samples[i - 1]) / step;
    return std::hypot(static_cast<double>(wav.samples[i]), slope);
}

// How long a beep's level takes to go from a tenth of `peak` to nine tenths, walking inwards
// (direction +1 from its start, -1 from its end) from `edge`, a sample at or near half its level.
double fadeMilliseconds(const Wav& wav, double hz, std::size_t edge, int peak, int direction)
{
    const auto at = [&](std::size_t i, long long steps) {
        const long long moved = static_cast<long long>(i) + direction * steps;
        return static_cast<std::size_t>(std::clamp<long long>(moved, 0, static_cast<long long>(wav.samples.size()) - 1));
    };
    std::size_t quiet = edge;
    for (long long back = 1; back <= static_cast<long long>(wav.rate) / 50 && levelAt(wav, hz, quiet) >= 0.1 * peak; ++back)
        quiet = at(edge, -back);
    std::size_t full = quiet;
    for (long long on = 1; on <= static_cast<long long>(wav.rate) / 50 && levelAt(wav, hz, full) < 0.9 * peak; ++on)
        full = at(quiet, on);
    const double apart = full > quiet ? static_cast<double>(full - quiet) : static_cast<double>(quiet - full);
    return apart * 1000 / wav.rate;
}

// Each beep is a run of loud millisecond blocks: its length runs from the first to the last block
// at half the loudest peak or more (so a beep's 3 ms fades count half), and its pitch is counted in
// zero crossings over its loud blocks. Beeps played back to back, as the file plugin captures them,
// are told apart by their fades. Also printed: the beep's own peak, which a sound server that
// changed its level would show, the holes a server left inside it, and how long its level takes
// to rise from a tenth to nine tenths of its peak at its start and to fall back at its end: a beep
// that starts or stops at full level clicks, and measures next to nothing there.
int tone(const std::string& path)
{
    Wav wav;
    if (!readWav(path, wav)) {
        std::cerr << path << ": not a mono 16-bit PCM WAV file\n";
        return 1;
    }
    const std::size_t block = wav.rate / 1000;
    std::vector<int> peaks;
    for (std::size_t start = 0; start + block <= wav.samples.size(); start += block) {
        int peak = 0;
        for (std::size_t i = start; i < start + block; ++i)
            peak = std::max(peak, std::abs(static_cast<int>(wav.samples[i])));
        peaks.push_back(peak);
    }
    int loudest = 0;
    for (const int peak : peaks)
        loudest = std::max(loudest, peak);
    if (loudest == 0)
        return 0; // silence, or nothing captured: no beep

    const auto loud = [&](std::size_t i) { return peaks[i] * 2 >= loudest; };
    // The runs of loud blocks, as [first, last] block indices.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < peaks.size();) {
        if (!loud(i)) {
            ++i;
            continue;
        }
        const std::size_t first = i;
        while (i < peaks.size() && loud(i))
            ++i;
        runs.emplace_back(first, i - 1);
    }
    // A sound server that misses a cycle leaves a short hole inside a beep: runs that together
    // still span no more than one beep are one beep with a gap. Beeps played back to back span
    // twice that.
    constexpr std::size_t kLongestBeepBlocks = 106;
    constexpr std::size_t kLongestGapBlocks = 15;
    for (std::size_t r = 0; r < runs.size();) {
        const std::size_t first = runs[r].first;
        std::size_t last = runs[r].second;
        std::size_t next = r + 1;
        int gaps = 0;
        while (next < runs.size() && runs[next].first - last - 1 <= kLongestGapBlocks
               && runs[next].second - first + 1 <= kLongestBeepBlocks) {
            last = runs[next].second;
            ++gaps;
            ++next;
        }
        int crossings = 0;
        int peak = 0;
        std::size_t loudSamples = 0;
        for (std::size_t k = r; k < next; ++k) {
            const std::size_t from = runs[k].first * block;
            const std::size_t to = (runs[k].second + 1) * block;
            loudSamples += to - from;
            for (std::size_t i = from + 1; i < to; ++i) {
                if ((wav.samples[i - 1] < 0) != (wav.samples[i] < 0))
                    ++crossings;
                peak = std::max(peak, std::abs(static_cast<int>(wav.samples[i])));
            }
        }
        const double span = static_cast<double>((last + 1 - first) * block) / wav.rate;
        const double loudSeconds = static_cast<double>(loudSamples) / wav.rate;
        const double start = static_cast<double>(first * block) / wav.rate;
        const double hz = crossings / 2.0 / loudSeconds;
        const double rise = fadeMilliseconds(wav, hz, first * block, peak, +1);
        const double fall = fadeMilliseconds(wav, hz, (last + 1) * block - 1, peak, -1);
        std::printf("%.0f Hz %.0f ms %d peak %d gaps %.0f at %.1f rise %.1f fall %u rate\n", hz, span * 1000, peak, gaps,
                    start * 1000, rise, fall, wav.rate);
        r = next;
    }
    return 0;
}

int preview(const std::string& path)
{
    const cv::Mat shot = cv::imread(path, cv::IMREAD_UNCHANGED);
    if (shot.empty()) {
        std::cerr << path << ": cannot be read\n";
        return 1;
    }
    if (shot.cols != 512 || shot.rows != 384) {
        std::cerr << "window is " << shot.cols << "x" << shot.rows << ", not 512x384\n";
        return 1;
    }
    int wrong = 0;
    for (int y = 0; y < shot.rows; ++y) {
        for (int x = 0; x < shot.cols; ++x) {
            const bool outline = ((y == 64 || y == 320) && x >= 85 && x <= 425) || ((x == 85 || x == 425) && y >= 64 && y <= 320);
            const int expected = outline ? 0 : 200;
            for (int c = 0; c < std::min(shot.channels(), 3); ++c) {
                const int value = shot.depth() == CV_8U ? shot.ptr<std::uint8_t>(y)[x * shot.channels() + c]
                                                        : shot.ptr<std::uint16_t>(y)[x * shot.channels() + c] >> 8;
                if (value != expected && wrong++ < 10)
                    std::cerr << "pixel " << x << "," << y << " channel " << c << " is " << value << ", not " << expected << "\n";
            }
        }
    }
    return wrong == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "tone")
        return tone(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "preview")
        return preview(argv[2]);
    std::cerr << "usage: inspect tone FILE.wav | inspect preview FILE.png\n";
    return 2;
}
