/*
 * Builds the benchmark corpus in memory: decoded samples, the bytes a reader should get from them,
 * and zlib streams of them from many writers. Photographs come from PNG files, other rasters are
 * rendered as a Scene and quantised, and plain data comes from seeded generators; rasters are
 * stored both as they are and horizontally differenced. buildCorpus drives this in order: make a
 * sample, store it, compress it in-process or queue a job for an external program, then run the
 * queue on threads. Entries point into the stored samples rather than owning copies, so those
 * samples must stay put while entries exist. Seeds are handed out in a fixed sequence, so
 * reordering the generators changes the samples.
 */
#include "corpus.h"

#include <libdeflate.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

namespace zelbench {

namespace {

// ---------------------------------------------------------------------------
// Images. A scene is rendered as floating-point RGBA in [0, 1] and then
// quantised to the layout's samples.

struct Scene {
    // Pixels lie row by row without padding. Renderers may leave colours outside [0, 1]; quantise
    // clamps them, so intermediate code need not.
    int32_t width = 0;
    int32_t height = 0;
    std::vector<float> rgba;  // width * height * 4
    // Does no range check, so callers clip first, as fillRect and the object loop in renderPhoto
    // do. The size_t casts keep the index from overflowing 32 bits on large pictures.
    float* at(int32_t x, int32_t y) { return &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
};

// A lattice of random values, interpolated smoothly between lattice points.
struct ValueNoise {
    // The distance in pixels between lattice points; columns is the row stride of the lattice, not
    // the picture's width.
    int32_t cell = 1;
    int32_t columns = 0;
    std::vector<float> lattice;
};

// The lattice needs a point to the right of and below the last cell, because sampleNoise reads
// four corners. With width 1024 and cell 256 the last pixel falls in cell 3 and reads columns 3
// and 4, well within the 7 allocated here.
ValueNoise makeNoise(int32_t width, int32_t height, int32_t cell, std::mt19937& rng) {
    ValueNoise n;
    n.cell = cell;
    n.columns = width / cell + 3;
    const int32_t rows = height / cell + 3;
    n.lattice.resize(size_t(n.columns) * size_t(rows));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (auto& v : n.lattice) v = u(rng);
    return n;
}

// Eases t from 0 to 1 with zero slope at both ends, so neighbouring cells join without a visible
// crease. For example 0.25 becomes 0.15625, while 0.5 stays 0.5.
float smooth(float t) { return t * t * (3.0f - 2.0f * t); }

// Blends along x on the lattice rows above and below the pixel, then along y between the two
// results. At x = 300 with cell 256 the left column is 1 and the fraction 44/256 goes through
// smooth. The result stays within the lattice values, so within -1 to 1. Coordinates must not be
// negative.
float sampleNoise(const ValueNoise& n, int32_t x, int32_t y) {
    const int32_t cx = x / n.cell, cy = y / n.cell;
    const float fx = smooth(float(x % n.cell) / float(n.cell));
    const float fy = smooth(float(y % n.cell) / float(n.cell));
    const float* r0 = &n.lattice[size_t(cy) * size_t(n.columns) + size_t(cx)];
    const float* r1 = r0 + n.columns;
    const float a = r0[0] + (r0[1] - r0[0]) * fx;
    const float b = r1[0] + (r1[1] - r1[0]) * fx;
    return a + (b - a) * fy;
}

// A field with a roughly 1/f spectrum, as natural scenes have: octaves of
// value noise from `largest` pixels down to 2, amplitudes falling with size.
struct Fractal {
    // Runs parallel to weights: entry i of one belongs to entry i of the other.
    std::vector<ValueNoise> octaves;
    std::vector<float> weights;
};

Fractal makeFractal(int32_t width, int32_t height, int32_t largest, float falloff, std::mt19937& rng) {
    Fractal f;
    float w = 1.0f, total = 0.0f;
    // Halving stops at 2, since at a cell of 1 there would be nothing left to interpolate. A
    // largest of 256 gives eight octaves, 16 gives four (16, 8, 4, 2).
    for (int32_t cell = largest; cell >= 2; cell /= 2) {
        f.octaves.push_back(makeNoise(width, height, cell, rng));
        f.weights.push_back(w);
        total += w;
        w *= falloff;
    }
    // With weights summing to 1, sampleFractal stays within -1 to 1 whatever the falloff or number
    // of octaves, so callers can scale it by a plain amplitude.
    for (auto& x : f.weights) x /= total;
    return f;
}

float sampleFractal(const Fractal& f, int32_t x, int32_t y) {
    float v = 0.0f;
    for (size_t i = 0; i < f.octaves.size(); ++i) v += f.weights[i] * sampleNoise(f.octaves[i], x, y);
    return v;
}

// Photograph-like: smooth illumination and textured surfaces, a few dozen
// soft-edged objects with shading, correlated colour channels. Sensor noise
// is added when the scene is quantised.
Scene renderPhoto(int32_t width, int32_t height, uint32_t seed) {
    // One generator feeds the noise fields and then the objects, so adding, removing or moving a
    // draw changes whatever is drawn after it.
    std::mt19937 rng(seed);
    Scene s;
    s.width = width;
    s.height = height;
    s.rgba.assign(size_t(width) * size_t(height) * 4, 1.0f);
    // The falloff sets the character of a field: 0.62 leaves visible mid-size detail in
    // brightness, 0.5 makes the two colour fields smoother, and 0.8 over small cells gives a fine,
    // rough texture.
    const Fractal luma = makeFractal(width, height, 256, 0.62f, rng);
    const Fractal texture = makeFractal(width, height, 16, 0.8f, rng);
    const Fractal chromaB = makeFractal(width, height, 256, 0.5f, rng);
    const Fractal chromaR = makeFractal(width, height, 256, 0.5f, rng);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // Can run from about -0.16 to 1.06, so a few pixels saturate at black or white once
            // quantised.
            const float l = 0.45f + 0.55f * sampleFractal(luma, x, y) + 0.06f * sampleFractal(texture, x, y);
            const float cb = 0.12f * sampleFractal(chromaB, x, y);
            const float cr = 0.12f * sampleFractal(chromaR, x, y);
            float* p = s.at(x, y);
            // The usual conversion from luma and colour differences to RGB, with the differences
            // already centred on zero. Because the three channels share one l, they are correlated
            // as in a real picture, rather than being three independent noise fields.
            p[0] = l + 1.402f * cr;
            p[1] = l - 0.344f * cb - 0.714f * cr;
            p[2] = l + 1.772f * cb;
        }
    }
    // Objects: ellipses with a base colour, a linear shading and their own
    // texture, blended over the background with a soft rim.
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const Fractal grain = makeFractal(width, height, 8, 0.9f, rng);
    // Grows with the area so that density stays similar: a 1024 x 1024 picture gets 12 + 26 = 38
    // objects.
    const int32_t objects = 12 + int32_t(size_t(width) * size_t(height) / 40000);
    for (int32_t i = 0; i < objects; ++i) {
        const float cx = u(rng) * float(width), cy = u(rng) * float(height);
        const float rx = 8.0f + u(rng) * float(width) / 6.0f, ry = 8.0f + u(rng) * float(height) / 6.0f;
        const float base[3] = {u(rng), u(rng), u(rng)};
        // Dividing by the radius makes the gradient relative to the object's size: at its edge the
        // brightness shifts by at most 0.5 along either axis, whether the ellipse is small or
        // large.
        const float gx = (u(rng) - 0.5f) / rx, gy = (u(rng) - 0.5f) / ry;
        const float rim = 1.0f + u(rng) * 3.0f;
        // Limits the work to the ellipse's bounding box and clips it to the picture, which keeps
        // s.at in range for objects that hang over an edge. Both ends are inclusive, unlike the
        // rectangles of fillRect.
        const int32_t x0 = std::max(0, int32_t(cx - rx - rim)), x1 = std::min(width - 1, int32_t(cx + rx + rim));
        const int32_t y0 = std::max(0, int32_t(cy - ry - rim)), y1 = std::min(height - 1, int32_t(cy + ry + rim));
        for (int32_t y = y0; y <= y1; ++y) {
            for (int32_t x = x0; x <= x1; ++x) {
                const float dx = (float(x) - cx) / rx, dy = (float(y) - cy) / ry;
                // Normalised distance: 0 at the centre, 1 on the outline, whatever the two radii
                // are.
                const float d = std::sqrt(dx * dx + dy * dy);
                // Distance outside the rim in pixels, roughly.
                const float edge = (d - 1.0f) * std::min(rx, ry);
                // The rim lies inside the outline: full cover from rim pixels inwards, fading
                // linearly to nothing at the outline. With a rim of 2 and an edge of -1 the cover
                // is 0.5.
                float alpha = edge <= -rim ? 1.0f : (edge >= 0.0f ? 0.0f : -edge / rim);
                if (alpha <= 0.0f) continue;
                // Even the middle of an object lets 15 percent of the background through, so its
                // texture carries on beneath.
                alpha *= 0.85f;
                const float shade = 1.0f + gx * (float(x) - cx) + gy * (float(y) - cy) - 0.25f * d * d;
                const float g = 0.08f * sampleFractal(grain, x, y);
                float* p = s.at(x, y);
                // Moves the pixel towards the object's colour by alpha. Later objects blend over
                // earlier ones, so the loop order decides which lies in front.
                for (int c = 0; c < 3; ++c) p[c] += alpha * (base[c] * shade + g - p[c]);
            }
        }
    }
    // Alpha: opaque but for a soft vignette cut-out at one corner, as a
    // masked photograph has.
    const float mx = float(width) * 0.85f, my = float(height) * 0.8f, mr = float(std::min(width, height)) * 0.3f;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const float d = std::hypot(float(x) - mx, float(y) - my) / mr;
            // Transparent within 0.7 of the radius, opaque from the radius outwards, and a linear
            // ramp between: d = 0.85 gives 0.5. Only an Rgba8 raster carries this channel on.
            s.at(x, y)[3] = d >= 1.0f ? 1.0f : (d <= 0.7f ? 0.0f : (d - 0.7f) / 0.3f);
        }
    }
    return s;
}

