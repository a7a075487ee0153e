#include "batch/summary.h"

#include <cstdio>

#include "batch/plan.h"

file_results results_of(const std::vector<journal_record>& records, size_t from) {
    file_results results;
    results.reserve(records.size() > from ? records.size() - from : 0);
    for (size_t i = from; i < records.size(); ++i) {
        file_result& result = results[records[i].path];
        // A file converted once stays converted: a record of a retried chunk that came later may
        // not find the input -d has renamed. Only the record of a failed rename after it says
        // otherwise.
        if (records[i].error_class == journal_rename_failed) {
            result.converted = false;
            result.first_error = &records[i].first_error;
        } else if (!result.converted) {
            result.converted = records[i].status == 0;
            result.first_error = &records[i].first_error;
            result.outputs = &records[i].outputs;
        }
    }
    return results;
}

std::string count_of_files(size_t count) {
    return std::to_string(count) + (count == 1 ? " file" : " files");
}

// A quote ends the quoting, an escaped quote follows, and the quoting begins again.
std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// --continue takes the paths, -O and --shard from the journal; what the journal does not hold
// (the hosts, the list's file, --no-sync) is given again.
static std::string resume_command(const batch_options& options) {
    std::string command = "lumivert-batch --continue -l " + shell_quoted(options.journal);
    for (const std::string& journal : options.more_journals) {
        command += " -l " + shell_quoted(journal);
    }
    if (!options.hosts.empty()) {
        command += " -S " + shell_quoted(options.hosts);
    }
    if (!options.letters.empty()) {
        command += " -o " + options.letters;
    }
    if (options.no_sync) {
        command += " --no-sync";
    }
    if (!options.root.empty()) {
        command += " --files-from " + shell_quoted(options.files_from) + " --root " +
                   shell_quoted(options.root);
    }
    return command;
}

// An error line may quote a file name; its line ends must not break the summary's lines.
static std::string one_line(const std::string& text) {
    std::string line;
    for (char c : text) {
        line += c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
    }
    return line;
}

int print_summary(const run_summary& summary, const batch_options& options) {
    std::string counts = std::to_string(summary.converted) + " converted, " +
                         std::to_string(summary.failures.size()) + " failed";
    if (summary.skipped > 0) {
        counts += ", " + std::to_string(summary.skipped) + " skipped";
    }
    if (summary.up_to_date > 0) {
        counts += ", " + std::to_string(summary.up_to_date) + " up to date";
    }
    if (summary.not_reached > 0) {
        counts += ", " + std::to_string(summary.not_reached) + " not reached";
    }
    fprintf(stderr, "lumivert-batch: %s: %s\n", count_of_files(summary.total).c_str(),
            counts.c_str());
    if (!summary.failures.empty()) {
        fprintf(stderr, "failed:\n");
        for (const auto& failure : summary.failures) {
            fprintf(stderr, "  %s: %s\n", shown_name(failure.first).c_str(),
                    one_line(failure.second).c_str());
        }
    }
    for (const std::string& note : summary.notes) {
        fprintf(stderr, "lumivert-batch: %s\n", note.c_str());
    }
    if (!summary.engine_error.empty()) {
        fprintf(stderr, "lumivert-batch: %s\n", summary.engine_error.c_str());
    }
    if (summary.interrupted || !summary.engine_error.empty()) {
        fprintf(stderr, "lumivert-batch: %s; to go on: %s\n",
                summary.interrupted ? "interrupted" : "the run is incomplete",
                resume_command(options).c_str());
    }
    if (summary.interrupted) {
        return 130;
    }
    if (!summary.engine_error.empty()) {
        return 1;
    }
    return summary.failures.empty() ? 0 : inputs_failed;
}
