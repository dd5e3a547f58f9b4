#pragma once

// "qrm_soak_counter_pattern": a custom-draw source whose every row starts with the number of
// times it has been drawn, so that a reader can tell a whole frame from a mixture of two. Pixel
// (0, y) of every row is that number's low 24 bits as red, green and blue, alpha 255; the rest is
// grey (see row-counter.h).

#include <obs.h>

#include <stdint.h>

#define SOAK_COUNTER_PATTERN_ID "qrm_soak_counter_pattern"

void soak_register_counter_pattern(void);
obs_source_t *soak_create_counter_pattern(const char *name, uint32_t width, uint32_t height);
// Both sides change in one store; 0 x 0 hides the source.
void soak_counter_pattern_set_size(obs_source_t *pattern, uint32_t width, uint32_t height);
uint64_t soak_counter_pattern_renders(obs_source_t *pattern);
// The thread id (gettid) that last drew it, 0 before the first drawing.
int soak_counter_pattern_render_thread(obs_source_t *pattern);
