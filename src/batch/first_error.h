// The one line of lumivert's messages that says why a file failed, for the batch's journal and
// summary. Called by the interim conversion of one file (convert_one) on the text lumivert
// printed, and by the tests with the message sequences of known failures.
#pragma once

#include <string>

// The line that says why, without its line end: the read-error summary when lumivert printed one
// (it says what -r would save), else the first line that reports a fault in its own words, else
// the first low-level line (a sub-block or LZW decoder line, libpng's jump return), else "".
// Informational lines (the banner, headings, "got a ... extension", image and colour summaries,
// the warnings that reading goes on after) never count. A leading "PATH: " is dropped, so an open
// error does not name the file twice in a summary that already names it.
std::string first_error_message(const std::string& messages, const std::string& path);
