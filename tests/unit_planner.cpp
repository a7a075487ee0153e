// The frame planner on small canvases: the loop count, when the palette gets a transparent
// entry, and the candidates: every candidate, played by a reference APNG compositor from what
// was written before, shows exactly what a GIF decoder shows; unchanged pixels are cropped away.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "apng/planner.h"
#include "gif_builder.h"

using namespace lumivert;

namespace {

// Builds small GIF animations as linked element lists, runs the planner on them and compares its
// output with canvases composited independently here. The plan tests read the loop count, palette,
// transparent entry, bit depth or colour key straight from the plan. The candidate tests go
// through play, which computes the expected canvases from the same frames, renders each offered
// candidate on a copy of an APNG player, then writes one chosen candidate to both the player and
// the planner's canvas state. Those two must advance together, since the next frame's candidates
// build on what was written before.
struct gif_frame {
    int left, top, width, height;
    int disposal;    // 0 to 3, as in the graphic control extension
    int transparent; // -1 for none
    std::vector<uint8_t> pixels;
};

// An element list held by vectors, as the decoder would leave it in the store.
struct stream {
    // The elements point at one another, at the images and into the buffers, so addresses must
    // survive the growth of these vectors. The unique_ptrs keep elements and images in place, and
    // a moved inner vector keeps its heap block, so a data pointer stays valid when buffers
    // reallocates.
    std::vector<std::unique_ptr<stream_element>> elements;
    std::vector<std::unique_ptr<image_record>> images;
    std::vector<std::vector<uint8_t>> buffers;

    void append(uint8_t kind, std::vector<uint8_t> data, image_record* image = nullptr) {
        // Stored before the pointer is taken below: the element must point into the vector that
        // the stream owns, not into the parameter, which dies on return.
        buffers.push_back(std::move(data));
        auto e = std::make_unique<stream_element>();
        *e = stream_element{};
        e->kind = kind;
        e->data = buffers.back().data();
        e->length = static_cast<int64_t>(buffers.back().size());
        e->capacity = e->length;
        e->image = image;
        // Runs before the push_back, while back() is still the previous element, which gets linked
        // to the new one. The last element keeps the null next from its zeroed record, and that
        // ends the list.
        if (!elements.empty()) {
            elements.back()->next = e.get();
        }
        elements.push_back(std::move(e));
    }
    const stream_element* first() const {
        return elements.empty() ? nullptr : elements[0].get();
    }
};

// The payload is 14 bytes without sub-block lengths: the 11 characters of the identifier, the
// sub-block id 1, and the count with its low byte first. A count of 3 ends in 3, 0 and 65535 in
// 255, 255; a larger count would lose its high bits.
void append_loop(stream& s, int repeats) {
    std::vector<uint8_t> data = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 1};
    data.push_back(static_cast<uint8_t>(repeats & 0xFF));
    data.push_back(static_cast<uint8_t>(repeats >> 8));
    s.append(kind_application, data);
}

// Colour i of every table of 256 entries is (i * 40, 255 - i, 7) unless `colours` says
// otherwise; `table_size` entries when it is not 0.
void append_frame(stream& s, const gif_frame& f, const std::vector<rgb_colour>& colours = {},
                  int table_size = 256) {
    // The disposal sits from bit 2 up and the transparency flag in bit 0: disposal 2 with a
    // transparent index gives 9, disposal 3 without one gives 12.
    uint8_t packed = static_cast<uint8_t>((f.disposal << 2) | (f.transparent >= 0 ? 1 : 0));
    // The delay is 5 hundredths of a second, low byte first. An index of -1 is written as 0, which
    // is harmless because the flag bit is then clear.
    s.append(kind_graphic_control,
             {packed, 5, 0, static_cast<uint8_t>(std::max(f.transparent, 0))});
    auto image = std::make_unique<image_record>();
    *image = image_record{};
    // All 256 colours are filled whatever table_size says. Red wraps, so index 7 has red 280 - 256
    // = 24, but green differs for each index and keeps the default colours distinct.
    for (int i = 0; i < 256; ++i) {
        image->colours[i] = i < int(colours.size())
                                ? colours[size_t(i)]
                                : rgb_colour{uint8_t(i * 40), uint8_t(255 - i), 7};
    }
    image->colour_count = table_size;
    image->left = f.left;
    image->top = f.top;
    image->width = f.width;
    image->height = f.height;
    image->transparent = f.transparent;
    // The pixels are copied, so a test can still composite the same frame afterwards. The raw
    // image pointer is taken before the move below and stays valid, because moving a unique_ptr
    // does not move its record.
    s.append(kind_image, f.pixels, image.get());
    s.images.push_back(std::move(image));
}

