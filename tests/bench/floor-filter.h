#pragma once

// The benchmark's yardstick, never shipped: a video filter that does only the work a synchronous
// readback cannot avoid. It renders its target into a texture, stages that texture, maps and
// unmaps the staging surface, and draws the texture as its output. It copies nothing.

#define BENCH_FLOOR_FILTER_ID "qrm_bench_floor_filter"

void bench_register_floor_filter(void);
