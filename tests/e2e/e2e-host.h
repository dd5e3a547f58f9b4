#pragma once

#include "headless-host.h"

// The one libobs of the test run, which the test environment of frame-capture-e2e-test.cpp starts
// and stops, and the reader programs from the command line.
extern headless_host e2e_host;
extern const char *e2e_reader_path;
extern const char *e2e_library_reader_path;
