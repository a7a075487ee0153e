// The batch's reading of lumivert's messages, and its journal lines.
#include <gtest/gtest.h>

#include "batch/first_error.h"
#include "batch/journal.h"

struct message_case {
    const char* what;
    const char* messages;
    const char* expected;
};

static constexpr message_case message_cases[] = {
    {"a full disk: libpng's report, not the colour summary before it or the jump after it",
     "lumivert 0.6 (beta) compiled x\nreading 48 by 48 GIF image\nend of GIF data stream\n"
     "26 colors used, highest color 25, palette, bitdepth 8\nlibpng error: Write Error\n"
     "setjmp returns error condition\n",
     "libpng error: Write Error"},
    {"a full disk seen at the close",
     "6 colors used, highest color 5, palette, bitdepth 4\n"
     "a/p.png: No space left on device\n",
     "a/p.png: No space left on device"},
    {"a plain text extension: the first of its three lines",
     "got a 'Comment Extension' extension\nPlain Text Extensions are currently not supported\n"
     "if you actually have such files, please wait for an update of lumivert\n"
     "or use option -t to discard all ptes\n",
     "Plain Text Extensions are currently not supported"},
    {"a broken header: the reader's line, not the sub-block reader's",
     "a/p.gif:\nerror in reading DataBlock\nEOF / read error on image data\n",
     "EOF / read error on image data"},
    {"a truncated file: the read-error summary, without its trailing space",
     "reading 48 by 48 GIF image\nerror in reading DataBlock\nEOF / read error on image data\n"
     "image reading error, use option -r to recover 1 complete image \n",
     "image reading error, use option -r to recover 1 complete image"},
    {"an open error names the file once", "a/p.gif: Permission denied\n", "Permission denied"},
    {"not a GIF, after a warning that reading goes on",
     "LUMIVERT_THREADS=x is not a whole number from 1 up; using 4 threads\nnot a GIF file\n",
     "not a GIF file"},
    {"only low-level lines", "ran off the end of my bits\ncircular table entry BIG ERROR\n",
     "ran off the end of my bits"},
    {"progress rewritten with carriage returns", " 0%\r50%\rlibpng error: Write Error\n",
     "libpng error: Write Error"},
    {"nothing but information", "lumivert 0.6 (beta)\nnumber of images 0\n", ""},
};

TEST(first_error, picks_the_line_that_says_why) {
    for (const message_case& c : message_cases) {
        EXPECT_EQ(first_error_message(c.messages, "a/p.gif"), c.expected) << c.what;
    }
}

TEST(journal, record_lines_survive_any_name) {
    journal_record record;
    record.status = 1;
    record.images = 2;
    record.path = "/a/two\nlines\twith\\back\rslash.gif";
    record.first_error = "x\ty";
    record.outputs = {"/a/o.png", "/a/o.p01"};
    std::string line = journal_record_line(record);
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    journal_record back;
    ASSERT_EQ(journal_parse_record(line.substr(0, line.size() - 1), back), 0);
    EXPECT_EQ(back.status, 1);
    EXPECT_EQ(back.images, 2);
    EXPECT_EQ(back.path, record.path);
    EXPECT_EQ(back.first_error, record.first_error);
    EXPECT_EQ(back.outputs, record.outputs);
    for (const char* broken : {"file\t0", "file\tx\t1\t/a.gif\t", "run\t1\t\t", ""}) {
        EXPECT_EQ(journal_parse_record(broken, back), 1) << broken;
    }
}
