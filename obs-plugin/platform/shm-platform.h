#pragma once

#include <stddef.h>
#include <stdint.h>

// The named section "qrm_grabber" and its completion mark "qrm_grabber.done" as the running
// platform provides them: Win32 file mappings on Windows, POSIX shared memory elsewhere. The
// publisher calls them only through `shm_platform`, which tests point at a double that fails on
// demand.
//
// The publisher writes and reads through `write` and `read`, never through the view itself: on
// POSIX any process of the same user can shrink the object, and a store into a mapping of a
// shrunk object raises SIGBUS in OBS. There the view is only a token; frames go into the
// section's mapping through the kernel (process_vm_writev), which stops short instead of
// faulting, or, where the kernel refuses that, through the descriptor. A Windows section cannot
// shrink under a view, so there they are plain copies into the view.
// Room for what the platform keeps of one open object, held in the instance's record, so that
// opening the section or the mark asks the host for no memory.
struct shm_object_slot {
	uint64_t words[6];
};

// What taking the mark's owner lock (qrm_mark_flag_owner_locks) came to.
enum shm_mark_lock {
	SHM_MARK_LOCKED,
	// Another publisher holds it: it runs, wherever it runs.
	SHM_MARK_LOCK_HELD,
	// No such lock here (Windows, or a kernel or sandbox that refuses it): the owner is judged by
	// its id and start time.
	SHM_MARK_LOCK_UNAVAILABLE,
};

struct shm_platform_ops {
	// Creates the section with `size` bytes, or opens the one that exists. Null on failure. The
	// handle may live in `slot`, which must outlast it.
	void *(*create_or_open)(shm_object_slot *slot, uint32_t size);
	// Maps the first `size` bytes for reading and writing. Null on failure.
	uint8_t *(*map)(void *section, uint32_t size);
	void (*flush)(uint8_t *view, uint32_t bytes);
	void (*unmap)(void *section, uint8_t *view);
	// Releases this process's hold on the section. False on failure.
	bool (*close)(void *section);
	// The error code of the last failed call above, on this thread.
	unsigned long (*last_error)(void);

	bool (*write)(void *section, uint8_t *view, uint32_t offset, const void *bytes, uint32_t count);
	bool (*read)(void *section, uint8_t *view, uint32_t offset, void *bytes, uint32_t count);
	// False once the name no longer leads to this section or mark: another process removed,
	// replaced or renamed it, and readers opening the name no longer find what we write.
	bool (*still_named)(void *section_or_mark);

	// The completion mark beside the section: created or opened with `size` bytes, under the
	// same rules as the section, its handle in `slot`. Null on failure, with last_error set:
	// shm_error_being_made while the publisher that created it has not sized it yet.
	void *(*open_mark)(shm_object_slot *slot, uint32_t size);
	bool (*write_mark)(void *mark, uint32_t offset, const void *bytes, uint32_t count);
	bool (*read_mark)(void *mark, uint32_t offset, void *bytes, uint32_t count);
	void (*close_mark)(void *mark);
	// Takes the owner lock on the mark, without waiting; closing the mark, or dying, lets it go.
	// A child that fork() makes of this process never keeps it.
	shm_mark_lock (*lock_mark)(void *mark);

	uint32_t (*process_id)(void);
	// When the process of that id started (0: cannot tell); with the id, it names one process.
	uint64_t (*process_start_time)(uint32_t pid);
	// Whether that process runs and is the one that started at `start` (0: judged by the id).
	bool (*process_is)(uint32_t pid, uint64_t start);
};

extern const shm_platform_ops shm_platform_native;

#ifdef _WIN32
// A Windows section is created whole, at its size, in one call: no mark is ever found half made.
constexpr unsigned long shm_error_being_made = 0xFFFFFFFFul;
#else
#include <errno.h>
// An object created but not sized yet: its creator is sizing it right now, or died doing so.
constexpr unsigned long shm_error_being_made = EAGAIN;
#endif

// The section as a user finds it on this platform, for the log.
extern const char shm_section_display_name[];
// The system's own words for an error code of `last_error`, for the log.
void shm_error_text(unsigned long code, char *text, size_t size);

#ifdef _WIN32
// The system's text for an error code in a language (0: the system's own choice), as
// FormatMessageW gives it: its length in characters, 0 when it has none. Tests put a stand-in here
// for a system without English texts.
extern unsigned long (*shm_system_message)(unsigned long code, unsigned long language, wchar_t *text,
					   unsigned long size);

// No sandbox on Windows keeps a section of its own from other processes.
static inline void shm_sandbox_notice(void) {}
#else
// Says once per process, at warning level, when OBS runs in a Flatpak sandbox whose /dev/shm is
// its own, so that no reader outside OBS can see the section, and how to share it. Tests point
// the path at a file of their own and clear what was said.
void shm_sandbox_notice(void);
extern const char *shm_flatpak_info_path;
extern bool shm_sandbox_notice_said;
#endif
extern const shm_platform_ops *shm_platform;

#ifndef _WIN32
// Milliseconds of a monotonic clock, by which the POSIX layer measures how long an object has
// stood empty; tests move it instead of sleeping.
extern uint64_t (*shm_monotonic_ms)(void);

// How frames go into the section. OBS's log says so the first time a section is mapped and
// again only when it changes, not at each of the many reopens a resizing source makes; tests set
// what was said last.
enum shm_copy_route {
	SHM_COPY_UNSAID,
	SHM_COPY_KERNEL,
	SHM_COPY_DESCRIPTOR,
};
extern shm_copy_route shm_copy_route_said;
#endif
