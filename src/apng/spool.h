// The frame spool of lumivert-apng: while the stream is read, each decoded image's pixels go to
// a temporary file and leave memory, with the indices it shows on the canvas noted first, which
// is all that the colour plan needs of them (the first once a second comes: a stream of one
// image needs no file). The animation writer then loads one frame at a time back. So the memory
// of an animation follows the frames in flight, not the number of frames.
// The animation driver owns the spool; the file is unlinked from the start, so that no exit
// leaves it behind.
#pragma once

#include <cstdint>
#include <cstdio>

#include "apng/planner.h"
#include "store/store.h"

namespace lumivert {

struct frame_spool {
    FILE* file;
    // The file could not take an image: that image and every later one stay in memory.
    int failed;
    int first_held; // the first image is in memory until a second comes
    int64_t length;
    int count;
    int capacity;
    stream_element** images; // in stream order
    int64_t* offsets;        // -1 for an image that stayed in memory
    index_set* shown;        // as mark_shown_indices marks them
    int32_t canvas_width;
    int32_t canvas_height;
};

void spool_init(frame_spool& spool);
// Takes every image of the store after the last one taken: notes the indices it shows and moves
// its pixels to the file. 0, or 1 when memory ran out (the record says so).
int spool_take(frame_spool& spool, context_record& ctx, stream_store& store);
// Puts image k's pixels back into its element. 0; 1 when memory ran out (the record says so);
// -1 when the file could not give them back.
int spool_load(frame_spool& spool, context_record& ctx, int k);
// Frees what spool_load put back; an image that never left memory stays.
void spool_unload(frame_spool& spool, int k);
void spool_close(frame_spool& spool);

} // namespace lumivert