// The frame records live in a vector beside the plan, so both can be returned from plan_of
// together; moving the vector keeps the address of its records.
struct planned {
    animation_plan plan{};
    std::vector<frame_record> frames;
};

// Counts the image elements first, because the planner is handed the number of frames along with
// an array that must already have that many records. Control and application elements get no
// record.
planned plan_of(const stream& s, int screen_width, int screen_height) {
    planned p;
    int count = 0;
    for (const auto& e : s.elements) {
        count += e->kind == kind_image ? 1 : 0;
    }
    p.frames.resize(size_t(count));
    context_record ctx;
    context_init(ctx, stderr, nullptr);
    plan_animation(ctx, s.first(), screen_width, screen_height, count, nullptr, p.frames.data(),
                   &p.plan);
    return p;
}

using rgba_canvas = std::vector<uint32_t>; // 0 for clear

// The GIF as a browser composites it, from the images themselves.
std::vector<rgba_canvas> gif_canvases(const std::vector<gif_frame>& frames,
                                      const std::vector<std::vector<rgb_colour>>& tables, int width,
                                      int height) {
    std::vector<rgba_canvas> shown;
    rgba_canvas canvas(size_t(width) * size_t(height), 0);
    for (size_t k = 0; k < frames.size(); ++k) {
        const gif_frame& f = frames[k];
        // Taken before the image is drawn, since disposal 3 brings back the canvas as it was
        // without this image.
        rgba_canvas before = canvas;
        for (int y = 0; y < f.height; ++y) {
            for (int x = 0; x < f.width; ++x) {
                int cx = f.left + x;
                int cy = f.top + y;
                int i = f.pixels[size_t(y * f.width + x)];
                // Pixels past the right or bottom edge are clipped and transparent ones leave the
                // canvas alone. Nothing checks for negative positions, so left and top must be at
                // least 0.
                if (cx >= width || cy >= height || i == f.transparent) {
                    continue;
                }
                // Must stay the same rule as the one in append_frame; otherwise the expected
                // canvas and the planner's input would describe different GIFs.
                rgb_colour c = i < int(tables[k].size())
                                   ? tables[k][size_t(i)]
                                   : rgb_colour{uint8_t(i * 40), uint8_t(255 - i), 7};
                canvas[size_t(cy * width + cx)] =
                    0xFF000000u | (uint32_t{c.red} << 16) | (uint32_t{c.green} << 8) | c.blue;
            }
        }
        // Recorded before the disposal, which takes effect only after the frame has been shown and
        // so changes what the next frame is drawn on.
        shown.push_back(canvas);
        // The image's whole rectangle becomes clear, not the background colour, and that includes
        // pixels the image itself left transparent. Disposals 0 and 1 leave the canvas as it is.
        if (f.disposal == 2) {
            for (int y = f.top; y < f.top + f.height && y < height; ++y) {
                for (int x = f.left; x < f.left + f.width && x < width; ++x) {
                    canvas[size_t(y * width + x)] = 0;
                }
            }
        } else if (f.disposal == 3) {
            canvas = before;
        }
    }
    return shown;
}

