#include "attachments/lanczos_resample.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>
#include <vector>

namespace attachments {

namespace {

constexpr double WINDOW = 3.0;

double sinc(double x)
{
    if (x == 0.0)
        return 1.0;
    double const a = std::numbers::pi * x;
    return std::sin(a) / a;
}

double lanczos3(double x)
{
    if (std::abs(x) >= WINDOW)
        return 0.0;
    return sinc(x) * sinc(x / WINDOW);
}

// For each output position along one axis, the first source index and the normalised weights that follow it.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<float> weights; // `count[i]` weights per output position, concatenated
    std::vector<std::size_t> offset;
};

Taps compute_taps(std::uint32_t source_length, std::uint32_t target_length)
{
    Taps taps;
    taps.first.reserve(target_length);
    taps.count.reserve(target_length);
    taps.offset.reserve(target_length);
    double const scale = double(source_length) / double(target_length);
    // NB: When shrinking, the filter is stretched over `scale` source pixels, so every source pixel contributes.
    double const filter_scale = std::max(scale, 1.0);
    double const support = WINDOW * filter_scale;
    for (std::uint32_t out = 0; out < target_length; ++out) {
        double const center = (double(out) + 0.5) * scale;
        auto const left = std::uint32_t(std::clamp(std::floor(center - support), 0.0, double(source_length - 1)));
        auto const right = std::uint32_t(std::clamp(std::ceil(center + support), double(left + 1), double(source_length)));
        std::size_t const start = taps.weights.size();
        double sum = 0.0;
        for (std::uint32_t in = left; in < right; ++in) {
            double const weight = lanczos3((double(in) + 0.5 - center) / filter_scale);
            taps.weights.push_back(float(weight));
            sum += weight;
        }
        if (sum != 0.0) {
            for (std::size_t i = start; i < taps.weights.size(); ++i)
                taps.weights[i] = float(taps.weights[i] / sum);
        }
        taps.first.push_back(left);
        taps.count.push_back(right - left);
        taps.offset.push_back(start);
    }
    return taps;
}

std::uint8_t to_byte(float value)
{
    return std::uint8_t(std::clamp(std::lround(value), 0L, 255L));
}

// Filters along rows (`Horizontal`) or columns, from `source` of source_width x source_height into a new image.
// NB: One pointer walks each output's taps (a pixel or a row apart), every channel summed in tap order; the axis
// is a template argument, so the walk has no branch of its own.
template <bool Horizontal>
RgbaImage filter_axis(RgbaImage const& source, std::uint32_t width, std::uint32_t height)
{
    RgbaImage target{.width = width, .height = height, .pixels = {}};
    target.pixels.resize(std::size_t(width) * height * 4);
    Taps const taps = Horizontal ? compute_taps(source.width, width) : compute_taps(source.height, height);
    std::size_t const source_stride = std::size_t(source.width) * 4;
    std::size_t const step = Horizontal ? 4 : source_stride;
    // NB: Along rows each source sample is read by every output whose taps reach it (dozens when shrinking a
    // large image), so the row is turned into floats once; the sums are the same.
    std::vector<float> row(Horizontal ? source_stride : 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        if constexpr (Horizontal) {
            for (std::size_t i = 0; i < source_stride; ++i)
                row[i] = float(source.pixels[y * source_stride + i]);
        }
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint32_t const out = Horizontal ? x : y;
            float const* weight = taps.weights.data() + taps.offset[out];
            float sum[4] = {0, 0, 0, 0};
            if constexpr (Horizontal) {
                float const* sample = row.data() + std::size_t(taps.first[out]) * 4;
                for (std::uint32_t tap = 0; tap < taps.count[out]; ++tap, sample += 4) {
                    for (int channel = 0; channel < 4; ++channel)
                        sum[channel] += weight[tap] * sample[channel];
                }
            } else {
                std::uint8_t const* pixel = &source.pixels[taps.first[out] * source_stride + std::size_t(x) * 4];
                for (std::uint32_t tap = 0; tap < taps.count[out]; ++tap, pixel += step) {
                    for (int channel = 0; channel < 4; ++channel)
                        sum[channel] += weight[tap] * float(pixel[channel]);
                }
            }
            std::uint8_t* written = &target.pixels[(std::size_t(y) * width + x) * 4];
            for (int channel = 0; channel < 4; ++channel)
                written[channel] = to_byte(sum[channel]);
        }
    }
    return target;
}

} // namespace

ImageSize fit_within(ImageSize size, std::uint32_t max_edge)
{
    assert(max_edge >= 1 && "a preview edge of at least one pixel");
    if (size.width <= max_edge && size.height <= max_edge)
        return size;
    double const ratio = std::min(double(max_edge) / size.width, double(max_edge) / size.height);
    auto side = [&](std::uint32_t length) {
        return std::uint32_t(std::clamp(std::round(length * ratio), 1.0, double(max_edge)));
    };
    return ImageSize{.width = side(size.width), .height = side(size.height)};
}

RgbaImage lanczos3_resize(RgbaImage const& source, std::uint32_t width, std::uint32_t height)
{
    assert(source.width > 0 && source.height > 0 && width > 0 && height > 0 && "resizing needs pixels");
    // Rows first, so the intermediate image is never larger than the source when shrinking.
    RgbaImage const rows = filter_axis<true>(source, width, source.height);
    return filter_axis<false>(rows, width, height);
}

} // namespace attachments
