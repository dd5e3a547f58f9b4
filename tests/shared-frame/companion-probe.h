#pragma once

// The completion mark "qrm_grabber.done" made by hand, the way each platform's publisher makes
// it: a named file mapping on Windows, a POSIX object written with pwrite on Linux.

#include <stdint.h>
#include <vector>

// A finished mark naming `header`, owned by this process, with the given magic.
std::vector<uint8_t> companion_probe_mark(const uint32_t (&header)[4], uint32_t magic);
// False when it could not be made.
bool companion_probe_create(const std::vector<uint8_t> &bytes);
void companion_probe_release();
