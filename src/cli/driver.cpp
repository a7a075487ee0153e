#include "cli/driver.h"

#include <cstdlib>
#include <cstring>

#include "apng/apng.h"
#include "cli/options.h"
#include "cli/output.h"
#include "gif/reader.h"
#include "png/writer.h"
#include "store/store.h"

static bool ends_with(const std::string& name, const char* ending) {
    size_t n = strlen(ending);
    return name.size() >= n && name.compare(name.size() - n, n, ending) == 0;
}

size_t output_suffix_position(const std::string& name) {
    // Only these exact spellings count as a GIF ending; anything else falls to the last-dot rule.
    static constexpr const char* gif_endings[] = {".gif", ".GIF", "_gif", "_GIF"};
    for (const char* ending : gif_endings) {
        if (ends_with(name, ending)) {
            return name.size() - 4;
        }
    }
    size_t position = name.find_last_of("./\\");
    if (position != std::string::npos && name[position] == '.') {
        return position;
    }
    return name.size();
}

struct walk_result {
    int failed;          // an output could not be created, or an image was not written
    int overwrote_input; // an output took the input's own name
};

static walk_result write_images(stream_store& store, const std::string& input_name,
                                int image_count) {
    walk_result result{0, 0};
    std::string output_name = input_name;
    size_t suffix = output_suffix_position(output_name);
    output_name.replace(suffix, std::string::npos, ".png");
    int ordinal = 0;
    stream_element* run_start = nullptr;
    for (stream_element* element = store.first; element != nullptr; element = element->next) {
        if (run_start == nullptr) {
            run_start = element;
        }
        if (element->kind != kind_image) {
            continue;
        }
        ++ordinal;
        // The output that takes the input's own name replaces it whatever its mode, as the
        // conversion of a file in place always has.
        int replaces_input = output_name == input_name ? 1 : 0;
        FILE* output = open_beside(output_name, 1 - replaces_input);
        if (output == nullptr) {
            report_file_error(output_name);
            result.failed = 1;
            return result;
        }
        int failed =
            write_image_png(store, run_start, element, output, ordinal == image_count ? 1 : 0);
        result.failed |= finish_beside(output, output_name, failed);
        result.overwrote_input |= replaces_input;
        run_start = nullptr;
        char numbered[24];
        snprintf(numbered, sizeof numbered, ".p%02d", ordinal);
        output_name.replace(suffix, std::string::npos, numbered);
    }
    return result;
}

static void rename_source(const std::string& input_name) {
    if (input_name.empty()) {
        return;
    }
    std::string new_name = input_name;
    new_name.back() = '_';
    if (new_name == input_name) {
        return;
    }
    // Failures here are deliberately silent: the conversion itself has succeeded.
    remove(new_name.c_str());
    rename(input_name.c_str(), new_name.c_str());
}

// The stream read into the store and the input closed; the count of images, after which the
// store is released again when there is nothing to write. Running out of memory ends the
// program at once: the decoder has printed why.
static int read_whole_stream(stream_store& store, FILE* input) {
    store_init(store, stderr);
    gif_decoder* decoder = create_decoder(store, options, input, stdout, stderr);
    int count = decoder == nullptr ? -1 : read_gif_stream(*decoder);
    free_decoder(decoder);
    fclose(input);
    if (store.out_of_memory == 1) {
        store_release(store);
        exit(1);
    }
    if (count >= 0) {
        fprintf(stdout, "number of images %d\n", count);
        fflush(stdout);
    }
    if (count <= 0) {
        store_release(store);
    }
    return count;
}

int convert_stream(const char* input_name, FILE* input, int from_stdin) {
    if (input == nullptr) {
        return 1;
    }
    stream_store store;
    int count = read_whole_stream(store, input);
    if (count <= 0) {
        return 1;
    }
    walk_result result = write_images(store, input_name, count);
    store_release(store);
    if (result.failed != 0) {
        return 1;
    }
    // An output that replaced the input leaves nothing to rename: renaming would move the
    // result itself out of the way.
    if (options.rename_source == 1 && from_stdin == 0 && result.overwrote_input == 0) {
        rename_source(input_name);
    }
    return 0;
}

int convert_animation(const char* input_name, FILE* input) {
    if (input == nullptr) {
        return 1;
    }
    std::string output_name = input_name;
    output_name.replace(output_suffix_position(output_name), std::string::npos, ".apng");
    // The animation would replace the very GIF it is made from.
    if (output_name == input_name) {
        fclose(input);
        fprintf(stderr, "%s: the input has its output's name, not converted\n", input_name);
        return 1;
    }
    stream_store store;
    int count = read_whole_stream(store, input);
    if (count <= 0) {
        return 1;
    }
    FILE* output = open_beside(output_name, 0);
    if (output == nullptr) {
        report_file_error(output_name);
        store_release(store);
        return 1;
    }
    int failed = finish_beside(output, output_name, write_animation(store, output, count));
    store_release(store);
    return failed;
}
