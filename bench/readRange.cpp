// How far away each symbology reads at each capture mode, through an autofocus lens and through
// fixed-focus lenses. Each code is rendered at its real-world size on a label, seen through a webcam
// model at distances from 5 cm to 1 m, and read by the program's own per-frame path (grey
// conversion, region copy, decodeImage) on the plain region and on the sharpened one, and by ZBar.
// For each mode it prints the distance band where at least 80% of the trials read, and the read rate
// of the sample photos scaled to the mode's frame size.
//
//   readRange [--trials N] [--photos-only] [SAMPLES_FOLDER]
//
// It runs on every core it is allowed (taskset picks them), one code and mode at a time on each.
//
// The webcam model, every part of it:
//   - field of view: 70 degrees across the frame's width, at every mode (the sensor is scaled to the
//     mode, not cropped), so a millimetre at distance d spans width / (2 d tan 35 deg) pixels;
//   - the lens: 2.57 mm at f/2.0, the 70 degrees across a 1/4-inch sensor (3.6 mm wide). Autofocus
//     focuses it on the code; a fixed-focus lens stays focused at 50 cm (or 30 cm), and a code at
//     another distance d is seen through a thin lens's blur disc of f^2 / (N (s - f)) |d - s| / d
//     on the sensor (s the focused distance, N the f-number): at 1280 pixels across, focused at
//     50 cm, 9.4 pixels at 10 cm, 3.5 at 20 cm, 1.6 at 30 cm, 0.8 at 1 m;
//   - blur besides: the lens's own, a Gaussian of 0.5 pixel at 1920 pixels across (the sensor's own
//     resolution), scaled with the mode, plus a focusing error, a Gaussian of 0 to 0.5 mode pixel
//     drawn for each trial, with either lens;
//   - the sensor: each pixel integrates its area of the scene (area resampling), with Gaussian
//     noise of 3 grey levels at 1920 pixels across, less in proportion at smaller modes (binning);
//     the exposure varies by +-10% between trials;
//   - the transfer: MJPEG at quality 80 with 4:2:0 chroma (OpenCV's encoder, as webcams' own) for
//     the MJPEG modes; YUYV is uncompressed, and its grey is exact;
//   - the scene: the code in black ink (grey 30) on a white label (grey 225) with a 3 mm margin
//     beyond its quiet zone, on a mid-grey background (128); for each trial it is turned by up to
//     +-5 degrees, its distance varies by +-3%, and it sits up to a tenth of the scan region off
//     centre.
//
// Each trial holds the code still for two frames, each with its own sensor noise and compression, as
// the program sees a code in turn plain and sharpened: "plain" (and ZBar) is the first frame's plain
// region, "sharpened" the second's sharpened region, and "in turn", what the program does, reads
// when either does. Where only one of them reads, the program prints a line on every second frame.
// Distances at which a module of the code spans less than a pixel are not tried: nothing reads there.
#include "bridge/OpenCVBitmapSource.h"
#include "scanner/decodeImage.h"
#include "scanner/scanLoop.h"
#include "support/codes.h"
#include "support/scriptedDevices.h"
#include "zbarReader.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

namespace fs = std::filesystem;
using namespace quodline;
using ZXing::BarcodeFormat;

