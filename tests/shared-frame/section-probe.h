#pragma once

// The test's own hold on the "qrm_grabber" section, made with the platform's calls directly and
// not through the plug-in: a second, independent mapping that sees what another process sees.

#include <stdint.h>
#include <string>
#include <vector>

struct section_probe {
	uint8_t *view;
	// Bytes mapped at `view`; on Linux the object's exact size.
	uint64_t size;
	intptr_t handle;
};

// Creates a fresh section of `size` bytes, readable and writable, filled with `fill`. On Linux the
// object gets `mode` (which may be one the plug-in refuses); Windows ignores it. False when a
// section of the name exists already or creation fails.
bool probe_create(section_probe *probe, uint32_t size, uint8_t fill, unsigned mode = 0600);

// Maps the whole section that exists under the name, read-write. False when there is none.
bool probe_open(section_probe *probe);

// Lets the section go (nothing for a probe that holds none, such as a zeroed one); on Windows it vanishes with its last
// hold, on Linux the name stays.
void probe_release(section_probe *probe);

bool section_exists();

// Removes whatever a test left under the name (Linux); Windows names vanish by themselves.
void remove_section_name();

// The same for the completion mark "qrm_grabber.done" beside the section.
bool probe_open_mark(section_probe *probe);
bool mark_exists();
void remove_mark_name();

uint32_t probe_u32(const section_probe *probe, uint64_t offset);
void probe_put_u32(section_probe *probe, uint64_t offset, uint32_t value);
std::vector<uint8_t> probe_bytes(const section_probe *probe, uint64_t offset, uint64_t count);
