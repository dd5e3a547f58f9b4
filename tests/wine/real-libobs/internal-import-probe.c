/* A DLL that calls a libobs function which libobs's headers do not declare EXPORT: the mingw
 * obs.dll has it, an MSVC one would not. The exports check must refuse it. */
void gs_effect_actually_destroy(void *effect);

__declspec(dllexport) void probe_internal_import(void)
{
	gs_effect_actually_destroy(0);
}