// Turns one sample into the form of the expected canvases: a palette entry of one byte, or four
// bytes of red, green, blue and alpha. Clear becomes 0 in both, whatever colour lies under alpha
// 0, so buffers can be compared word by word. With a transparent entry, that entry is number 0.
uint32_t rgba_of(const animation_plan& plan, const uint8_t* sample) {
    if (plan.use_palette == 1) {
        if (plan.transparent == 1 && sample[0] == 0) {
            return 0;
        }
        rgb_colour c = plan.palette[sample[0]];
        return 0xFF000000u | (uint32_t{c.red} << 16) | (uint32_t{c.green} << 8) | c.blue;
    }
    if (sample[3] == 0) {
        return 0;
    }
    return (uint32_t{sample[3]} << 24) | (uint32_t{sample[0]} << 16) | (uint32_t{sample[1]} << 8) |
           sample[2];
}

// An APNG decoder's output buffer: the frame before disposed as the candidate says, then the
// candidate rendered with its blend op.
struct apng_player {
    int width, height;
    rgba_canvas buffer, saved;
    // Empty until something has been rendered, so a disposal asked for by the first frame touches
    // no pixel.
    int32_t x = 0, y = 0, w = 0, h = 0; // the last frame's rectangle

    // Works in the order disposal, snapshot, drawing, and disposes the rectangle of the frame
    // before, not the candidate's own. The candidate must lie inside the canvas, as nothing here
    // clips it.
    void render(const animation_plan& plan, const frame_candidate& c) {
        if (c.dispose_before == dispose_background || c.dispose_before == dispose_previous) {
            for (int32_t row = y; row < y + h; ++row) {
                for (int32_t column = x; column < x + w; ++column) {
                    size_t at = size_t(row * width + column);
                    buffer[at] = c.dispose_before == dispose_background ? 0 : saved[at];
                }
            }
        }
        // Taken after the disposal and before the drawing: this is the state that the next
        // candidate returns to if it asks for dispose_previous.
        saved = buffer;
        int pb = plan.use_palette == 1 ? 1 : 4;
        for (int32_t row = 0; row < c.height; ++row) {
            for (int32_t column = 0; column < c.width; ++column) {
                uint32_t v = rgba_of(plan, c.samples + size_t(row * c.width + column) * size_t(pb));
                size_t at = size_t((c.y + row) * width + c.x + column);
                // Source replaces every pixel, clear ones included; over skips the clear ones.
                // There is no mixing of partial alpha: such a sample would be stored as it is and
                // fail the comparison, since expected pixels are either 0 or fully opaque.
                if (c.blend_op == blend_source || v != 0) {
                    buffer[at] = v;
                }
            }
        }
        x = c.x;
        y = c.y;
        w = c.width;
        h = c.height;
    }
};

struct play_result {
    int mismatches = 0;
    int candidates = 0;
    // One list for each frame after the first, so offered[0] belongs to the second frame. The
    // copied sample pointers dangle; only positions, sizes and operations may be read.
    std::vector<std::vector<frame_candidate>> offered; // samples already freed
};