// A tiny bitmap font: glyphs of 6 x 10 pixels, made once from the seed.
struct Font {
    // Bit x of rows[g][y] is the pixel in column x, so a uint16_t has room for the 6 columns.
    static constexpr int W = 6, H = 10, Count = 72;
    uint16_t rows[Count][H];
};

// Strokes are kept to columns 0 to 4 and rows 1 to 8, so glyphs set side by side stay apart
// without extra spacing. The stroke loop draws its bound again at each test, which gives 3 to 5
// strokes per glyph; changing that would shift the draws that follow.
Font makeFont(std::mt19937& rng) {
    Font f{};
    for (int g = 0; g < Font::Count; ++g) {
        // Strokes: a few vertical and horizontal bars and dots, like letters.
        for (int k = 0; k < 3 + int(rng() % 3); ++k) {
            if (rng() % 2) {
                // A vertical bar of at least 3 rows; the min in the loop below cuts it at row 8.
                const int x = int(rng() % 5), y0 = 1 + int(rng() % 4), y1 = y0 + 3 + int(rng() % 5);
                for (int y = y0; y < std::min(y1, 9); ++y) f.rows[g][y] |= uint16_t(1u << x);
            } else {
                // A horizontal bar of 2 to 4 columns, cut at column 4.
                const int y = 1 + int(rng() % 8), x0 = int(rng() % 3), x1 = x0 + 2 + int(rng() % 3);
                for (int x = x0; x < std::min(x1, 5); ++x) f.rows[g][y] |= uint16_t(1u << x);
            }
        }
    }
    return f;
}

// Fills the half-open rectangle from (x0, y0) up to but not including (x1, y1), after clipping it
// to the scene; an empty or inverted one draws nothing. It replaces all four channels and blends
// nothing, so the alpha given in c ends up in the picture.
void fillRect(Scene& s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, const float* c) {
    x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, s.width), y1 = std::min(y1, s.height);
    for (int32_t y = y0; y < y1; ++y)
        for (int32_t x = x0; x < x1; ++x) std::memcpy(s.at(x, y), c, 4 * sizeof(float));
}

// Windows of a screen-shot or a chart drawn over the scene: flat bodies
// with half-transparent shadows, title bars with exact gradients, lines of
// text in a bitmap font, plots with grid lines and bars.
void drawWindows(Scene& s, std::mt19937& rng, int32_t windows) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const int32_t width = s.width, height = s.height;
    const Font font = makeFont(rng);
    for (int32_t w = 0; w < windows; ++w) {
        // A draw from 0 to limit - 1. The max keeps the modulus above zero, so a limit of zero or
        // less yields 0.
        auto below = [&](int32_t limit) { return int32_t(rng() % uint32_t(std::max(1, limit))); };
        // Starting within the first three quarters of each axis leaves part of the window inside
        // the picture even after the right and bottom ends are cut.
        const int32_t x0 = below(width * 3 / 4), y0 = below(height * 3 / 4);
        const int32_t x1 = std::min(width, x0 + 120 + below(width / 2));
        const int32_t y1 = std::min(height, y0 + 80 + below(height / 2));
        // Shadow: half transparent black, offset by 4 pixels.
        const float shadow[4] = {0.0f, 0.0f, 0.0f, 0.5f};
        // Drawn before the body, which then covers all but a strip along the right and bottom. As
        // fillRect does not blend, the strip is black with alpha 0.5: visible as half transparency
        // in Rgba8 and as plain black in the layouts without alpha.
        fillRect(s, x0 + 4, y0 + 4, x1 + 4, y1 + 4, shadow);
        const float body[4] = {0.92f + 0.08f * u(rng), 0.92f, 0.9f, 1.0f};
        fillRect(s, x0, y0, x1, y1, body);
        // Title bar: an exact horizontal gradient between two colours.
        const float a[3] = {u(rng), u(rng), u(rng)}, b[3] = {u(rng), u(rng), u(rng)};
        for (int32_t y = y0; y < std::min(y0 + 18, y1); ++y) {
            for (int32_t x = x0; x < x1; ++x) {
                // Reaches exactly 0 in the first column and 1 in the last, hence the - 1. The max
                // avoids a division by zero for a window one pixel wide.
                const float t = float(x - x0) / float(std::max(1, x1 - x0 - 1));
                float* p = s.at(x, y);
                for (int c = 0; c < 3; ++c) p[c] = a[c] + (b[c] - a[c]) * t;
                p[3] = 1.0f;
            }
        }
        // Windows 2, 5, 8 and so on hold a chart, the others text, so a picture needs at least
        // three windows to show a chart.
        const bool chart = (w % 3) == 2;
        if (!chart) {
            // Lines of text.
            const float ink[4] = {0.1f, 0.1f, 0.15f + 0.3f * u(rng), 1.0f};
            for (int32_t ty = y0 + 24; ty + Font::H < y1 - 4; ty += Font::H + 3) {
                int32_t tx = x0 + 6;
                // Takes up to a third of the width off the right end, drawn anew per line, so that
                // lines end raggedly like real text.
                const int32_t lineEnd = x1 - 6 - int32_t(rng() % uint32_t(std::max(1, (x1 - x0) / 3)));
                while (tx + Font::W < lineEnd) {
                    const int32_t word = 2 + int32_t(rng() % 8);
                    // The same lineEnd test guards the word loop and the glyph loop: glyphs are
                    // copied straight through s.at without clipping, so a glyph must fit before it
                    // is drawn. A word that meets the end is simply cut off.
                    for (int32_t k = 0; k < word && tx + Font::W < lineEnd; ++k, tx += Font::W) {
                        const auto& g = font.rows[rng() % Font::Count];
                        for (int gy = 0; gy < Font::H; ++gy)
                            for (int gx = 0; gx < Font::W; ++gx)
                                if (g[gy] & (1u << gx)) std::memcpy(s.at(tx + gx, ty + gy), ink, sizeof ink);
                    }
                    tx += Font::W;
                }
            }
        } else {
            // A chart: grid lines, bars and a polyline.
            const float grid[4] = {0.8f, 0.8f, 0.8f, 1.0f};
            for (int32_t y = y0 + 30; y < y1 - 10; y += 20) fillRect(s, x0 + 10, y, x1 - 10, y + 1, grid);
            for (int32_t x = x0 + 10; x < x1 - 10; x += 40) fillRect(s, x, y0 + 30, x + 1, y1 - 10, grid);
            const float bar[4] = {u(rng), u(rng), u(rng), 1.0f};
            for (int32_t x = x0 + 20; x + 12 < x1 - 10; x += 24) {
                // The top varies between bars while the bottom stays at y1 - 10. In a window 100
                // rows high the offset is 0 to 54, so a bar is 6 to 60 rows tall.
                const int32_t top = y0 + 30 + int32_t(rng() % uint32_t(std::max(1, y1 - y0 - 45)));
                fillRect(s, x, top, x + 12, y1 - 10, bar);
            }
            const float line[4] = {0.8f, 0.1f, 0.1f, 1.0f};
            float v = float(y0 + y1) / 2.0f;
            for (int32_t x = x0 + 10; x < x1 - 10; ++x) {
                v += (u(rng) - 0.5f) * 4.0f;
                v = std::clamp(v, float(y0 + 32), float(y1 - 12));
                fillRect(s, x, int32_t(v), x + 1, int32_t(v) + 2, line);
            }
        }
    }
}