namespace {

constexpr double kHalfFieldOfView = 35.0 * CV_PI / 180.0;
constexpr double kLensBlurAtFullResolution = 0.5;
constexpr double kNoiseAtFullResolution = 3.0;
constexpr int kSensorWidth = 1920;
constexpr int kJpegQuality = 80;
constexpr double kRenderPixelsPerMm = 60; // the label's own rendering, well above any mode's sampling
constexpr int kInk = 30;
constexpr int kPaper = 225;
constexpr int kBackground = 128;
constexpr double kReadShare = 0.8;
constexpr double kSensorWidthMm = 3.6; // a 1/4-inch sensor
constexpr double kFNumber = 2.0;
const double kFocalLengthMm = kSensorWidthMm / 2 / std::tan(kHalfFieldOfView);

// Where the lens is focused: on the code, or at a fixed distance.
struct Optics {
    const char* name;
    double focusMm; // 0: autofocus, on the code at every distance
};
const Optics kOptics[] = {{"autofocus", 0}, {"fixed focus at 50 cm", 500}, {"fixed focus at 30 cm", 300}};

struct Mode {
    const char* name;
    cv::Size size;
    bool mjpeg;
};
// The modes a 720p or 1080p webcam streams at 25 fps or more, and 1280x720 uncompressed (10 fps on
// such cameras) to tell what MJPEG costs the reads.
const Mode kModes[] = {{"640x480 YUYV", {640, 480}, false},
                       {"1280x720 YUYV", {1280, 720}, false},
                       {"1280x720 MJPEG", {1280, 720}, true},
                       {"1920x1080 MJPEG", {1920, 1080}, true}};

// A symbology at the size it is printed: the symbol's width without its quiet zone, and for linear
// codes the bars' height.
struct Symbol {
    const char* name;
    BarcodeFormat format;
    std::string content;
    double widthMm;
    double heightMm; // 0: as wide as high (the matrix codes)
    int quietModules;
};
const Symbol kSymbols[] = {
    {"EAN-13, 100% (31 mm, 37 mm with its quiet zones)", BarcodeFormat::EAN13, "4006381333931", 31.35, 22.85, 10},
    {"UPC-A, 100% (31 mm)", BarcodeFormat::UPCA, "036000291452", 31.35, 22.85, 10},
    {"EAN-8, 100% (22 mm)", BarcodeFormat::EAN8, "96385074", 22.11, 18.23, 7},
    {"UPC-E, 100% (17 mm)", BarcodeFormat::UPCE, "01234565", 16.83, 22.85, 9},
    {"Code 128 (40 mm)", BarcodeFormat::Code128, "QUODLINE-0042", 40, 15, 10},
    {"Code 39 (40 mm)", BarcodeFormat::Code39, "QL-0042", 40, 15, 10},
    {"ITF (60 mm)", BarcodeFormat::ITF, "00012345678905", 60, 20, 10},
    {"QR Code (25 mm)", BarcodeFormat::QRCode, "https://example.org/quodline", 25, 0, 4},
    {"Data Matrix (12 mm)", BarcodeFormat::DataMatrix, "https://example.org/q", 12, 0, 2},
    {"Aztec (20 mm)", BarcodeFormat::Aztec, "QUODLINE TICKET 0123456789 ABCDEFGHIJ", 20, 0, 2},
};

ZXing::BitMatrix symbolBits(const Symbol& symbol)
{
    return ZXing::MultiFormatWriter(symbol.format).setMargin(0).encode(symbol.content, 0, 0);
}

// The width of the symbol's narrowest module, in millimetres.
double moduleMm(const Symbol& symbol) { return symbol.widthMm / symbolBits(symbol).width(); }

// The label at kRenderPixelsPerMm: the symbol's modules, its quiet zone and a 3 mm margin.
cv::Mat renderLabel(const Symbol& symbol)
{
    const ZXing::BitMatrix bits = symbolBits(symbol);
    const bool linear = symbol.heightMm > 0;
    const int modulesAcross = bits.width();
    const double moduleMm = symbol.widthMm / modulesAcross;
    const double heightMm = linear ? symbol.heightMm : moduleMm * bits.height();
    const double marginMm = symbol.quietModules * moduleMm + 3;
    const auto px = [](double mm) { return static_cast<int>(std::lround(mm * kRenderPixelsPerMm)); };
    cv::Mat label(px(heightMm + 2 * marginMm), px(symbol.widthMm + 2 * marginMm), CV_8UC1, cv::Scalar(kPaper));
    for (int y = 0; y < (linear ? 1 : bits.height()); ++y) {
        for (int x = 0; x < bits.width(); ++x) {
            if (!bits.get(x, linear ? 0 : y))
                continue;
            const cv::Point from(px(marginMm + x * moduleMm), px(marginMm + (linear ? 0 : y * moduleMm)));
            const cv::Point to(px(marginMm + (x + 1) * moduleMm), px(marginMm + (linear ? heightMm : (y + 1) * moduleMm)));
            cv::rectangle(label, cv::Rect(from, to), cv::Scalar(kInk), cv::FILLED);
        }
    }
    return label;
}

// How many of the mode's pixels a millimetre at `distanceMm` spans.
double pixelsPerMm(const Mode& mode, double distanceMm)
{
    return mode.size.width / (2 * distanceMm * std::tan(kHalfFieldOfView));
}

// The blur disc's diameter, in the mode's pixels, of a point at `distanceMm` through a thin lens
// focused at `focusMm` (0: autofocus, no disc).
double defocusDiameter(const Mode& mode, double focusMm, double distanceMm)
{
    if (focusMm == 0)
        return 0;
    const double f = kFocalLengthMm;
    const double onSensorMm = f * f / (kFNumber * (focusMm - f)) * std::abs(distanceMm - focusMm) / distanceMm;
    return onSensorMm * mode.size.width / kSensorWidthMm;
}

// One trial's scene: the label placed in the mode's frame at its drawn distance, turn and offset,
// before the lens and the sensor, and what else the trial drew.
struct Pose {
    cv::Mat scene; // CV_8UC1, the mode's size
    double distanceMm;
    double exposure;
    double focusingError; // the Gaussian's sigma, in mode pixels
};

Pose placeLabel(const cv::Mat& label, double labelPixelsPerMm, double distanceMm, const Mode& mode, std::mt19937& random)
{
    std::uniform_real_distribution<double> unit(-1, 1);
    const cv::Size size = mode.size;
    Pose pose;
    pose.distanceMm = distanceMm * (1 + 0.03 * unit(random));
    const double scale = pixelsPerMm(mode, pose.distanceMm);
    const double shrink = scale / labelPixelsPerMm;
    cv::Mat small;
    cv::resize(label, small, {}, shrink, shrink, cv::INTER_AREA);

    const cv::Rect region = scanRegion(size);
    const cv::Point2d centre(size.width / 2.0 + 0.1 * region.width * unit(random),
                             size.height / 2.0 + 0.1 * region.height * unit(random));
    cv::Mat turn = cv::getRotationMatrix2D(cv::Point2f(static_cast<float>(small.cols) / 2, static_cast<float>(small.rows) / 2),
                                           5 * unit(random), 1.0);
    turn.at<double>(0, 2) += centre.x - small.cols / 2.0;
    turn.at<double>(1, 2) += centre.y - small.rows / 2.0;
    pose.scene = cv::Mat(size, CV_8UC1, cv::Scalar(kBackground));
    cv::warpAffine(small, pose.scene, turn, size, cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
    pose.exposure = 1 + 0.1 * unit(random);
    pose.focusingError = 0.25 * (1 + unit(random));
    return pose;
}

// The webcam's frame of the pose through `optics`, as the capture delivers it (BGR), with the
// sensor noise that `noiseSeed` draws.
cv::Mat captureFrame(const Pose& pose, const Optics& optics, const Mode& mode, std::uint64_t noiseSeed)
{
    const cv::Size size = mode.size;
    cv::Mat exposed;
    pose.scene.convertTo(exposed, CV_32F, pose.exposure);
    const double defocus = defocusDiameter(mode, optics.focusMm, pose.distanceMm);
    if (defocus > 0)
        cv::filter2D(exposed, exposed, -1, testing::defocusKernel(defocus), {-1, -1}, 0, cv::BORDER_REFLECT_101);
    const double blur = std::hypot(kLensBlurAtFullResolution * size.width / kSensorWidth, pose.focusingError);
    cv::GaussianBlur(exposed, exposed, {0, 0}, blur);
    cv::Mat noise(size, CV_32F);
    cv::RNG sensor(noiseSeed);
    sensor.fill(noise, cv::RNG::NORMAL, 0, kNoiseAtFullResolution * size.width / kSensorWidth);
    exposed += noise;
    cv::Mat grey;
    exposed.convertTo(grey, CV_8U);

    cv::Mat frame;
    cv::cvtColor(grey, frame, cv::COLOR_GRAY2BGR);
    if (mode.mjpeg) {
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, kJpegQuality});
        frame = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    }
    return frame;
}

