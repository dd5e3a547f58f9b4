#pragma once

// Makes this process, its threads started later and whatever it runs or starts refuse
// process_vm_readv and process_vm_writev with `error`, as a container's seccomp profile does. For
// good: call it in a child. False when the filter could not be installed.
bool refuse_kernel_copies(int error);