// A rendered scene without noise, as a renderer or a drawing program makes
// it: a sky with a sun glow, a checkered floor in perspective fading into
// haze, shaded spheres with highlights, a Mandelbrot inset with smooth
// colouring, all supersampled 2 x 2, and a few windows on top.
struct Sphere {
    // Centre and radius in pixels.
    float cx, cy, r;
    float color[3];
};

void shadePixel(float px, float py, int32_t width, int32_t height, const std::vector<Sphere>& spheres,
                const float* inset, float* out) {
    // Sky lies above this row and floor below it; rows count downwards.
    const float horizon = float(height) * 0.55f;
    const float sky0[3] = {0.55f, 0.7f, 0.95f}, sky1[3] = {0.12f, 0.25f, 0.6f};
    float c[3];
    if (py < horizon) {
        // 1 at the top of the picture and 0 at the horizon, so the sky runs from sky1 down to
        // sky0. The power bends the ramp without moving its ends.
        const float t = std::pow(1.0f - py / horizon, 0.7f);
        const float dx = (px - float(width) * 0.7f) / float(width), dy = (py - horizon * 0.6f) / float(height);
        const float glow = 0.5f * std::exp(-(dx * dx + dy * dy) * 40.0f);
        for (int k = 0; k < 3; ++k) c[k] = sky0[k] + (sky1[k] - sky0[k]) * t + glow;
    } else {
        // Depth falls off as the inverse of the distance below the horizon, which gives the
        // perspective: 40 at the horizon itself, 4 nine pixels lower. The + 1 keeps the divisor
        // away from zero.
        const float z = 40.0f / (py - horizon + 1.0f);
        const float u = (px - float(width) * 0.5f) * z / 60.0f;
        // Rounding with floor rather than by a plain cast matters left of the centre, where u is
        // negative: a cast would send both -0.3 and 0.3 to 0 and make the middle tile twice as
        // wide.
        const bool odd = (int32_t(std::floor(u)) + int32_t(std::floor(z * 4.0f))) & 1;
        // Near 1 at the horizon, where z is large, so the tiles dissolve into sky0, the colour
        // that the sky has there too, and the two halves meet without a hard line.
        const float fog = 1.0f - std::exp(-z * 0.35f);
        const float tile[3] = {odd ? 0.85f : 0.25f, odd ? 0.8f : 0.22f, odd ? 0.7f : 0.2f};
        for (int k = 0; k < 3; ++k) c[k] = tile[k] + (sky0[k] - tile[k]) * fog;
    }
    // A sphere replaces what is already in c, so where two overlap the later one in the vector
    // wins. renderSynthetic sorts them for this reason.
    for (const Sphere& sp : spheres) {
        const float dx = (px - sp.cx) / sp.r, dy = (py - sp.cy) / sp.r;
        const float d2 = dx * dx + dy * dy;
        if (d2 >= 1.0f) continue;
        // The third component of the unit surface normal; dx and dy are the other two. The test
        // above keeps the root real.
        const float nz = std::sqrt(1.0f - d2);
        // Dot product of the normal with a light direction from the upper left and towards the
        // viewer; parts facing away clamp to 0 and keep just the 0.15 of ambient light below.
        const float lambert = std::max(0.0f, -0.5f * dx - 0.6f * dy + 0.62f * nz);
        const float specular = std::pow(std::max(0.0f, -0.3f * dx - 0.4f * dy + 0.87f * nz), 40.0f);
        for (int k = 0; k < 3; ++k) c[k] = sp.color[k] * (0.15f + 0.85f * lambert) + 0.6f * specular;
    }
    // Tested last, so the inset covers sky, floor and spheres alike.
    if (px >= inset[0] && px < inset[2] && py >= inset[1] && py < inset[3]) {
        // Maps the inset to -2 to 0.6 on the real axis and -1.2 to 1.2 on the imaginary one, which
        // frames the whole set.
        const float cr = -2.0f + 2.6f * (px - inset[0]) / (inset[2] - inset[0]);
        const float ci = -1.2f + 2.4f * (py - inset[1]) / (inset[3] - inset[1]);
        float zr = 0.0f, zi = 0.0f;
        int i = 0;
        // Stops at a squared magnitude of 16 rather than the 4 that already proves escape; the
        // larger bound makes the smooth colouring below more even. A point still running after 96
        // steps is painted nearly black as part of the set.
        for (; i < 96 && zr * zr + zi * zi < 16.0f; ++i) {
            const float t = zr * zr - zi * zi + cr;
            zi = 2.0f * zr * zi + ci;
            zr = t;
        }
        if (i == 96) {
            c[0] = c[1] = c[2] = 0.02f;
        } else {
            // Subtracts a fraction that depends on how far the point overshot, turning the integer
            // step count into a continuous one without bands. A squared magnitude of exactly 16
            // gives log2(4 * 0.5) = 1, so v is i / 96. The max and the 1e-6 keep both logarithms
            // off zero.
            const float v = (float(i) + 1.0f - std::log2(std::log2(std::max(zr * zr + zi * zi, 1.0001f)) * 0.5f + 1e-6f)) / 96.0f;
            // One turn of colour takes a third of v, that is 32 iterations; the channels are a
            // third of a turn apart.
            c[0] = 0.5f + 0.5f * std::cos(6.2832f * (v * 3.0f + 0.0f));
            c[1] = 0.5f + 0.5f * std::cos(6.2832f * (v * 3.0f + 0.33f));
            c[2] = 0.5f + 0.5f * std::cos(6.2832f * (v * 3.0f + 0.67f));
        }
    }
    for (int k = 0; k < 3; ++k) out[k] = c[k];
}

Scene renderSynthetic(int32_t width, int32_t height, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Scene s;
    s.width = width;
    s.height = height;
    s.rgba.resize(size_t(width) * size_t(height) * 4);
    std::vector<Sphere> spheres;
    for (int i = 0; i < 8; ++i) {
        const float r = float(std::min(width, height)) * (0.05f + 0.12f * u(rng));
        // Members are drawn in the order written, since a braced list is evaluated from left to
        // right; swapping them would change the scene for a given seed.
        spheres.push_back({u(rng) * float(width), float(height) * (0.45f + 0.5f * u(rng)), r, {u(rng), u(rng), u(rng)}});
    }
    // Spheres lower in the picture come later and so are painted over those higher up, as if they
    // stood nearer.
    std::sort(spheres.begin(), spheres.end(), [](const Sphere& a, const Sphere& b) { return a.cy < b.cy; });
    const float inset[4] = {float(width) * 0.05f, float(height) * 0.05f, float(width) * 0.4f, float(height) * 0.35f};
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            float sum[3] = {0, 0, 0};
            for (int sy = 0; sy < 2; ++sy) {
                for (int sx = 0; sx < 2; ++sx) {
                    float c[3];
                    // The four sample points sit at 0.25 and 0.75 of the pixel along each axis;
                    // their mean smooths the edges of tiles, spheres and the inset.
                    shadePixel(float(x) + 0.25f + 0.5f * float(sx), float(y) + 0.25f + 0.5f * float(sy), width, height,
                               spheres, inset, c);
                    for (int k = 0; k < 3; ++k) sum[k] += c[k];
                }
            }
            float* p = s.at(x, y);
            // Averages before any clamping, so a highlight brighter than 1 still weighs in fully
            // at its edge. quantise cuts the result.
            for (int k = 0; k < 3; ++k) p[k] = sum[k] * 0.25f;
            p[3] = 1.0f;
        }
    }
    // Drawn after the supersampled scene and at whole pixels, so text and lines keep hard edges. A
    // picture of 400000 pixels or more gets the third window, the first to hold a chart.
    drawWindows(s, rng, 2 + int32_t(size_t(width) * size_t(height) / 400000));
    return s;
}