// What the program prints for one frame, without its line feed; nothing when it reads nothing.
class Reader {
public:
    // The frame's plain region.
    std::optional<std::string> read(const cv::Mat& frame)
    {
        takeRegion(frame);
        return decoded(region_);
    }
    // The frame's sharpened region.
    std::optional<std::string> readSharpened(const cv::Mat& frame)
    {
        takeRegion(frame);
        sharpenRegion(region_, blurred_, sharpened_);
        return decoded(sharpened_);
    }
    // ZBar on the plain region of the frame last read.
    std::optional<std::string> readWithZBar() { return zbar_.read(region_); }
    // The last region's read as UTF-8 text, for content held in another character set.
    std::string lastText() const { return ZXing::ReadBarcode(OpenCVBitmapSource(region_).view(), reader_).text(); }

private:
    void takeRegion(const cv::Mat& frame)
    {
        convertToGrey(frame, grey_);
        copyRegion(grey_, scanRegion(frame.size()), region_);
    }
    std::optional<std::string> decoded(const cv::Mat& image)
    {
        std::ostringstream out;
        decodeImage(reader_, image, out, tone_);
        if (out.str().empty())
            return std::nullopt;
        return out.str().substr(0, out.str().size() - 1);
    }

    const quodline::ReaderOptions reader_ = makeReader();
    testing::SilentTone tone_;
    bench::ZBarReader zbar_;
    cv::Mat grey_;
    cv::Mat region_;
    cv::Mat blurred_;
    cv::Mat sharpened_;
};

