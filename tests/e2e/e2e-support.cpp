#include "e2e-support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <thread>

std::atomic<uint64_t> e2e_frames_rendered{0};
std::atomic<obs_source_t *> e2e_second_view{nullptr};

bool region_exists()
{
	struct stat st;
	return stat("/dev/shm/qrm_grabber", &st) == 0;
}

static void on_main_render(void *param, uint32_t cx, uint32_t cy)
{
	(void)param;
	(void)cy;
	if (obs_source_t *view = e2e_second_view) {
		gs_matrix_push();
		gs_matrix_translate3f((float)(cx / 2), 0.0f, 0.0f);
		obs_source_video_render(view);
		gs_matrix_pop();
	}
	e2e_frames_rendered++;
}

void e2e_count_frames(bool on)
{
	if (on)
		obs_add_main_render_callback(on_main_render, nullptr);
	else
		obs_remove_main_render_callback(on_main_render, nullptr);
}

bool e2e_wait_frames(uint64_t more, int timeout_ms)
{
	const uint64_t until = e2e_frames_rendered + more;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (e2e_frames_rendered < until) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}
