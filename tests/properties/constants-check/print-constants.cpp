/*
 * Prints three plug-in constants, bracketed so that blanks at their ends show.
 */
#include "plugin-constants.h"

#include <cstdio>

int main()
{
	std::printf("github=[%s] discord=[%s] author=[%s]\n", QRM_GITHUB_URL, QRM_DISCORD_URL, QRM_AUTHOR_NAME);
	return 0;
}
