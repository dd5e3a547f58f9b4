#pragma once

#include <stdint.h>

// The named section "qrm_grabber" as the running platform provides it: a Win32 file mapping on
// Windows, POSIX shared memory elsewhere. The publisher calls it only through `shm_platform`,
// which tests point at a double that fails on demand.
struct shm_platform_ops {
	// Creates the section with `size` bytes, or opens the one that exists. Null on failure.
	void *(*create_or_open)(uint32_t size);
	// Maps the first `size` bytes for reading and writing. Null on failure.
	uint8_t *(*map)(void *section, uint32_t size);
	void (*flush)(uint8_t *view, uint32_t bytes);
	void (*unmap)(void *section, uint8_t *view);
	// Releases this process's hold on the section. False on failure.
	bool (*close)(void *section);
	// The error code of the last failed call above, on this thread.
	unsigned long (*last_error)(void);
};

extern const shm_platform_ops shm_platform_native;
extern const shm_platform_ops *shm_platform;