// Plays the animation through the planner, writing candidate `pick(k, n)` of each frame, and
// counts the candidates whose result differs from the GIF's canvas.
play_result play(const std::vector<gif_frame>& frames, int width, int height,
                 const std::vector<std::vector<rgb_colour>>& tables, int (*pick)(int, int)) {
    stream s;
    for (size_t k = 0; k < frames.size(); ++k) {
        append_frame(s, frames[k], tables[k]);
    }
    // Declared before the canvas state and alive until after canvas_end, because the state is
    // begun with this plan and the later calls are handed these frame records.
    planned p = plan_of(s, width, height);
    std::vector<rgba_canvas> expected = gif_canvases(frames, tables, width, height);
    play_result result;
    canvas_state state;
    context_record ctx;
    context_init(ctx, stderr, nullptr);
    canvas_begin(ctx, &state, p.plan, p.frames.data());
    apng_player player{width, height, rgba_canvas(size_t(width * height), 0), {}};
    // The zeroed operations do not matter here: the remembered rectangle is still empty, so
    // nothing is disposed, and on a clear canvas source and over give the same result.
    frame_candidate first{};
    first.width = width;
    first.height = height;
    // Read between canvas_begin and the first canvas_advance, while the state still shows the
    // first frame.
    first.samples = state.shown;
    player.render(p.plan, first);
    result.mismatches += player.buffer == expected[0] ? 0 : 1;
    for (size_t k = 1; k < frames.size(); ++k) {
        frame_candidate candidates[max_candidates];
        int n = frame_candidates(&state, p.frames.data(), candidates);
        result.candidates += n;
        for (int i = 0; i < n; ++i) {
            // Each candidate is tried on its own copy, so that all start from the same buffer,
            // snapshot and rectangle, and a wrong one cannot disturb the others.
            apng_player trial = player;
            trial.render(p.plan, candidates[i]);
            result.mismatches += trial.buffer == expected[k] ? 0 : 1;
        }
        // The pick must lie in 0 to n - 1, so at least one candidate is needed: with n at 0,
        // last_candidate would give -1 and rotating_candidate would divide by zero.
        int chosen = pick(int(k), n);
        player.render(p.plan, candidates[chosen]);
        // The player and the state take the same candidate, and both do so before the samples are
        // freed below.
        canvas_advance(&state, candidates[chosen]);
        result.offered.emplace_back(candidates, candidates + n);
        for (int i = 0; i < n; ++i) {
            candidate_free(&candidates[i]);
        }
    }
    canvas_end(&state);
    return result;
}

// The seed is advanced through the reference, so the caller's later draws continue the same
// sequence. Every index is below `colours`, which must not be 0.
std::vector<uint8_t> random_pixels(int count, int colours, uint32_t& seed) {
    std::vector<uint8_t> pixels(static_cast<size_t>(count));
    for (uint8_t& p : pixels) {
        p = static_cast<uint8_t>(next_random(seed) % uint32_t(colours));
    }
    return pixels;
}

// 0, 1, ..., colours - 1, 0, 1, ... over `count` pixels.
std::vector<uint8_t> cycle(size_t count, int colours) {
    std::vector<uint8_t> pixels(count);
    for (size_t i = 0; i < count; ++i) {
        pixels[i] = static_cast<uint8_t>(i % size_t(colours));
    }
    return pixels;
}

int first_candidate(int, int) {
    return 0;
}
int last_candidate(int, int n) {
    return n - 1;
}
// With three candidates offered each time, frames 1, 2, 3 and 4 take candidates 1, 2, 0 and 1, so
// one animation mixes different kinds of written frames.
int rotating_candidate(int k, int n) {
    return k % n;
}

} // namespace

TEST(planner, plays_count_the_first_play) {
    struct loop_case {
        int repeats; // -1: no extension
        int plays;
    };
    // GIF counts the repeats after the first play, APNG all plays: 3 repeats make 4 plays. 0 means
    // endless in both and must not become 1, and 65535 must give 65536, which no longer fits 16
    // bits.
    const loop_case cases[] = {{-1, 1}, {0, 0}, {1, 2}, {3, 4}, {65535, 65536}};
    for (const loop_case& c : cases) {
        stream s;
        if (c.repeats >= 0) {
            append_loop(s, c.repeats);
        }
        append_frame(s, {0, 0, 1, 1, 0, -1, {0}});
        append_frame(s, {0, 0, 1, 1, 0, -1, {1}});
        EXPECT_EQ(plan_of(s, 1, 1).plan.num_plays, c.plays) << c.repeats;
    }
}

