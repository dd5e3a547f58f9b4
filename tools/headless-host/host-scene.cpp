#include "host-scene.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

obs_source_t *headless_add_filter(obs_source_t *source, const char *name)
{
	obs_source_t *filter = obs_source_create_private("image_capture_filter", name, nullptr);
	if (!filter)
		return nullptr;
	obs_source_filter_add(source, filter);
	obs_source_release(filter);
	return filter;
}

void headless_show(obs_source_t *source)
{
	obs_set_output_source(0, source);
}

// Set from libobs's "destroy" signal. Never freed while the signal could still come: a watch
// whose source outlived the wait is left to the process.
struct destroy_watch {
	std::atomic<bool> destroyed{false};
};

static void on_destroy(void *data, calldata_t *params)
{
	(void)params;
	static_cast<destroy_watch *>(data)->destroyed = true;
}

static destroy_watch *watch_destroy(obs_source_t *source)
{
	auto *watch = new destroy_watch;
	signal_handler_connect(obs_source_get_signal_handler(source), "destroy", on_destroy, watch);
	return watch;
}

static void collect_filter_watch(obs_source_t *parent, obs_source_t *filter, void *param)
{
	(void)parent;
	static_cast<std::vector<destroy_watch *> *>(param)->push_back(watch_destroy(filter));
}

static bool all_destroyed(const std::vector<destroy_watch *> &watches)
{
	for (const destroy_watch *watch : watches) {
		if (!watch->destroyed)
			return false;
	}
	return true;
}

bool headless_remove_source(obs_source_t *source, int timeout_ms)
{
	std::vector<destroy_watch *> watches;
	watches.push_back(watch_destroy(source));
	obs_source_enum_filters(source, collect_filter_watch, &watches);

	obs_source_t *shown = obs_get_output_source(0);
	if (shown == source)
		obs_set_output_source(0, nullptr);
	obs_source_release(shown);
	obs_source_release(source);

	// A source's filters are released only while the source itself is being destroyed, on the
	// destruction thread, so their destroy tasks join the queue late: keep draining it.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!all_destroyed(watches)) {
		obs_wait_for_destroy_queue();
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	// The signal comes from within a destroy task; this lets that task run to its end.
	obs_wait_for_destroy_queue();

	for (destroy_watch *watch : watches)
		delete watch;
	return true;
}
