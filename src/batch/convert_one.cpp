#include "batch/convert_one.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

std::vector<std::string> output_names(const std::string& path, int images) {
    std::vector<std::string> names;
    for (int image = 0; image < images; ++image) {
        // The first call has no buffer and only measures. The length leaves out the closing NUL,
        // so the buffer gets one byte more, and the resize below cuts that byte off again.
        int length = lumivert_output_name(path.c_str(), image, 0, nullptr, 0);
        std::string name(static_cast<size_t>(length) + 1, '\0');
        lumivert_output_name(path.c_str(), image, 0, &name[0], name.size());
        name.resize(static_cast<size_t>(length));
        names.push_back(name);
    }
    return names;
}

static void set_letter_options(lumivert_context* context, const std::string& letters) {
    lumivert_set_option(context, LUMIVERT_OPT_PROGRESS, 0);
    for (char letter : letters) {
        switch (letter) {
        case 'h':
            lumivert_set_option(context, LUMIVERT_OPT_HISTOGRAM, 1);
            break;
        case 'i':
            lumivert_set_option(context, LUMIVERT_OPT_INTERLACE, 1);
            break;
        case 'r':
            lumivert_set_option(context, LUMIVERT_OPT_RECOVER, 1);
            break;
        case 's':
            // The one letter that turns its option off; the others set theirs to 1.
            lumivert_set_option(context, LUMIVERT_OPT_SOFTWARE, 0);
            break;
        case 't':
            lumivert_set_option(context, LUMIVERT_OPT_SKIP_PLAIN_TEXT, 1);
            break;
        // Other letters, d among them, change nothing and raise no error.
        default:
            break;
        }
    }
}

int open_converter(file_converter& converter, const std::string& letters, lumivert_pool* pool) {
    converter.context = lumivert_context_create(pool);
    converter.alone = lumivert_context_create(nullptr);
    if (converter.context == nullptr || converter.alone == nullptr) {
        // One context without the other is no use: both are given up, and both pointers are null
        // again when -1 goes back.
        close_converter(converter);
        return -1;
    }
    // The messages are dropped: the failure line and the outputs come from the result.
    set_letter_options(converter.context, letters);
    set_letter_options(converter.alone, letters);
    return 0;
}

void close_converter(file_converter& converter) {
    lumivert_context_free(converter.context);
    lumivert_context_free(converter.alone);
    converter.context = nullptr;
    converter.alone = nullptr;
}

// The line of a failure in the summary. libpng says only "Write Error" when a write fails: the
// system's reason follows it. Running out of memory prints nothing into the messages, which
// the library's words for the code then stand for.
static std::string failure_line(const lumivert_result& result) {
    std::string line = result.message;
    if (result.error == LUMIVERT_E_WRITE && result.system_error > 0 &&
        line == "libpng error: Write Error") {
        line += std::string(": ") + strerror(result.system_error);
    }
    if (line.empty() && result.error != LUMIVERT_OK) {
        line = lumivert_strerror(result.error);
    }
    return line.empty() ? "lumivert failed with status " + std::to_string(result.status) : line;
}

file_outcome convert_one_file(file_converter& converter, const std::string& path,
                              const std::string& output_dir) {
    file_outcome outcome;
    // A GIF file of this size holds some hundreds of kilobytes of pixels at least: enough for
    // several of the pool's pieces.
    static constexpr off_t large_file = 64 * 1024;
    struct stat input;
    bool large = stat(path.c_str(), &input) == 0 && input.st_size >= large_file;
    lumivert_result result{};
    lumivert_convert_path(large ? converter.context : converter.alone, path.c_str(),
                          output_dir.empty() ? nullptr : output_dir.c_str(), &result);
    outcome.status = result.status;
    outcome.images = result.images;
    outcome.error = result.error;
    for (int output = 0; output < result.output_count; ++output) {
        outcome.outputs.push_back(result.outputs[output]);
    }
    if (outcome.status != 0) {
        outcome.first_error = failure_line(result);
    }
    return outcome;
}
