#include "cli/driver.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "apng/apng.h"
#include "cli/options.h"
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

static void report_file_error(const std::string& name) {
    fprintf(stderr, "%s: %s\n", name.c_str(), strerror(errno));
}

// A full disk often shows only when the last buffered bytes are written at the close; an image
// whose file did not close cleanly has failed.
static int close_output(FILE* output, const std::string& name, int write_failed) {
    if (fclose(output) != 0 && write_failed == 0) {
        report_file_error(name);
        return 1;
    }
    return write_failed;
}

struct walk_result {
    int failed;          // an output could not be created, or an image was not written
    int overwrote_input; // an output took the input's own name
};

// An output that must not be seen half-written (one that takes the input's own name, so that a
// failed write leaves the GIF as it was; an animation, so that a failure never leaves a broken
// file or replaces an older one) is written to a temporary file in the same directory. It gets
// the permissions of the file it replaces, or those a new file would get.
static FILE* open_beside(const std::string& output_name, std::string& temporary_name) {
    size_t slash = output_name.find_last_of('/');
    temporary_name = slash == std::string::npos ? std::string() : output_name.substr(0, slash + 1);
    temporary_name += ".lumivert-XXXXXX";
    int fd = mkstemp(&temporary_name[0]);
    if (fd < 0) {
        return nullptr;
    }
    struct stat replaced;
    if (stat(output_name.c_str(), &replaced) == 0) {
        fchmod(fd, replaced.st_mode & 07777);
    } else {
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    FILE* output = fdopen(fd, "wb");
    if (output == nullptr) {
        int error = errno;
        close(fd);
        remove(temporary_name.c_str());
        errno = error;
    }
    return output;
}

// The temporary file takes its place only when it was written and closed without error;
// otherwise it goes, and whatever had the name stays.
static int finish_beside(const std::string& temporary_name, const std::string& output_name,
                         int failed) {
    if (failed == 0 && rename(temporary_name.c_str(), output_name.c_str()) != 0) {
        report_file_error(output_name);
        failed = 1;
    }
    if (failed != 0) {
        remove(temporary_name.c_str());
    }
    return failed;
}

static walk_result write_images(const std::string& input_name, int image_count) {
    walk_result result{0, 0};
    std::string output_name = input_name;
    size_t suffix = output_suffix_position(output_name);
    output_name.replace(suffix, std::string::npos, ".png");
    std::string temporary_name;
    int ordinal = 0;
    stream_element* run_start = nullptr;
    for (element_list.current = element_list.head.next; element_list.current != nullptr;
         element_list.current = element_list.current->next) {
        stream_element* element = element_list.current;
        if (run_start == nullptr) {
            run_start = element;
        }
        if (element->kind != kind_image) {
            continue;
        }
        ++ordinal;
        int replaces_input = output_name == input_name ? 1 : 0;
        FILE* output = replaces_input == 1 ? open_beside(output_name, temporary_name)
                                           : fopen(output_name.c_str(), "wb");
        if (output == nullptr) {
            report_file_error(output_name);
            result.failed = 1;
            return result;
        }
        int failed = write_image_png(run_start, element, output, ordinal == image_count ? 1 : 0);
        failed = close_output(output, output_name, failed);
        if (replaces_input == 1) {
            failed = finish_beside(temporary_name, output_name, failed);
            result.overwrote_input = 1;
        }
        result.failed |= failed;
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
// store is released again when there is nothing to write.
static int read_whole_stream(FILE* input) {
    store_reset();
    int count = read_gif_stream(input);
    fclose(input);
    if (count >= 0) {
        fprintf(stdout, "number of images %d\n", count);
        fflush(stdout);
    }
    if (count <= 0) {
        store_release();
    }
    return count;
}

int convert_stream(const char* input_name, FILE* input, int from_stdin) {
    if (input == nullptr) {
        return 1;
    }
    int count = read_whole_stream(input);
    if (count <= 0) {
        return 1;
    }
    walk_result result = write_images(input_name, count);
    store_release();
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
    int count = read_whole_stream(input);
    if (count <= 0) {
        return 1;
    }
    std::string temporary_name;
    FILE* output = open_beside(output_name, temporary_name);
    if (output == nullptr) {
        report_file_error(output_name);
        store_release();
        return 1;
    }
    int failed = write_animation(output, count);
    failed = close_output(output, output_name, failed);
    failed = finish_beside(temporary_name, output_name, failed);
    store_release();
    return failed;
}
