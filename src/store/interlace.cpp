#include "store/interlace.h"

namespace lumivert {

static int32_t pass1_rows(int32_t h) {
    return (h + 7) / 8;
}

static int32_t pass2_rows(int32_t h) {
    return (h + 3) / 8;
}

static int32_t pass3_rows(int32_t h) {
    return (h + 1) / 4;
}

int32_t stored_row_of(int32_t h, int32_t r) {
    if (r % 8 == 0) {
        return r / 8;
    }
    if (r % 8 == 4) {
        return (r - 4) / 8 + pass1_rows(h);
    }
    if (r % 4 == 2) {
        return (r - 2) / 4 + pass1_rows(h) + pass2_rows(h);
    }
    return (r - 1) / 2 + pass1_rows(h) + pass2_rows(h) + pass3_rows(h);
}

// The pass is found by comparing the candidate display row with the height; for positions in
// range this agrees with comparing the position with the pass sizes.
int32_t display_row_of(int32_t h, int32_t s) {
    if (int64_t{8} * s < h) {
        return 8 * s;
    }
    int32_t s1 = s - pass1_rows(h);
    if (int64_t{8} * s1 + 4 < h) {
        return 8 * s1 + 4;
    }
    int32_t s2 = s1 - pass2_rows(h);
    if (int64_t{4} * s2 + 2 < h) {
        return 4 * s2 + 2;
    }
    int32_t s3 = s2 - pass3_rows(h);
    return 2 * s3 + 1;
}

int32_t display_rows_complete(int32_t h, int32_t stored_rows) {
    int32_t even_rows = pass1_rows(h) + pass2_rows(h) + pass3_rows(h);
    if (stored_rows <= 0) {
        return 0;
    }
    // Row 1 is the first of the last pass.
    if (stored_rows < even_rows) {
        return 1;
    }
    int64_t rows = 2 * int64_t{stored_rows - even_rows} + 1;
    return rows < h ? static_cast<int32_t>(rows) : h;
}

} // namespace lumivert