// The ways a trial's pair of frames is read, each a column of the tables.
enum Way : std::size_t { plain, sharpened, inTurn, bothInTurn, byZBar, wayCount };

// ZBar has no Data Matrix or Aztec.
bool zbarReads(const Symbol& symbol)
{
    return symbol.format != BarcodeFormat::DataMatrix && symbol.format != BarcodeFormat::Aztec;
}

// "10-25 cm", or "10-15, 25 cm" with gaps; "none".
std::string band(const std::vector<int>& distancesCm)
{
    if (distancesCm.empty())
        return "none";
    std::string text;
    for (std::size_t i = 0; i < distancesCm.size();) {
        std::size_t j = i;
        while (j + 1 < distancesCm.size() && distancesCm[j + 1] == distancesCm[j] + 5)
            ++j;
        if (!text.empty())
            text += ", ";
        text += std::to_string(distancesCm[i]);
        if (j > i)
            text += "–" + std::to_string(distancesCm[j]);
        i = j + 1;
    }
    return text + " cm";
}

std::string fileBytes(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The photo as the mode's camera would frame the scene: centred in the scan region, as wide a share
// of the frame as in a 640x480 frame (the read-rate benchmark's composition), since every mode has
// the same field of view across; a larger mode sees it with more pixels. A photo that would then
// overflow the wide modes' lower region is scaled to fit it.
cv::Mat composeFrame(const cv::Mat& photo, const Mode& mode)
{
    const cv::Rect vgaRegion = scanRegion({640, 480});
    const cv::Rect region = scanRegion(mode.size);
    const double vgaScale = std::min({1.0, static_cast<double>(vgaRegion.width) / photo.cols,
                                      static_cast<double>(vgaRegion.height) / photo.rows});
    const double scale = std::min({vgaScale * mode.size.width / 640.0, static_cast<double>(region.width) / photo.cols,
                                   static_cast<double>(region.height) / photo.rows});
    cv::Mat fitted;
    cv::resize(photo, fitted, {}, scale, scale, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    cv::Mat frame(mode.size, CV_8UC3, cv::Scalar::all(kBackground));
    const cv::Point at(region.x + (region.width - fitted.cols) / 2, region.y + (region.height - fitted.rows) / 2);
    fitted.copyTo(frame(cv::Rect(at, fitted.size())));
    if (mode.mjpeg) {
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, kJpegQuality});
        frame = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    }
    return frame;
}

// The mode columns of a table's header, after its first column's title: their names, then the
// separator row, each mode's cell `alignment` ("---|", or "--:|" for numbers).
void printModeColumns(const char* alignment)
{
    for (const Mode& mode : kModes)
        std::printf(" %s |", mode.name);
    std::printf("\n|---|");
    for (std::size_t i = 0; i < std::size(kModes); ++i)
        std::printf("%s", alignment);
    std::printf("\n");
}