TEST(planner, a_transparent_entry_wherever_the_canvas_shows_through_or_a_slot_is_free) {
    struct entry_case {
        const char* name;
        std::vector<gif_frame> frames;
        int transparent;
        int bit_depth;
    };
    // The depth follows from the colours shown plus the clear entry, rounded up to 1, 2, 4 or 8
    // bits. Two colours and clear make 3 entries, so 2 bits; four colours fill 2 bits exactly and
    // leave no slot; four and clear make 5, so 4 bits. The last case has 16385 * 1025 = 16794625
    // pixels, just over the 4096 * 4096 = 16777216 that still fit with a palette.
    const entry_case cases[] = {
        // The 66-byte GIF of the report: 2x1, cleared to the background, then 1x1 drawn.
        {"exposed background", {{0, 0, 2, 1, 2, -1, {0, 1}}, {0, 0, 1, 1, 0, -1, {0}}}, 1, 2},
        {"a transparent pixel", {{0, 0, 2, 1, 0, 1, {0, 1}}, {0, 0, 2, 1, 0, -1, {0, 2}}}, 1, 2},
        {"first image smaller than the screen", {{0, 0, 1, 1, 0, -1, {0}}}, 1, 1},
        {"a free slot", {{0, 0, 3, 1, 0, -1, {0, 1, 2}}, {0, 0, 1, 1, 0, -1, {1}}}, 1, 2},
        {"no free slot", {{0, 0, 4, 1, 0, -1, {0, 1, 2, 3}}, {0, 0, 1, 1, 0, -1, {1}}}, 0, 2},
        {"the last frame's disposal shows nothing",
         {{0, 0, 2, 1, 0, -1, {0, 1}}, {0, 0, 2, 1, 2, -1, {1, 0}}},
         0,
         1},
        // Composited, a later transparent pixel is the opaque colour under it.
        {"a later transparent pixel over the opaque canvas",
         {{0, 0, 4, 1, 0, -1, {0, 1, 2, 3}}, {0, 0, 4, 1, 0, 1, {1, 1, 0, 2}}},
         0,
         2},
        {"a later transparent pixel over the cleared canvas",
         {{0, 0, 4, 1, 2, -1, {0, 1, 2, 3}}, {0, 0, 4, 1, 0, 1, {1, 1, 0, 2}}},
         1,
         4},
        // Frames as given blend each image over as it is, its transparent pixels as the entry.
        {"a later transparent pixel on a canvas beyond the budget",
         {{0, 0, 16385, 1025, 0, -1, cycle(16385 * 1025, 4)}, {0, 0, 4, 1, 0, 1, {1, 1, 0, 2}}},
         1,
         4},
    };
    for (const entry_case& c : cases) {
        stream s;
        for (const gif_frame& f : c.frames) {
            append_frame(s, f);
        }
        // A wider screen for the single image, which on 2x1 would skip the palette.
        int width = c.frames.size() == 1 ? 8 : c.frames[0].width;
        planned p = plan_of(s, width, c.frames[0].height);
        EXPECT_EQ(p.plan.use_palette, 1) << c.name;
        EXPECT_EQ(p.plan.transparent, c.transparent) << c.name;
        EXPECT_EQ(p.plan.bit_depth, c.bit_depth) << c.name;
    }
}

