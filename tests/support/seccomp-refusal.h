#pragma once

#include <stdint.h>

// Makes this process, its threads started later and whatever it runs or starts refuse
// process_vm_readv and process_vm_writev with `error`, as a container's seccomp profile does. For
// good: call it in a child. False when the filter could not be installed.
bool refuse_kernel_copies(int error);
// Makes pwrite and pread of `from_bytes` or more refuse with `error`, so that only the kernel's
// copies can carry copies that large. For good, as above.
bool refuse_large_descriptor_copies(uint32_t from_bytes, int error);
