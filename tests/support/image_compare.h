// Picture comparisons of the image, codec and renderer tests: PSNR and the
// largest channel difference of two pictures, and checks that write both
// pictures out when they fail, so that a failed run leaves something to
// look at.
//
// A picture is seen as rows of pixels of a few bytes each, in the engine's
// order (blue, green, red, alpha: the little-endian 0xAARRGGBB word).
#pragma once

#include "tests/support/test_isolation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace nolvix_test {

struct ImageView
{
    const uint8_t *pBits = nullptr;
    int width = 0;
    int height = 0;
    int pixelBytes = 4; // bytes from one pixel to the next
    int pitch = 0;      // bytes from one row to the next (0: width x pixelBytes)

    int Pitch() const { return pitch != 0 ? pitch : width * pixelBytes; }
    const uint8_t *Pixel(int x, int y) const { return pBits + y * Pitch() + x * pixelBytes; }
};

// One row of pixels held in a byte array (pixelBytes bytes each).
inline ImageView RowOf(const std::vector<uint8_t> &bytes, int pixelBytes)
{
    return {bytes.data(), static_cast<int>(bytes.size() / pixelBytes), 1, pixelBytes, 0};
}

// A picture of 0xAARRGGBB words, width x height (one row when width is 0).
inline ImageView WordsOf(const std::vector<uint32_t> &words, int width = 0, int height = 1)
{
    const int w = width != 0 ? width : static_cast<int>(words.size());
    return {reinterpret_cast<const uint8_t *>(words.data()), w, width != 0 ? height : 1, 4, 0};
}

struct ImageDifference
{
    double psnr = 99.0; // dB over the compared channels; 99 for equal pictures
    int largest = 0;    // the largest difference of one channel of one pixel
};

// Compares the first `channels` bytes of every pixel of b with a (the
// overlap of the two sizes).
inline ImageDifference CompareImages(const ImageView &a, const ImageView &b, int channels = 3)
{
    ImageDifference result;
    double sum = 0;
    size_t n = 0;
    const int width = std::min(a.width, b.width), height = std::min(a.height, b.height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t *p = a.Pixel(x, y), *q = b.Pixel(x, y);
            for (int c = 0; c < channels; ++c, ++n) {
                const int d = static_cast<int>(p[c]) - static_cast<int>(q[c]);
                result.largest = std::max(result.largest, std::abs(d));
                sum += static_cast<double>(d) * d;
            }
        }
    if (sum != 0)
        result.psnr = 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
    return result;
}

// Writes the picture as a binary PPM (the first three channels as blue,
// green, red; one channel as grey) and answers the file's path, or an empty
// text when it cannot be written.
inline std::string WriteImage(const ImageView &image, int channels, const std::string &name)
{
    std::string folder;
    for (wchar_t c : ProgramFolder())
        folder += static_cast<char>(c);
    const std::string path = folder + name + ".ppm";
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return std::string();
    std::fprintf(file, "P6\n%d %d\n255\n", image.width, image.height);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const uint8_t *p = image.Pixel(x, y);
            const uint8_t rgb[3] = {p[channels >= 3 ? 2 : 0], p[channels >= 3 ? 1 : 0], p[0]};
            std::fwrite(rgb, 1, 3, file);
        }
    std::fclose(file);
    return path;
}

// Succeeds when b is within the bounds of a: a PSNR of at least minPsnr and
// no channel further off than maxLargest (negative: any).  On failure both
// pictures are written beside the test executable as NAME-expected.ppm and
// NAME-actual.ppm and the message names them.
inline testing::AssertionResult ImagesClose(const ImageView &expected, const ImageView &actual, int channels,
                                            double minPsnr, int maxLargest, const std::string &name)
{
    const ImageDifference d = CompareImages(expected, actual, channels);
    const bool sizes = expected.width == actual.width && expected.height == actual.height;
    if (sizes && d.psnr >= minPsnr && (maxLargest < 0 || d.largest <= maxLargest))
        return testing::AssertionSuccess() << d.psnr << " dB, largest difference " << d.largest;
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << name << ": " << d.psnr << " dB (at least " << minPsnr << "), largest difference " << d.largest;
    if (maxLargest >= 0)
        failure << " (at most " << maxLargest << ")";
    if (!sizes)
        failure << ", sizes " << expected.width << "x" << expected.height << " and " << actual.width << "x"
                << actual.height;
    failure << "; pictures: " << WriteImage(expected, channels, name + "-expected") << ", "
            << WriteImage(actual, channels, name + "-actual");
    return failure;
}

} // namespace nolvix_test