// Noise is given in output units, after scaling. The first clamp brings the scene into range, the
// second catches noise that pushes a value past an end, which would otherwise wrap in the cast.
// For example 0.5 at scale 255 without noise is 127.5 and rounds to 128.
uint32_t quantise(float v, float scale, float noise) {
    const float q = std::round(std::clamp(v, 0.0f, 1.0f) * scale + noise);
    return uint32_t(std::clamp(q, 0.0f, scale));
}

// Samples of the layout, row by row. Photographs get sensor noise (in 8-bit
// units sigma 1.2; the same relative noise in 16 bits fills the low byte).
Bytes quantiseScene(const Scene& s, Layout layout, bool noisy, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> gauss(0.0f, noisy ? 1.2f : 0.0f);
    const bool wide = layout == Layout::Rgb16;
    // Must agree with samplesOf for the raster layouts, because applyDifferencing later steps
    // through these bytes with that count.
    const int samples = layout == Layout::Gray8 ? 1 : (layout == Layout::Rgba8 ? 4 : 3);
    const float scale = wide ? 65535.0f : 255.0f;
    // 65535 / 255 = 257, so noise of one 8-bit step becomes 257 steps in 16 bits.
    const float noiseScale = wide ? 257.0f : 1.0f;
    Bytes out;
    out.reserve(size_t(s.width) * size_t(s.height) * size_t(samples) * (wide ? 2 : 1));
    for (size_t i = 0; i < s.rgba.size(); i += 4) {
        const float* p = &s.rgba[i];
        // Writes 16-bit samples low byte first. applyDifferencing and reduceRaster rely on that
        // order. The generator is drawn from once per sample, and not at all for a clean scene.
        auto put = [&](float v) {
            const uint32_t q = quantise(v, scale, noisy ? gauss(rng) * noiseScale : 0.0f);
            out.push_back(uint8_t(q));
            if (wide) out.push_back(uint8_t(q >> 8));
        };
        if (samples == 1) {
            // The weights sum to 1, so white stays white.
            put(0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2]);
        } else {
            for (int c = 0; c < 3; ++c) put(p[c]);
            if (samples == 4) {
                // Alpha gets no noise, even in a noisy picture, so its opaque and clear areas stay
                // perfectly flat.
                const uint32_t a = quantise(p[3], 255.0f, 0.0f);
                out.push_back(uint8_t(a));
            }
        }
    }
    return out;
}

// Plain data counts as one sample per pixel.
int samplesOf(Layout layout) {
    switch (layout) {
        case Layout::Gray8: return 1;
        case Layout::Rgba8: return 4;
        case Layout::Rgb8:
        case Layout::Rgb16: return 3;
        case Layout::Plain: break;
    }
    return 1;
}

int bitsOf(Layout layout) { return layout == Layout::Rgb16 ? 16 : 8; }

// TIFF horizontal differencing, row by row, samples wrapping at their width.
void applyDifferencing(Bytes& raster, int32_t width, int samples, int bits) {
    const size_t rowSamples = size_t(width) * size_t(samples);
    const size_t rowBytes = rowSamples * size_t(bits / 8);
    // Rows are independent, and a trailing piece shorter than a row is left as it is.
    for (size_t row = 0; row + rowBytes <= raster.size(); row += rowBytes) {
        uint8_t* r = raster.data() + row;
        // Goes from right to left because the left neighbour must still hold its original value
        // when it is subtracted. The first pixel of the row stays as it is. Gray samples 10 13 12
        // become 10 3 255, the last being -1 wrapped to 8 bits.
        for (size_t k = rowSamples; k-- > size_t(samples);) {
            if (bits == 8) {
                r[k] = uint8_t(r[k] - r[k - size_t(samples)]);
            } else {
                const size_t j = k - size_t(samples);
                // Works on whole 16-bit values so that a borrow reaches the high byte: 0x0100
                // minus 0x0101 is stored as ff ff, which byte-wise differences would not give.
                const uint16_t a = uint16_t(r[2 * k] | (r[2 * k + 1] << 8));
                const uint16_t b = uint16_t(r[2 * j] | (r[2 * j + 1] << 8));
                const uint16_t d = uint16_t(a - b);
                r[2 * k] = uint8_t(d);
                r[2 * k + 1] = uint8_t(d >> 8);
            }
        }
    }
}