void samplePhotos(const fs::path& samples)
{
    std::printf("\nThe sample photos at each mode (right / wrong / missed)\n\n| folder |");
    printModeColumns("--:|");
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(samples))
        if (entry.is_directory())
            folders.push_back(entry.path());
    std::sort(folders.begin(), folders.end());
    Reader reader;
    std::vector<std::array<int, 3>> totals(std::size(kModes));
    for (const fs::path& folder : folders) {
        const bool holdsCodes = folder.filename().string().rfind("falsepositives", 0) != 0;
        std::vector<std::array<int, 3>> tallies(std::size(kModes));
        std::vector<fs::path> photos;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string extension = entry.path().extension().string();
            if (extension == ".png" || extension == ".jpg" || extension == ".webp")
                photos.push_back(entry.path());
        }
        std::sort(photos.begin(), photos.end());
        for (const fs::path& path : photos) {
            const cv::Mat photo = cv::imread(path.string(), cv::IMREAD_COLOR);
            if (photo.empty())
                continue;
            std::optional<std::string> expected;
            fs::path answer = path;
            if (holdsCodes) {
                if (fs::exists(answer.replace_extension(".bin")) || fs::exists(answer.replace_extension(".txt")))
                    expected = fileBytes(answer);
                else
                    continue;
            }
            for (std::size_t m = 0; m < std::size(kModes); ++m) {
                const std::optional<std::string> read = reader.read(composeFrame(photo, kModes[m]));
                const bool right = read && expected && (*read == *expected || reader.lastText() == *expected);
                const int outcome = !read ? 2 : right ? 0 : 1;
                if (!read && !expected)
                    continue;
                ++tallies[m][static_cast<std::size_t>(outcome)];
            }
        }
        std::printf("| %s |", folder.filename().string().c_str());
        for (std::size_t m = 0; m < std::size(kModes); ++m) {
            std::printf(" %d / %d / %d |", tallies[m][0], tallies[m][1], tallies[m][2]);
            for (std::size_t k = 0; k < 3; ++k)
                totals[m][k] += tallies[m][k];
        }
        std::printf("\n");
    }
    std::printf("| **all** |");
    for (std::size_t m = 0; m < std::size(kModes); ++m)
        std::printf(" %d / %d / %d |", totals[m][0], totals[m][1], totals[m][2]);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    cv::setNumThreads(0);
    int trials = 10;
    bool photosOnly = false;
    std::optional<fs::path> samples;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trials") == 0 && i + 1 < argc)
            trials = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--photos-only") == 0)
            photosOnly = true;
        else
            samples = argv[i];
    }
    if (photosOnly && samples) {
        samplePhotos(*samples);
        return 0;
    }
    // One job per code and mode, each with its own seeded noise, shared among the cores the
    // benchmark may run on: the table is the same whatever their number. Every optics sees the same
    // poses and noise.
    const std::size_t jobs = std::size(kSymbols) * std::size(kModes);
    // reading[job][optics][way]: the distances in centimetres at which the way read.
    std::vector<std::array<std::array<std::vector<int>, wayCount>, std::size(kOptics)>> reading(jobs);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        Reader reader;
        for (std::size_t job; (job = next++) < jobs;) {
            const Symbol& symbol = kSymbols[job / std::size(kModes)];
            const Mode& mode = kModes[job % std::size(kModes)];
            const cv::Mat label = renderLabel(symbol);
            const double module = moduleMm(symbol);
            std::mt19937 random(static_cast<std::mt19937::result_type>(16 + job));
            for (int distanceCm = 5; distanceCm <= 100; distanceCm += 5) {
                // Past where a module spans under a pixel even at a trial's nearest, nothing reads.
                if (module * pixelsPerMm(mode, distanceCm * 10.0 * 0.97) < 1)
                    break;
                // The label brought down to four times the frame's sampling once, so that each
                // trial's own resampling is quick; area resampling in two steps is all but the same.
                const double nearPixelsPerMm = std::min(kRenderPixelsPerMm, 4 * pixelsPerMm(mode, distanceCm * 10.0));
                cv::Mat near;
                cv::resize(label, near, {}, nearPixelsPerMm / kRenderPixelsPerMm, nearPixelsPerMm / kRenderPixelsPerMm,
                           cv::INTER_AREA);
                std::array<std::array<int, wayCount>, std::size(kOptics)> reads{};
                for (int trial = 0; trial < trials; ++trial) {
                    const Pose pose = placeLabel(near, nearPixelsPerMm, distanceCm * 10.0, mode, random);
                    // The second frame's noise comes from a generator of its own, so that the poses
                    // and the first frames are those of a run that films one frame a trial.
                    const std::uint64_t firstNoise = random();
                    const std::uint64_t secondNoise = std::mt19937_64(firstNoise)();
                    for (std::size_t o = 0; o < std::size(kOptics); ++o) {
                        const bool readPlain = reader.read(captureFrame(pose, kOptics[o], mode, firstNoise)) == symbol.content;
                        const bool readZBar = zbarReads(symbol) && reader.readWithZBar() == symbol.content;
                        const bool readSharpened =
                            reader.readSharpened(captureFrame(pose, kOptics[o], mode, secondNoise)) == symbol.content;
                        reads[o][plain] += readPlain;
                        reads[o][sharpened] += readSharpened;
                        reads[o][inTurn] += readPlain || readSharpened;
                        reads[o][bothInTurn] += readPlain && readSharpened;
                        reads[o][byZBar] += readZBar;
                    }
                }
                for (std::size_t o = 0; o < std::size(kOptics); ++o)
                    for (std::size_t way = 0; way < wayCount; ++way)
                        if (reads[o][way] >= kReadShare * trials)
                            reading[job][o][way].push_back(distanceCm);
            }
        }
    };
    cpu_set_t allowed;
    const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    std::vector<std::thread> workers;
    for (int i = 1; i < cores; ++i)
        workers.emplace_back(work);
    work();
    for (std::thread& worker : workers)
        worker.join();

    std::printf("Distance band where at least %.0f%% of %d trials read (5 cm steps; the steps that read)\n", kReadShare * 100,
                trials);
    std::printf("\nThe lens focused at 50 cm blurs a point into a disc of, in pixels:\n\n| distance |");
    printModeColumns("--:|");
    for (const int distanceCm : {5, 10, 15, 20, 30, 50, 100}) {
        std::printf("| %d cm |", distanceCm);
        for (const Mode& mode : kModes)
            std::printf(" %.1f |", defocusDiameter(mode, 500, distanceCm * 10.0));
        std::printf("\n");
    }
    // Per optics, what the program reads, plain and sharpened in turn, by mode; and where that is at
    // every frame's rate, plain and sharpened both reading.
    for (std::size_t o = 0; o < std::size(kOptics); ++o) {
        std::printf("\nThe program (plain and sharpened in turn), %s; [every frame]\n\n| code (real size) |", kOptics[o].name);
        printModeColumns("---|");
        for (std::size_t job = 0; job < jobs; ++job) {
            if (job % std::size(kModes) == 0)
                std::printf("| %s |", kSymbols[job / std::size(kModes)].name);
            const auto& ways = reading[job][o];
            std::printf(" %s (%zu)", band(ways[inTurn]).c_str(), ways[inTurn].size());
            if (ways[bothInTurn] != ways[inTurn])
                std::printf(" [%s]", band(ways[bothInTurn]).c_str());
            std::printf(" |");
            if (job % std::size(kModes) == std::size(kModes) - 1)
                std::printf("\n");
        }
    }
    // Per mode, each way of reading under each optics.
    for (std::size_t m = 0; m < std::size(kModes); ++m) {
        std::printf("\n%s: plain / sharpened / in turn / ZBar\n\n| code (real size) |", kModes[m].name);
        for (const Optics& optics : kOptics)
            std::printf(" %s |", optics.name);
        std::printf("\n|---|");
        for (std::size_t o = 0; o < std::size(kOptics); ++o)
            std::printf("---|");
        std::printf("\n");
        for (std::size_t c = 0; c < std::size(kSymbols); ++c) {
            std::printf("| %s |", kSymbols[c].name);
            for (std::size_t o = 0; o < std::size(kOptics); ++o) {
                const auto& ways = reading[c * std::size(kModes) + m][o];
                std::printf(" %s / %s / %s / %s |", band(ways[plain]).c_str(), band(ways[sharpened]).c_str(),
                            band(ways[inTurn]).c_str(), zbarReads(kSymbols[c]) ? band(ways[byZBar]).c_str() : "-");
            }
            std::printf("\n");
        }
    }
    if (samples)
        samplePhotos(*samples);
    return 0;
}
