/*
 * Hands the command line to lumivert_main and exits with its status.
 */
#include "cli/entry.h"

int main(int argc, char** argv) {
    return lumivert_main(argc, argv);
}