// What the filter delivers for an undifferenced raster: 16-bit samples cut
// to their high byte, four samples per pixel cut to three.
Bytes reduceRaster(const Bytes& raster, Layout layout) {
    Bytes out;
    if (layout == Layout::Rgb16) {
        out.resize(raster.size() / 2);
        // The high byte is the second of each pair in the order written by quantiseScene. The
        // value is cut, not rounded.
        for (size_t i = 0; i < out.size(); ++i) out[i] = raster[2 * i + 1];
    } else if (layout == Layout::Rgba8) {
        out.resize(raster.size() / 4 * 3);
        for (size_t p = 0; p < raster.size() / 4; ++p) std::memcpy(&out[3 * p], &raster[4 * p], 3);
    } else {
        // Gray8 and Rgb8 are already in the delivered form.
        out = raster;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Plain data.

// English-like text: words of a generated vocabulary drawn with Zipf
// frequencies, sentences, punctuation, paragraphs, lines wrapped at 72.
Bytes makeText(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    static const char* onsets[] = {"", "b", "c", "d", "f", "g", "h", "l", "m", "n", "p", "r", "s", "t", "w",
                                   "th", "st", "tr", "pl", "ch", "sh", "br", "gr", "wh"};
    static const char* vowels[] = {"a", "e", "i", "o", "u", "ea", "ou", "io", "ai", "ee"};
    static const char* codas[] = {"", "", "", "n", "r", "s", "t", "l", "nd", "st", "ng", "rs", "ts", "d"};
    std::vector<std::string> vocabulary;
    const size_t words = 5000;
    static const char* common[] = {"the", "of", "and", "to", "a", "in", "is", "that", "for", "it",
                                   "as", "with", "was", "on", "be", "by", "this", "are", "or", "from"};
    // The common words come first and so take the top ranks of the Zipf distribution; the
    // generated ones fill the long tail.
    for (const char* w : common) vocabulary.emplace_back(w);
    while (vocabulary.size() < words) {
        std::string w;
        const int syllables = 1 + int(rng() % 3) + (rng() % 4 == 0 ? 1 : 0);
        // Each syllable has a vowel, so no word is empty, which the access to w[0] further down
        // depends on. Duplicates may occur and just share their frequencies.
        for (int k = 0; k < syllables; ++k) {
            w += onsets[rng() % std::size(onsets)];
            w += vowels[rng() % std::size(vowels)];
            w += codas[rng() % std::size(codas)];
        }
        vocabulary.push_back(w);
    }
    std::vector<double> cumulative(words);
    double total = 0.0;
    // Running sum of 1/rank, to be searched by pick. It goes 1, 1.5, 1.833 and ends near 9.09, so
    // the first entry gets about 11 percent of the draws.
    for (size_t i = 0; i < words; ++i) cumulative[i] = total += 1.0 / double(i + 1);
    std::uniform_real_distribution<double> u(0.0, total);
    auto pick = [&]() -> const std::string& {
        // Finds the first running sum not below the draw: 0.7 picks entry 0 and 1.2 entry 1. The
        // min below guards the index should rounding carry the draw past the last sum.
        const size_t i = size_t(std::lower_bound(cumulative.begin(), cumulative.end(), u(rng)) - cumulative.begin());
        return vocabulary[std::min(i, words - 1)];
    };
    Bytes out;
    out.reserve(n + 256);
    size_t column = 0;
    auto emit = [&](const std::string& token) {
        // The + 1 counts the space before the token, so a line holds at most 72 characters. The
        // break replaces that space rather than joining it.
        if (column + token.size() + 1 > 72) {
            out.push_back('\n');
            column = 0;
        } else if (column > 0) {
            out.push_back(' ');
            ++column;
        }
        out.insert(out.end(), token.begin(), token.end());
        column += token.size();
    };
    while (out.size() < n) {
        const int sentences = 3 + int(rng() % 6);
        for (int s = 0; s < sentences; ++s) {
            const int length = 4 + int(rng() % 20);
            for (int k = 0; k < length; ++k) {
                // A copy, because the capital letter and the punctuation must not end up in the
                // vocabulary.
                std::string w = pick();
                if (k == 0) w[0] = char(std::toupper(static_cast<unsigned char>(w[0])));
                if (k == length - 1) {
                    const uint32_t r = rng() % 10;
                    w += r == 0 ? "?" : (r == 1 ? "!" : ".");
                } else if (rng() % 10 == 0) {
                    w += ",";
                }
                emit(w);
            }
        }
        out.push_back('\n');
        out.push_back('\n');
        // Needed since the newlines above bypass emit, which would otherwise go on counting from
        // the old line.
        column = 0;
    }
    // Paragraphs overshoot n; the cut gives the exact size and may fall within a word.
    out.resize(n);
    return out;
}

// An executable-like file: x86-64-style code (prologues, moves, calls with
// relative displacements, returns, padding to 16 bytes), a string table,
// relocation records and zero-filled alignment.
Bytes makeBinary(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n + 4096);
    auto put = [&](std::initializer_list<uint8_t> bytes) { out.insert(out.end(), bytes); };
    // Little-endian, as x86-64 stores immediates and displacements.
    auto put32 = [&](uint32_t v) { put({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); };
    // Source for the string tables, from a changed seed so that it differs from text made with the
    // seed itself.
    const Bytes names = makeText(64 * 1024, seed ^ 0x5a5a);
    static const uint8_t regs[] = {0xc0, 0xc1, 0xc3, 0xc7, 0xd8, 0xe5, 0xf8, 0x45, 0x7d, 0x75, 0x55};
    while (out.size() < n) {
        // Seven of ten sections are code; string tables, relocations and zero fill have one each.
        // These are shares of sections, not of bytes.
        const uint32_t section = rng() % 10;
        if (section < 7) {
            // Code: a run of functions.
            for (int f = 0; f < 20; ++f) {
                put({0x55, 0x48, 0x89, 0xe5});
                if (rng() % 2) put({0x48, 0x83, 0xec, uint8_t(8 * (1 + rng() % 8))});
                const int body = 4 + int(rng() % 40);
                for (int k = 0; k < body; ++k) {
                    switch (rng() % 8) {
                        case 0: put({0x48, 0x89, regs[rng() % std::size(regs)]}); break;
                        case 1: put({0x48, 0x8b, regs[rng() % std::size(regs)], uint8_t(0xf8 - 8 * (rng() % 6))}); break;
                        // Negative displacements point backwards, so the upper bytes are mostly
                        // ff. A distance of 1000 is stored as 18 fc ff ff.
                        case 2: put({0xe8}); put32(uint32_t(-int32_t(rng() % 60000))); break;
                        case 3: put({0x85, 0xc0, uint8_t(0x74 + rng() % 2), uint8_t(rng() % 64)}); break;
                        case 4: put({0xb8}); put32(rng() % 256); break;
                        case 5: put({0x48, 0x8d, 0x05}); put32(rng() % 100000); break;
                        case 6: put({0x31, 0xc0}); break;
                        default: put({0x0f, 0xb6, regs[rng() % std::size(regs)]}); break;
                    }
                }
                if (rng() % 2) put({0x48, 0x83, 0xc4, uint8_t(8 * (1 + rng() % 8))});
                put({0x5d, 0xc3});
                while (out.size() % 16) out.push_back(0xcc);
            }
        } else if (section == 7) {
            // A string table: identifiers cut from text, NUL-terminated.
            for (int k = 0; k < 200; ++k) {
                // The margin of 40 covers the longest identifier, 23 characters, so names[at]
                // stays in range.
                size_t at = rng() % (names.size() - 40);
                out.insert(out.end(), {'_', 'Z', 'N'});
                for (size_t len = 4 + rng() % 20; len > 0; --len, ++at)
                    out.push_back(names[at] == ' ' || names[at] == '\n' ? '_' : names[at]);
                out.push_back(0);
            }
        } else if (section == 8) {
            // Relocation records: offset, type and symbol, addend.
            uint32_t offset = rng() % 65536;
            for (int k = 0; k < 100; ++k) {
                // Offsets climb in steps of 8 to 32, so successive 24-byte records are alike but
                // for a few bytes, a pattern that compresses well at a fixed distance.
                offset += 8 * (1 + rng() % 4);
                put32(offset), put32(0);
                put32(rng() % 2 ? 7 : 1), put32(rng() % 400);
                put32(0), put32(0);
            }
        } else {
            out.insert(out.end(), 256 * (1 + rng() % 8), 0);
        }
    }
    out.resize(n);
    return out;
}

// Fills eight bytes per draw; the min shortens the last copy when n is no multiple of 8, so for n
// = 20 the pieces are 8, 8 and 4.
Bytes makeRandom(size_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    Bytes out(n);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = rng();
        std::memcpy(&out[i], &v, std::min<size_t>(8, n - i));
    }
    return out;
}

// Highly repetitive: runs of one byte, short periodic patterns, log lines
// that differ only in counters, zero pages and copies of recent stretches.
Bytes makeRepetitive(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n + 70000);
    // Carries on across the log sections, so later lines resemble earlier ones without repeating
    // their request number.
    uint32_t counter = 1000;
    while (out.size() < n) {
        switch (rng() % 5) {
            case 0: out.insert(out.end(), 1024 + rng() % 32768, uint8_t(rng())); break;
            case 1: {
                // From 2 to 16, the size of pattern.
                const uint32_t period = 2 + rng() % 15;
                uint8_t pattern[16];
                for (uint32_t i = 0; i < period; ++i) pattern[i] = uint8_t(rng());
                for (uint32_t i = 0, end = 1024 + rng() % 32768; i < end; ++i) out.push_back(pattern[i % period]);
                break;
            }
            case 2: {
                char line[128];
                for (int k = 0, lines = 50 + int(rng() % 200); k < lines; ++k) {
                    const int len = std::snprintf(line, sizeof line, "2024-06-11 10:%02u:%02u INFO worker-%u request %u done in %u ms\n",
                                                  (counter / 60) % 60, counter % 60, counter % 4, counter, 3 + counter % 7);
                    out.insert(out.end(), line, line + len);
                    ++counter;
                }
                break;
            }
            case 3: out.insert(out.end(), 4096 * (1 + rng() % 4), 0); break;
            default: {
                // Too little data yet to look back 32768 bytes; the outer loop simply draws again.
                if (out.size() < 40000) break;
                const size_t length = 256 + rng() % 8192;
                // Starts at most 32768 bytes back, the reach of a deflate match, and leaves room
                // for length bytes before the old end. So the source is wholly data that existed
                // before the copy.
                const size_t from = out.size() - 32768 + rng() % (32768 - length);
                for (size_t i = 0; i < length; ++i) out.push_back(out[from + i]);
                break;
            }
        }
    }
    out.resize(n);
    return out;
}

// ---------------------------------------------------------------------------
// Compression.

Bytes zlibCompress(const Bytes& data, int level, int memLevel = 8, size_t flushEvery = 0) {
    // Produces one zlib stream with a 32 KiB window. With flushEvery at 0 the input goes in as one
    // piece; otherwise a full flush follows each piece but the last, after which no match reaches
    // back across that point. Sizes pass through uInt, so data and output bound must fit in 32
    // bits.
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, 15, memLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound does not count the flushes, each of which ends a block early and adds an empty
    // one, hence the extra 16 bytes for each.
    const size_t flushes = flushEvery ? data.size() / flushEvery + 1 : 0;
    Bytes out(deflateBound(&zs, uLong(data.size())) + 16 * flushes + 64);
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    size_t pos = 0;
    int rc = Z_OK;
    // Tests at the end so that empty data still gets one deflate call with Z_FINISH and gives a
    // complete stream. For 40000 bytes flushed every 16384 the pieces are 16384, 16384 and 7232;
    // an exact multiple ends with Z_FINISH on its last full piece.
    do {
        const size_t n = flushEvery ? std::min(flushEvery, data.size() - pos) : data.size() - pos;
        zs.next_in = const_cast<Bytef*>(data.data() + pos);
        zs.avail_in = uInt(n);
        pos += n;
        rc = deflate(&zs, pos == data.size() ? Z_FINISH : Z_FULL_FLUSH);
        // One call per piece is enough only while the output has room. Input left over means that
        // the bound was too low, and going on would drop those bytes.
        if (zs.avail_in != 0) throw std::runtime_error("deflate output too small");
    } while (pos < data.size());
    out.resize(zs.total_out);
    deflateEnd(&zs);
    // Checked after deflateEnd so the zlib state is released on this path too.
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return out;
}