// One table shared by every frame keeps its order, unused entries too, behind a transparent
// entry only where the canvas shows clear; tables that differ, or one whose size would need more
// bits, are merged in the order of first use.
TEST(planner, a_shared_table_keeps_its_order) {
    struct order_case {
        const char* name;
        int first_disposal;
        int table_size;
        bool shared;
        std::vector<int> entries; // of indices 1, 3 and 7
        int entry_count;
        int transparent;
    };
    // The pixels use indices 1, 3, 5, 6 and 7. Kept in order, they stay put, or move up by one
    // behind a clear entry, giving 9 entries. Merged, they become entries 1 to 5, so index 7 lands
    // on 5. Tables that differ give 5 + 5 colours and clear, 11 in all; the table of 32 shrinks to
    // 5 colours and clear, 6 in all.
    const order_case cases[] = {
        {"shared", 0, 8, true, {1, 3, 7}, 8, 0},
        {"shared, the canvas cleared", 2, 8, true, {2, 4, 8}, 9, 1},
        {"local tables that differ", 0, 8, false, {1, 2, 5}, 11, 1},
        {"a table deeper than its colours", 0, 32, true, {1, 2, 5}, 6, 1},
    };
    for (const order_case& c : cases) {
        stream s;
        const std::vector<uint8_t> pixels[2] = {{1, 3, 5, 6, 7, 1}, {7, 6, 5, 3, 1, 1}};
        for (int k = 0; k < 2; ++k) {
            std::vector<rgb_colour> table;
            for (int i = 0; i < 8; ++i) {
                // Green is the frame number when the tables are to differ, so no colour of one
                // frame equals a colour of the other and merging cannot fold them together.
                table.push_back({uint8_t(i * 30), uint8_t(c.shared ? 9 : k), 1});
            }
            append_frame(s, {0, 0, 3, 2, k == 0 ? c.first_disposal : 0, -1, pixels[k]}, table,
                         c.table_size);
        }
        planned p = plan_of(s, 3, 2);
        ASSERT_EQ(p.plan.use_palette, 1) << c.name;
        EXPECT_EQ(p.plan.entry_count, c.entry_count) << c.name;
        EXPECT_EQ(p.plan.transparent, c.transparent) << c.name;
        const int indices[3] = {1, 3, 7};
        for (int n = 0; n < 3; ++n) {
            int entry = p.frames[0].entry_of[indices[n]];
            EXPECT_EQ(entry, c.entries[size_t(n)]) << c.name << " index " << indices[n];
            // Also checks the colour behind the entry: a right number in a palette filled in
            // another order would otherwise pass.
            EXPECT_EQ(p.plan.palette[entry].red, uint8_t(indices[n] * 30)) << c.name;
        }
    }
}

// Where the palette's chunks would cost more than RGB's whole data could, the file is RGB with a
// colour key: the least colour that no frame shows.
TEST(planner, the_tiniest_animations_skip_the_palette) {
    struct tiny_case {
        const char* name;
        std::vector<gif_frame> frames;
        int32_t screen_width;
        std::vector<rgb_colour> colours;
        int use_palette;
        int transparent;
        rgb_colour key;
    };
    // The gap at blue 2 tells a search for the least free colour from one that takes the next
    // after the last. With indices 0 and 1 shown the key is (0, 0, 2); when index 1 is transparent
    // its colour is never shown, so (0, 0, 1) is free although the table lists it.
    const std::vector<rgb_colour> black_shown = {{0, 0, 0}, {0, 0, 1}, {0, 0, 3}};
    const tiny_case cases[] = {
        {"one pixel", {{0, 0, 1, 1, 0, -1, {0}}}, 1, {}, 0, 0, {0, 0, 0}},
        {"black and the next colour shown",
         {{0, 0, 2, 1, 0, -1, {0, 1}}},
         2,
         black_shown,
         0,
         0,
         {0, 0, 2}},
        {"a transparent pixel", {{0, 0, 2, 1, 0, 1, {0, 1}}}, 2, black_shown, 0, 1, {0, 0, 1}},
        {"sixteen pixels of two colours",
         {{0, 0, 4, 4, 0, -1, std::vector<uint8_t>(16, 1)}},
         4,
         {},
         1,
         0,
         {0, 0, 0}},
        {"one pixel on a wider screen", {{0, 0, 1, 1, 0, -1, {0}}}, 8, {}, 1, 1, {0, 0, 0}},
    };
    for (const tiny_case& c : cases) {
        stream s;
        for (const gif_frame& f : c.frames) {
            append_frame(s, f, c.colours);
        }
        planned p = plan_of(s, c.screen_width, c.frames[0].height);
        EXPECT_EQ(p.plan.use_palette, c.use_palette) << c.name;
        EXPECT_EQ(p.plan.transparent, c.transparent) << c.name;
        // The key matters only without a palette; the keys in the palette cases are fillers and
        // are not compared.
        if (c.use_palette == 0) {
            EXPECT_EQ(p.plan.bit_depth, 8) << c.name;
            EXPECT_EQ(p.plan.key_found, 1) << c.name;
            EXPECT_EQ(p.plan.key.red, c.key.red) << c.name;
            EXPECT_EQ(p.plan.key.green, c.key.green) << c.name;
            EXPECT_EQ(p.plan.key.blue, c.key.blue) << c.name;
        }
    }
}

