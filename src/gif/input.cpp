#include "gif/input.h"

#include "settings/settings.h"

int terminator_seen;
read_error_record read_error_state;

int read_exact(FILE* input, void* buffer, size_t n) {
    return fread(buffer, 1, n, input) == n ? 0 : 1;
}

int read_sub_block(FILE* input, uint8_t* buffer) {
    uint8_t length;
    if (read_exact(input, &length, 1) != 0) {
        fprintf(stderr, "error in getting DataBlock size\n");
        return -1;
    }
    terminator_seen = length == 0 ? 1 : 0;
    if (length == 0) {
        return 0;
    }
    if (read_exact(input, buffer, length) != 0) {
        fprintf(stderr, "error in reading DataBlock\n");
        return -1;
    }
    return length;
}

// The summary is printed in pieces that make one line; the pieces depend on what -r would save.
int report_read_error(int broken_image) {
    int complete = read_error_state.complete_image_count;
    if (options.recover_corrupt == 1) {
        return complete;
    }
    if (read_error_state.read_error_reported == 1) {
        return -1;
    }
    if (complete <= 0 && broken_image == 0) {
        return -1;
    }
    fprintf(stderr, "image reading error, use option -r to recover ");
    if (complete > 0) {
        fprintf(stderr, "%d complete image%s ", complete, complete > 1 ? "s" : "");
        if (broken_image == 1) {
            fprintf(stderr, "and ");
        }
    }
    if (broken_image == 1) {
        fprintf(stderr, "partial data of a broken image");
    }
    fprintf(stderr, "\n");
    read_error_state.read_error_reported = 1;
    return -1;
}