Bytes libdeflateCompress(const Bytes& data, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    if (c == nullptr) throw std::runtime_error("libdeflate_alloc_compressor");
    // With a buffer of this size compression cannot run out of room, so the result 0 below is an
    // error and not an ordinary outcome. The compressor is freed before that check.
    Bytes out(libdeflate_zlib_compress_bound(c, data.size()));
    const size_t size = libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size());
    libdeflate_free_compressor(c);
    if (size == 0) throw std::runtime_error("libdeflate_zlib_compress");
    out.resize(size);
    return out;
}

// The strip size libtiff's TIFFDefaultStripSize aims at.
constexpr size_t DefaultStripBytes = 8192;

// Kinds made by a separate program. compress returns nothing for them, so callers must ask here
// first and use compressExternal.
bool isExternal(Compressor c) { return c == Compressor::PigzRsyncable || c == Compressor::Zopfli; }

// The command line of an external writer, reading `in`, writing a zlib
// stream on standard output.
std::string externalCommand(Compressor c, const std::string& in) {
    // Both programs are told to write the zlib format, so their streams can stand beside the
    // in-process ones. pigz runs on one thread, as buildCorpus already runs several commands at
    // once.
    if (c == Compressor::PigzRsyncable) return "pigz -6 -R -z -p 1 -c '" + in + "'";
    return "zopfli --zlib --i5 -c '" + in + "'";
}

// Hashes byte by byte, with 64-bit wraparound as part of the method. Passing an earlier result as
// h continues that hash over more data.
uint64_t fnv1a(const Bytes& data, uint64_t h = 1469598103934665603ull) {
    for (uint8_t b : data) h = (h ^ b) * 1099511628211ull;
    return h;
}

// An empty file counts as success and leaves out empty, so callers who need content test for that
// as well.
bool readFile(const std::string& path, Bytes& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

bool writeFile(const std::string& path, const Bytes& data) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts because buffered bytes may reach the disk only then.
    return std::fclose(f) == 0 && ok;
}

// Runs an external writer on the data; the stream is taken from the cache
// when an earlier run made it.
Bytes compressExternal(const Bytes& data, Compressor c, const std::string& cacheDir, unsigned job) {
    char key[64];
    // The key is made from the content, so a sample that changes with the seed or size gets its
    // own cache file without any clearing.
    std::snprintf(key, sizeof key, "%016llx-%zu", static_cast<unsigned long long>(fnv1a(data)), data.size());
    // The tag stands for the writer's settings in the cache name. If the options in
    // externalCommand change, it must change too, or streams made with the old options would be
    // returned.
    const std::string tag = c == Compressor::PigzRsyncable ? "pigz-R" : "zopfli-i5";
    const std::string cached = cacheDir.empty() ? std::string() : cacheDir + "/" + key + "." + tag + ".zz";
    Bytes out;
    // An empty cache file is treated as missing. An empty cacheDir turns the cache off.
    if (!cached.empty() && readFile(cached, out) && !out.empty()) return out;
    const char* tmp = std::getenv("TMPDIR");
    // The process id separates concurrent runs, and job, the worker's number, separates threads
    // within one. Reusing a name is fine, since a worker handles one job at a time and removes
    // both files after it.
    const std::string base = std::string(tmp != nullptr ? tmp : "/tmp") + "/zel_bench_" + std::to_string(getpid()) +
                             "_" + std::to_string(job);
    if (!writeFile(base + ".in", data)) throw std::runtime_error("cannot write " + base + ".in");
    const std::string command = externalCommand(c, base + ".in") + " > '" + base + ".out'";
    const int rc = std::system(command.c_str());
    // The command must succeed and leave output. The result is recorded before the clean-up, so
    // the temporary files go away on failure as well.
    const bool ok = rc == 0 && readFile(base + ".out", out) && !out.empty();
    std::remove((base + ".in").c_str());
    std::remove((base + ".out").c_str());
    if (!ok) throw std::runtime_error("failed: " + command);
    if (!cached.empty()) {
        // Written under another name in the same directory and then renamed, so a run that looks
        // up the cache meanwhile does not find a half-written stream. If the write fails the
        // stream is still returned, just not kept.
        const std::string part = cached + ".part" + std::to_string(getpid());
        if (writeFile(part, out)) std::rename(part.c_str(), cached.c_str());
    }
    return out;
}

// In-process writers only. The external kinds fall through to an empty result rather than an
// error, so isExternal has to be checked beforehand.
Bytes compress(const Bytes& data, Compressor compressor) {
    switch (compressor) {
        case Compressor::Zlib1: return zlibCompress(data, 1);
        case Compressor::Zlib2: return zlibCompress(data, 2);
        case Compressor::Zlib3: return zlibCompress(data, 3);
        case Compressor::Zlib4: return zlibCompress(data, 4);
        case Compressor::Zlib5: return zlibCompress(data, 5);
        case Compressor::Zlib6: return zlibCompress(data, 6);
        case Compressor::Zlib7: return zlibCompress(data, 7);
        case Compressor::Zlib8: return zlibCompress(data, 8);
        case Compressor::Zlib9: return zlibCompress(data, 9);
        case Compressor::ZlibMem1: return zlibCompress(data, 6, 1);
        case Compressor::ZlibFlush16K: return zlibCompress(data, 6, 8, 16384);
        case Compressor::ZlibFlush64K: return zlibCompress(data, 6, 8, 65536);
        case Compressor::Libdeflate1: return libdeflateCompress(data, 1);
        case Compressor::Libdeflate6: return libdeflateCompress(data, 6);
        case Compressor::Libdeflate12: return libdeflateCompress(data, 12);
        case Compressor::PigzRsyncable:
        case Compressor::Zopfli: break;
    }
    return {};
}

// The last part of an entry's name, and so what options.filter matches. Matching is by substring:
// "/z6" also selects z6m1, z6f16k and z6f64k.
const char* compressorTag(Compressor c) {
    switch (c) {
        case Compressor::Zlib1: return "z1";
        case Compressor::Zlib2: return "z2";
        case Compressor::Zlib3: return "z3";
        case Compressor::Zlib4: return "z4";
        case Compressor::Zlib5: return "z5";
        case Compressor::Zlib6: return "z6";
        case Compressor::Zlib7: return "z7";
        case Compressor::Zlib8: return "z8";
        case Compressor::Zlib9: return "z9";
        case Compressor::ZlibMem1: return "z6m1";
        case Compressor::ZlibFlush16K: return "z6f16k";
        case Compressor::ZlibFlush64K: return "z6f64k";
        case Compressor::Libdeflate1: return "ld1";
        case Compressor::Libdeflate6: return "ld6";
        case Compressor::Libdeflate12: return "ld12";
        case Compressor::PigzRsyncable: return "pigzR";
        case Compressor::Zopfli: return "zopfli";
    }
    return "?";
}

// The writers tried on each sample other than the strips, in the order in which entries appear. A
// new Compressor must be added here to be used, and in the switches of compress, compressorTag and
// compressorName.
constexpr Compressor allCompressors[] = {
    Compressor::Zlib1,        Compressor::Zlib2,        Compressor::Zlib3,       Compressor::Zlib4,
    Compressor::Zlib5,        Compressor::Zlib6,        Compressor::Zlib7,       Compressor::Zlib8,
    Compressor::Zlib9,        Compressor::ZlibMem1,     Compressor::ZlibFlush16K, Compressor::ZlibFlush64K,
    Compressor::Libdeflate1,  Compressor::Libdeflate6,  Compressor::Libdeflate12, Compressor::PigzRsyncable,
    Compressor::Zopfli};

// ---------------------------------------------------------------------------
// Photographs: 8-bit RGB or gray PNG files, read with libpng.

struct Photo {
    // Set by buildCorpus from the file name; readPng leaves it alone.
    std::string name;
    int32_t width = 0, height = 0, samples = 0;
    Bytes pixels;
};

