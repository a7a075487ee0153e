// lumivert-batch --worker: a job of GNU parallel on some host, its chunk of the plan on standard
// input and the records of its files on standard output. Called by lumivert-batch's main.
#pragma once

#include "batch/options.h"

// The exit status of the job: 0 when every record was printed.
int worker_main(const batch_options& options);
