#include "batch/convert_one.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "batch/first_error.h"
#include "cli/driver.h"

std::vector<std::string> output_names(const std::string& path, int images) {
    std::string stem = path.substr(0, output_suffix_position(path));
    std::vector<std::string> names;
    for (int image = 0; image < images; ++image) {
        char suffix[16];
        if (image == 0) {
            snprintf(suffix, sizeof suffix, ".png");
        } else {
            snprintf(suffix, sizeof suffix, ".p%02d", image);
        }
        names.push_back(stem + suffix);
    }
    return names;
}

static int images_in(const std::string& messages) {
    static constexpr char count_line[] = "\nnumber of images ";
    size_t at = messages.rfind(count_line);
    return at == std::string::npos ? 0 : atoi(messages.c_str() + at + strlen(count_line));
}

static ssize_t collect_message(void* cookie, const char* text, size_t length) {
    static_cast<std::string*>(cookie)->append(text, length);
    return static_cast<ssize_t>(length);
}

int open_converter(file_converter& converter, const lumivert_options& options,
                   lumivert_pool* pool) {
    cookie_io_functions_t functions{};
    functions.write = collect_message;
    converter.messages = fopencookie(&converter.text, "w", functions);
    converter.context = lumivert_context_create(&options, pool);
    converter.alone = lumivert_context_create(&options, nullptr);
    if (converter.messages == nullptr || converter.context == nullptr ||
        converter.alone == nullptr) {
        close_converter(converter);
        return -1;
    }
    // Unbuffered, as the library's own message streams are: nothing waits in a buffer when a
    // conversion ends.
    setvbuf(converter.messages, nullptr, _IONBF, 0);
    lumivert_set_message_files(converter.context, converter.messages, converter.messages);
    lumivert_set_message_files(converter.alone, converter.messages, converter.messages);
    return 0;
}

void close_converter(file_converter& converter) {
    lumivert_context_free(converter.context);
    lumivert_context_free(converter.alone);
    if (converter.messages != nullptr) {
        fclose(converter.messages);
    }
    converter.context = nullptr;
    converter.alone = nullptr;
    converter.messages = nullptr;
}

lumivert_options options_of_letters(const std::string& letters) {
    lumivert_options options;
    lumivert_options_init(&options);
    options.show_progress = 0;
    for (char letter : letters) {
        switch (letter) {
        case 'h':
            options.write_histogram = 1;
            break;
        case 'i':
            options.write_interlaced = 1;
            break;
        case 'r':
            options.recover_corrupt = 1;
            break;
        case 's':
            options.write_software = 0;
            break;
        case 't':
            options.skip_plain_text = 1;
            break;
        default:
            break;
        }
    }
    return options;
}

file_outcome convert_one_file(file_converter& converter, const std::string& path,
                              const std::string& output_dir) {
    file_outcome outcome;
    converter.text.clear();
    // A GIF file of this size holds some hundreds of kilobytes of pixels at least: enough for
    // several of the pool's pieces.
    static constexpr off_t large_file = 64 * 1024;
    struct stat input;
    bool large = stat(path.c_str(), &input) == 0 && input.st_size >= large_file;
    lumivert_result result{};
    lumivert_convert_path(large ? converter.context : converter.alone, path.c_str(),
                          output_dir.empty() ? nullptr : output_dir.c_str(), &result);
    fflush(converter.messages);
    outcome.messages.swap(converter.text);
    outcome.status = result.status;
    outcome.images = images_in(outcome.messages);
    size_t slash = path.find_last_of('/');
    std::string placed_path = output_dir.empty() ? path
                              : slash == std::string::npos
                                  ? output_dir + "/" + path
                                  : output_dir + "/" + path.substr(slash + 1);
    for (const std::string& name : output_names(placed_path, outcome.images)) {
        if (access(name.c_str(), F_OK) == 0) {
            outcome.outputs.push_back(name);
        }
    }
    if (outcome.status != 0) {
        outcome.first_error = first_error_message(outcome.messages, path);
        if (outcome.first_error.empty() && outcome.images == 0 &&
            outcome.messages.find("\nnumber of images 0") != std::string::npos) {
            outcome.first_error = "number of images 0";
        } else if (outcome.first_error.empty()) {
            outcome.first_error = "lumivert failed with status " + std::to_string(outcome.status);
        }
    }
    return outcome;
}