// On failure photo may already hold the size without valid pixels, so callers drop it.
bool readPng(const std::string& path, Photo& photo) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    const bool gray = (image.format & PNG_FORMAT_FLAG_COLOR) == 0;
    // Setting the format after the header is read makes libpng convert to 8-bit samples without
    // alpha, whatever the file holds. It must precede PNG_IMAGE_SIZE, which computes the buffer
    // size from it.
    image.format = gray ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    photo.width = int32_t(image.width);
    photo.height = int32_t(image.height);
    photo.samples = gray ? 1 : 3;
    photo.pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks for rows without padding, which the differencing and the strip
    // arithmetic take for granted.
    if (!png_image_finish_read(&image, nullptr, photo.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    return true;
}

}  // namespace

// Gives offset and length of each zlib stream within entry.stream. Lengths 100 and 80 become (0,
// 100) and (100, 80). An entry without strips yields one pair for the whole stream, so callers can
// treat both forms alike.
std::vector<std::pair<size_t, size_t>> stripsOf(const CorpusEntry& entry) {
    if (entry.strips.empty()) return {{0, entry.stream.size()}};
    std::vector<std::pair<size_t, size_t>> out;
    size_t at = 0;
    for (size_t length : entry.strips) {
        out.emplace_back(at, length);
        at += length;
    }
    return out;
}

bool inStrips(const CorpusEntry& entry) { return !entry.strips.empty(); }

// Also the start of the names and groups of generated samples, so a changed word here changes what
// a filter has to say.
const char* kindName(SampleKind kind) {
    switch (kind) {
        case SampleKind::Photo: return "photo";
        case SampleKind::PhotoLike: return "photolike";
        case SampleKind::Synthetic: return "synthetic";
        case SampleKind::Text: return "text";
        case SampleKind::Binary: return "binary";
        case SampleKind::Random: return "random";
        case SampleKind::Repetitive: return "repetitive";
    }
    return "?";
}

const char* layoutName(Layout layout) {
    switch (layout) {
        case Layout::Plain: return "plain";
        case Layout::Gray8: return "gray8";
        case Layout::Rgb8: return "rgb8";
        case Layout::Rgba8: return "rgba8";
        case Layout::Rgb16: return "rgb16";
    }
    return "?";
}

// Spelled-out form of the settings, which must be kept in step with what compress and
// externalCommand really pass.
const char* compressorName(Compressor compressor) {
    switch (compressor) {
        case Compressor::Zlib1: return "zlib -1";
        case Compressor::Zlib2: return "zlib -2";
        case Compressor::Zlib3: return "zlib -3";
        case Compressor::Zlib4: return "zlib -4";
        case Compressor::Zlib5: return "zlib -5";
        case Compressor::Zlib6: return "zlib -6";
        case Compressor::Zlib7: return "zlib -7";
        case Compressor::Zlib8: return "zlib -8";
        case Compressor::Zlib9: return "zlib -9";
        case Compressor::ZlibMem1: return "zlib -6 memLevel 1";
        case Compressor::ZlibFlush16K: return "zlib -6 full flush 16K";
        case Compressor::ZlibFlush64K: return "zlib -6 full flush 64K";
        case Compressor::Libdeflate1: return "libdeflate -1";
        case Compressor::Libdeflate6: return "libdeflate -6";
        case Compressor::Libdeflate12: return "libdeflate -12";
        case Compressor::PigzRsyncable: return "pigz -6 -R";
        case Compressor::Zopfli: return "zopfli --i5";
    }
    return "?";
}

// Groups compressors for entries made by addSample; strip entries get labels of their own. The
// nine plain zlib levels share the default, and a new Compressor would land there too unless given
// a case.
const char* writerClass(Compressor compressor) {
    switch (compressor) {
        case Compressor::ZlibMem1: return "writer zlib memLevel 1";
        case Compressor::ZlibFlush16K:
        case Compressor::ZlibFlush64K: return "writer zlib flushed";
        case Compressor::Libdeflate1:
        case Compressor::Libdeflate6:
        case Compressor::Libdeflate12: return "writer libdeflate";
        case Compressor::PigzRsyncable: return "writer pigz -R";
        case Compressor::Zopfli: return "writer zopfli";
        default: return "writer zlib 1-9";
    }
}

bool isRaster(SampleKind kind) {
    return kind == SampleKind::Photo || kind == SampleKind::PhotoLike || kind == SampleKind::Synthetic;
}