TEST(planner, every_candidate_reproduces_the_gif_canvas) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        // Each seed starts its own sequence, so a failing seed can be run alone and gives the same
        // animation. Screens are 3 to 12 wide and 3 to 10 high, with 2 to 7 frames.
        uint32_t r = seed;
        int width = 3 + int(next_random(r) % 10);
        int height = 3 + int(next_random(r) % 8);
        bool many_colours = seed % 5 == 0; // local tables beyond one palette: RGBA
        int colours = seed % 7 == 0 ? 2 : 6;
        std::vector<gif_frame> frames;
        std::vector<std::vector<rgb_colour>> tables;
        int count = 2 + int(next_random(r) % 6);
        for (int k = 0; k < count; ++k) {
            gif_frame f;
            // Draws from -1 to the width, and the clamp below turns -1 into 0, so the left edge
            // comes up more often. On a width of 3, the draws 0 to 4 give 0, 0, 1, 2, 3; the last
            // puts the image wholly off the screen, and others may overhang it.
            f.left = k == 0 ? 0 : int(next_random(r) % uint32_t(width + 2)) - 1;
            f.top = k == 0 ? 0 : int(next_random(r) % uint32_t(height + 2)) - 1;
            f.left = std::max(f.left, 0);
            f.top = std::max(f.top, 0);
            f.width = k == 0 ? width : 1 + int(next_random(r) % uint32_t(width));
            f.height = k == 0 ? height : 1 + int(next_random(r) % uint32_t(height));
            f.disposal = int(next_random(r) % 4);
            f.transparent = next_random(r) % 2 == 0 ? int(next_random(r) % uint32_t(colours)) : -1;
            f.pixels = random_pixels(f.width * f.height, colours, r);
            // Repeat the frame before now and then: nothing changes.
            if (k > 1 && next_random(r) % 4 == 0) {
                // The copy keeps the rectangle, pixels and transparent index. Only its own
                // disposal is reset; the frame it repeats keeps its disposal, which still runs
                // between the two.
                f = frames.back();
                f.disposal = 0;
            }
            frames.push_back(f);
            std::vector<rgb_colour> table;
            // Without many_colours the loop never runs and the empty table selects the default
            // colours. The blue value k keeps the tables of different frames apart.
            for (int i = 0; many_colours && i < 256; ++i) {
                table.push_back({uint8_t(next_random(r)), uint8_t(next_random(r)), uint8_t(k)});
            }
            tables.push_back(table);
        }
        // What is written for one frame decides what the next candidates start from, so the same
        // animation is played along three different histories.
        for (auto pick : {first_candidate, last_candidate, rotating_candidate}) {
            play_result result = play(frames, width, height, tables, pick);
            EXPECT_EQ(result.mismatches, 0) << "seed " << seed;
            // A frame without any candidate could not be written, so even an unchanged frame has
            // to offer one.
            EXPECT_GE(result.candidates, count - 1) << "seed " << seed;
        }
    }
}

TEST(planner, candidates_are_cropped_to_what_changed) {
    // A full-frame redraw that changes one pixel, then an identical frame.
    std::vector<uint8_t> pixels = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
    std::vector<uint8_t> changed = pixels;
    // Index 6 on a canvas 4 wide is x 2, y 1, which the check below encodes as 2 * 10 + 1 = 21.
    // The colour there goes from index 2 to index 0.
    changed[6] = 0;
    std::vector<gif_frame> frames = {
        {0, 0, 4, 3, 0, -1, pixels}, {0, 0, 4, 3, 0, -1, changed}, {0, 0, 4, 3, 0, -1, changed}};
    play_result result = play(frames, 4, 3, {{}, {}, {}}, first_candidate);
    EXPECT_EQ(result.mismatches, 0);
    ASSERT_EQ(result.offered.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        const frame_candidate& kept = result.offered[k][0];
        EXPECT_EQ(kept.dispose_before, dispose_none);
        EXPECT_EQ(kept.width, 1) << k;
        EXPECT_EQ(kept.height, 1) << k;
        // The position is pinned only for the changed pixel. The identical frame still needs a
        // rectangle of one pixel, but where it lies is left open.
        EXPECT_EQ(k == 0 ? kept.x * 10 + kept.y : 0, k == 0 ? 21 : 0);
    }
}