Corpus buildCorpus(const CorpusOptions& options, bool verbose) {
    Corpus corpus;
    uint32_t seed = options.seed;
    struct ExternalJob {
        // An index rather than a pointer, because entries is still growing while jobs are queued
        // and may move its elements.
        size_t entry;
        const Bytes* data;
        Compressor compressor;
    };
    std::vector<ExternalJob> jobs;

    // Stores one sample with its delivered form and adds an entry per wanted compressor. decoded
    // is what gets compressed, delivered what should come out after prediction is undone and
    // samples are reduced.
    auto addSample = [&](const std::string& base, const std::string& group, SampleKind kind, Layout layout,
                         RasterTags tags, Bytes decoded, Bytes delivered) {
        std::vector<Compressor> wanted;
        for (Compressor c : allCompressors) {
            const std::string name = base + "/" + compressorTag(c);
            if (options.filter.empty() || name.find(options.filter) != std::string::npos) wanted.push_back(c);
        }
        // Returns before storing anything, so samples that the filter rules out take no memory in
        // the corpus.
        if (wanted.empty()) return;
        corpus.decodedSamples.push_back(std::move(decoded));
        corpus.deliveredSamples.push_back(std::move(delivered));
        // These addresses are kept in the entries and jobs while more samples are appended. The
        // containers must therefore not move their elements on push_back, as a std::deque
        // guarantees and a growing std::vector does not.
        const Bytes* d = &corpus.decodedSamples.back();
        const Bytes* v = &corpus.deliveredSamples.back();
        for (Compressor c : wanted) {
            CorpusEntry e{base + "/" + compressorTag(c), group, writerClass(c), kind, layout, c, tags, d, v, {}, {}};
            if (isExternal(c)) {
                // The entry is pushed just below, so the current size is its index. Its stream
                // stays empty until a worker fills it.
                jobs.push_back({corpus.entries.size(), d, c});
            } else {
                e.stream = compress(*d, c);
            }
            // Counted once per entry, not per sample, so it is the amount that decoding every
            // stream produces.
            corpus.decodedTotal += d->size();
            corpus.entries.push_back(std::move(e));
        }
    };

    // Real photographs, as 8-bit RGB (those in colour) and 8-bit gray.
    const char* photoFiles[] = {"astronaut.png", "chelsea.png", "coffee.png", "motorcycle_left.png", "camera.png"};
    size_t photosFound = 0;
    for (const char* file : photoFiles) {
        Photo photo;
        // A missing or unreadable picture is skipped. Photographs use no seeds, so this does not
        // alter the generated samples.
        if (!readPng(options.photoDir + "/" + file, photo)) continue;
        ++photosFound;
        photo.name = std::string(file).substr(0, std::string(file).find('.'));
        // Drops the part after an underscore too: motorcycle_left.png becomes motorcycle.
        photo.name = photo.name.substr(0, photo.name.find('_'));
        std::vector<std::pair<Layout, Bytes>> versions;
        if (photo.samples == 3) {
            Bytes gray(size_t(photo.width) * size_t(photo.height));
            for (size_t p = 0; p < gray.size(); ++p) {
                const uint8_t* c = &photo.pixels[3 * p];
                // Integer luma with weights summing to 1000; the 500 rounds to nearest. White
                // gives 255500 / 1000 = 255, so the cast cannot overflow.
                gray[p] = uint8_t((299u * c[0] + 587u * c[1] + 114u * c[2] + 500u) / 1000u);
            }
            versions.emplace_back(Layout::Rgb8, photo.pixels);
            versions.emplace_back(Layout::Gray8, std::move(gray));
        } else {
            versions.emplace_back(Layout::Gray8, photo.pixels);
        }
        for (auto& [layout, raster] : versions) {
            const int samples = samplesOf(layout);
            // The values of TIFF's Predictor tag: 1 for none, 2 for horizontal differencing.
            for (int predictor : {1, 2}) {
                RasterTags tags{photo.width, 8, samples, predictor};
                Bytes decoded = raster;
                if (predictor == 2) applyDifferencing(decoded, photo.width, samples, 8);
                const std::string base = "photo-" + photo.name + "-" + layoutName(layout) + (predictor == 2 ? "-diff" : "");
                // The delivered bytes are the undifferenced raster for both predictors, since a
                // reader undoes the differencing.
                addSample(base, predictor == 2 ? "photo+diff" : "photo", SampleKind::Photo, layout, tags,
                          std::move(decoded), Bytes(raster));
            }
        }
    }
    if (photosFound == 0)
        std::fprintf(stderr, "warning: no photographs in %s (Debian's python3-skimage has them)\n",
                     options.photoDir.c_str());

    // Small strips: pictures the classes above do not use, cut into strips
    // of the size libtiff's TIFFDefaultStripSize gives (rows of at most
    // 8 KiB together, at least one), which tiffcp and GDAL write by
    // default; each strip is a zlib stream of its own, written with
    // libdeflate -6 (what Debian's libtiff, and so tiffcp and GDAL, write)
    // and with zlib -6 (a libtiff built without libdeflate).
    const char* stripFiles[] = {"motorcycle_right.png", "ihc.png", "color.png", "coins.png", "moon.png", "grass.png"};
    for (const char* file : stripFiles) {
        Photo photo;
        if (!readPng(options.photoDir + "/" + file, photo)) continue;
        std::string name = std::string(file).substr(0, std::string(file).find('.'));
        name = name.substr(0, name.find('_'));
        const Layout layout = photo.samples == 3 ? Layout::Rgb8 : Layout::Gray8;
        const size_t rowBytes = size_t(photo.width) * size_t(photo.samples);
        // Whole rows only. Rows of 3000 bytes give 8192 / 3000 = 2 rows, a strip of 6000 bytes; a
        // row of 9000 makes a strip by itself.
        const size_t stripBytes = std::max<size_t>(1, DefaultStripBytes / rowBytes) * rowBytes;
        for (int predictor : {1, 2}) {
            const RasterTags tags{photo.width, 8, photo.samples, predictor};
            Bytes decoded = photo.pixels;
            // Differencing the whole picture before cutting is equivalent to doing it per strip,
            // as it restarts on each row and strips end at row boundaries.
            if (predictor == 2) applyDifferencing(decoded, photo.width, photo.samples, 8);
            const std::string base = "strips-" + name + "-" + layoutName(layout) + (predictor == 2 ? "-diff" : "");
            std::vector<Compressor> wanted;
            // Neither of these is external, so the strips can be compressed on the spot without
            // the job queue.
            for (Compressor c : {Compressor::Libdeflate6, Compressor::Zlib6}) {
                const std::string entry = base + "/" + compressorTag(c);
                if (options.filter.empty() || entry.find(options.filter) != std::string::npos) wanted.push_back(c);
            }
            if (wanted.empty()) continue;
            corpus.decodedSamples.push_back(std::move(decoded));
            corpus.deliveredSamples.push_back(photo.pixels);
            const Bytes* d = &corpus.decodedSamples.back();
            const Bytes* v = &corpus.deliveredSamples.back();
            for (Compressor c : wanted) {
                CorpusEntry e{base + "/" + compressorTag(c), predictor == 2 ? "strip+diff" : "strip",
                              c == Compressor::Zlib6 ? "strips zlib -6" : "strips libdeflate -6",
                              SampleKind::Photo, layout, c, tags, d, v, {}, {}};
                for (size_t at = 0; at < d->size(); at += stripBytes) {
                    // The last strip is shorter when the rows do not divide evenly.
                    const Bytes strip(d->begin() + long(at), d->begin() + long(std::min(d->size(), at + stripBytes)));
                    const Bytes z = compress(strip, c);
                    e.stream.insert(e.stream.end(), z.begin(), z.end());
                    // Lengths in stream order; stripsOf rebuilds the offsets from them, so they
                    // must add up to the stream's size.
                    e.strips.push_back(z.size());
                }
                corpus.decodedTotal += d->size();
                corpus.entries.push_back(std::move(e));
            }
        }
    }

    const Layout layouts[] = {Layout::Gray8, Layout::Rgb8, Layout::Rgba8, Layout::Rgb16};
    for (SampleKind kind : {SampleKind::PhotoLike, SampleKind::Synthetic}) {
        for (Layout layout : layouts) {
            const int samples = samplesOf(layout), bits = bitsOf(layout);
            const size_t rowBytes = size_t(options.imageWidth) * size_t(samples) * size_t(bits / 8);
            // As many whole rows as fit in sampleBytes, but at least one. With 1048576 bytes and
            // 1024 pixels of Rgb16 a row takes 6144 bytes, giving 170 rows.
            const int32_t height = int32_t(std::max<size_t>(1, options.sampleBytes / rowBytes));
            // Either branch advances the seed once, and quantising takes one more. Samples are
            // made even if the filter then rejects them, so a filtered run gets the same data as a
            // full one.
            const Scene scene = kind == SampleKind::PhotoLike ? renderPhoto(options.imageWidth, height, ++seed)
                                                              : renderSynthetic(options.imageWidth, height, ++seed);
            const Bytes raster = quantiseScene(scene, layout, kind == SampleKind::PhotoLike, ++seed);
            for (int predictor : {1, 2}) {
                RasterTags tags{options.imageWidth, bits, samples, predictor};
                Bytes decoded = raster;
                if (predictor == 2) applyDifferencing(decoded, options.imageWidth, samples, bits);
                const std::string base = std::string(kindName(kind)) + "-" + layoutName(layout) + (predictor == 2 ? "-diff" : "");
                const std::string group = std::string(kindName(kind)) + (predictor == 2 ? "+diff" : "");
                // Starts from the undifferenced raster for both predictors.
                addSample(base, group, kind, layout, tags, std::move(decoded), reduceRaster(raster, layout));
            }
        }
    }
    for (SampleKind kind : {SampleKind::Text, SampleKind::Binary, SampleKind::Random, SampleKind::Repetitive}) {
        Bytes data;
        switch (kind) {
            case SampleKind::Text: data = makeText(options.sampleBytes, ++seed); break;
            case SampleKind::Binary: data = makeBinary(options.sampleBytes, ++seed); break;
            case SampleKind::Random: data = makeRandom(options.sampleBytes, ++seed); break;
            default: data = makeRepetitive(options.sampleBytes, ++seed); break;
        }
        // Plain data is delivered as it was stored. The copy has to be made before data is moved
        // away below.
        Bytes delivered = data;
        addSample(kindName(kind), kindName(kind), kind, Layout::Plain, RasterTags{}, std::move(data), std::move(delivered));
    }

    // The external writers, several at once.
    if (!options.cacheDir.empty()) std::filesystem::create_directories(options.cacheDir);
    std::atomic<size_t> nextJob{0};
    std::atomic<bool> failed{false};
    std::string failure;
    std::mutex failureLock;
    auto worker = [&](unsigned id) {
        // The atomic increment hands each index to one worker. Each job writes to the stream of
        // its own entry and entries no longer grows at this point, so the streams need no lock.
        for (size_t k; (k = nextJob++) < jobs.size();) {
            try {
                corpus.entries[jobs[k].entry].stream =
                    compressExternal(*jobs[k].data, jobs[k].compressor, options.cacheDir, id);
            } catch (const std::exception& ex) {
                std::lock_guard<std::mutex> lock(failureLock);
                failed = true;
                failure = ex.what();
            }
        }
    };
    if (!jobs.empty()) {
        // The threads mostly wait for their child processes, so this caps how many external
        // programs run at the same time.
        const unsigned threads = std::min<unsigned>(6, unsigned(jobs.size()));
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker, t);
        for (std::thread& t : pool) t.join();
    }
    // Read after the joins, so no lock is needed. One failed job, such as a program that is not
    // installed, fails the whole build; a filter that leaves out the external writers avoids
    // needing them.
    if (failed) throw std::runtime_error(failure);
    if (verbose) {
        // Printed at the end because the external streams have no size before the workers finish.
        for (const CorpusEntry& e : corpus.entries)
            std::fprintf(stderr, "  %-34s %9zu -> %9zu bytes\n", e.name.c_str(), e.decoded->size(), e.stream.size());
    }
    return corpus;
}

}  // namespace zelbench