TEST(planner, blend_over_only_where_no_pixel_turns_clear) {
    // The second image is cleared away and the third draws one pixel of its area: the rest must
    // turn clear, which blending over the undisposed canvas cannot do.
    std::vector<gif_frame> frames = {
        {0, 0, 3, 1, 0, -1, {1, 2, 3}}, {0, 0, 3, 1, 2, -1, {2, 3, 1}}, {0, 0, 1, 1, 0, -1, {3}}};
    play_result result = play(frames, 3, 1, {{}, {}, {}}, last_candidate);
    EXPECT_EQ(result.mismatches, 0);
    ASSERT_EQ(result.offered.size(), 2u);
    // The canvas goes from colours 2, 3, 1 to 3, clear, clear. Blending over skips clear samples,
    // so without a disposal the last two pixels would keep their old colours.
    for (const frame_candidate& c : result.offered[1]) {
        EXPECT_FALSE(c.dispose_before == dispose_none && c.blend_op == blend_over);
    }
    // The second image changes all three pixels, so its written frame spans the whole row.
    // Disposing that to background clears the row, and then a candidate one pixel wide is enough.
    bool background_offered = false;
    for (const frame_candidate& c : result.offered[1]) {
        background_offered |= c.dispose_before == dispose_background && c.width == 1;
    }
    EXPECT_TRUE(background_offered);
}

// The same 16777216 pixels fit at one byte each and not at the four bytes of RGBA, so the budget
// counts bytes. At 65535 squared the product is 4294836225, beyond a signed 32-bit integer, so it
// has to be computed in a wider type.
TEST(planner, the_canvas_budget_leaves_huge_screens_to_the_frames_as_given) {
    animation_plan plan{};
    plan.use_palette = 1;
    plan.canvas_width = 4096;
    plan.canvas_height = 4096;
    EXPECT_EQ(canvases_fit(plan), 1);
    plan.use_palette = 0;
    EXPECT_EQ(canvases_fit(plan), 0);
    plan.canvas_width = plan.canvas_height = 65535;
    plan.use_palette = 1;
    EXPECT_EQ(canvases_fit(plan), 0);
}

// The plan keeps each frame's shown indices as bits: every word of the set, and its edges.
TEST(planner, index_sets_keep_every_index_of_the_marks) {
    // The pairs 63 and 64, 127 and 128, and 191 and 192 lie on either side of multiples of 64,
    // where a wrong word or shift would show; 0 and 255 are the ends of the range, and the empty
    // set must come back empty.
    const std::vector<std::vector<int>> cases = {
        {}, {0}, {63, 64}, {127, 128, 191, 192}, {255}, {0, 1, 62, 65, 200, 254, 255}};
    for (const std::vector<int>& indices : cases) {
        uint8_t marks[256] = {};
        for (int i : indices) {
            marks[i] = static_cast<uint8_t>(i % 2 == 0 ? 1 : 0xFF); // any value but 0 marks
        }
        index_set set;
        index_set_of_marks(marks, &set);
        // Left uninitialised on purpose of the check: all 256 marks must be written, the zeros
        // too. A mark of 0xFF comes back as 1, since the set keeps only whether an index was
        // marked.
        uint8_t back[256];
        marks_of_index_set(set, back);
        for (int i = 0; i < 256; ++i) {
            EXPECT_EQ(back[i], marks[i] != 0 ? 1 : 0) << i;
        }
    }
}
