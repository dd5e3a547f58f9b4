// Goes through the installer's pages as a user would, from outside its process, and prints what
// the user sees, one line a step, for installer-pages-test.sh to compare:
//
//   installer-pages.exe COMMAND_LINE STEP...
//
// Steps:
//   page:TEXT    waits until a control of the current page shows TEXT
//   next         clicks Next (Install, Finish) once it can be clicked
//   cancel       clicks Cancel
//   box          waits for a message box, prints "box: " and its text, and answers OK (or Yes)
//   folder:PATH  types PATH into the folder field
//   folder?      prints "folder: " and what the folder field holds
//   command?     prints the Finish page's command field: its text, whether it is read-only and
//                whether all of it is selected
//   obs-start    starts obs64.exe (running-obs.cpp, in C:\), a running OBS as the installer sees it
//   obs-stop     ends it
//   exit         waits for the installer to end and prints its exit code
// Each wait is bounded: a step that does not come about prints what the windows show and fails.

#include <windows.h>

#include <stdio.h>
#include <string>
#include <vector>

namespace {

DWORD installer_pid;
HANDLE installer_process;
HANDLE obs_process, obs_input;

// What a control of another process holds: WM_GETTEXT, which the system carries across.
std::wstring text_of(HWND window)
{
	wchar_t text[2048] = L"";
	DWORD_PTR got = 0;
	if (!SendMessageTimeoutW(window, WM_GETTEXT, 2048, (LPARAM)text, SMTO_ABORTIFHUNG, 5000, &got))
		return L"";
	return text;
}

std::wstring class_of(HWND window)
{
	wchar_t name[64] = L"";
	GetClassNameW(window, name, 64);
	return name;
}

struct found_windows {
	HWND main;
	HWND box;
};

BOOL CALLBACK look_at(HWND window, LPARAM data)
{
	auto *found = (found_windows *)data;
	DWORD pid = 0;
	GetWindowThreadProcessId(window, &pid);
	if (pid != installer_pid || !IsWindowVisible(window) || class_of(window) != L"#32770")
		return TRUE;
	// A message box's text has the id 0xFFFF; one that comes before the installer's window (from
	// .onInit) has no owner.
	if (GetDlgItem(window, 0xFFFF))
		found->box = window;
	else
		found->main = window;
	return TRUE;
}

found_windows windows_now()
{
	found_windows found = {nullptr, nullptr};
	EnumWindows(look_at, (LPARAM)&found);
	return found;
}

// The page: the dialog inside the installer's window.
HWND page_of(HWND main)
{
	return main ? FindWindowExW(main, nullptr, L"#32770", nullptr) : nullptr;
}

void controls_of(HWND parent, std::vector<HWND> *controls)
{
	for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
		controls->push_back(child);
		controls_of(child, controls);
	}
}

std::string utf8(const std::wstring &text)
{
	std::string out;
	for (wchar_t c : text) {
		if (c == L'\r')
			continue;
		if (c == L'\n') {
			out += " | ";
			continue;
		}
		char bytes[8];
		const int n = WideCharToMultiByte(CP_UTF8, 0, &c, 1, bytes, sizeof(bytes), nullptr, nullptr);
		out.append(bytes, n > 0 ? (size_t)n : 0);
	}
	return out;
}

std::wstring wide(const char *text)
{
	wchar_t out[2048];
	const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, out, 2048);
	return n > 0 ? out : L"";
}

[[noreturn]] void give_up(const char *step)
{
	printf("FAILED at %s; the installer shows:\n", step);
	const found_windows found = windows_now();
	for (HWND top : {found.main, found.box}) {
		if (!top)
			continue;
		std::vector<HWND> controls = {top};
		controls_of(top, &controls);
		for (HWND control : controls)
			printf("  [%s] %s\n", utf8(class_of(control)).c_str(), utf8(text_of(control)).c_str());
	}
	fflush(stdout);
	TerminateProcess(installer_process, 99);
	exit(1);
}

// Polls until `ready` holds: only a bound against a hang, the verdict is what comes about.
template <typename ready_fn> void wait_for(const char *step, ready_fn ready)
{
	for (int i = 0; i < 1200; i++) {
		if (ready())
			return;
		Sleep(50);
	}
	give_up(step);
}

HWND find_folder_field()
{
	HWND page = page_of(windows_now().main);
	return page ? GetDlgItem(page, 1019) : nullptr;
}

// Clicks a button of the installer's window (Next, Install, Finish: IDOK) once it can be clicked.
void click(const char *step, int id)
{
	HWND button = nullptr;
	wait_for(step, [&] {
		const found_windows found = windows_now();
		button = found.main && !found.box ? GetDlgItem(found.main, id) : nullptr;
		return button && IsWindowEnabled(button);
	});
	// Posted: the click's handler may open a message box, which a sent message would wait on.
	PostMessageW(GetParent(button), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)button);
	printf("%s\n", step);
}

bool run_step(const char *step)
{
	const std::string s = step;
	if (s.rfind("page:", 0) == 0) {
		const std::wstring wanted = wide(step + 5);
		wait_for(step, [&] {
			const found_windows found = windows_now();
			if (found.box)
				return false;
			std::vector<HWND> controls;
			controls_of(page_of(found.main), &controls);
			for (HWND control : controls)
				if (text_of(control).find(wanted) != std::wstring::npos)
					return true;
			return false;
		});
		printf("page: %s\n", step + 5);
	} else if (s == "next") {
		click(step, IDOK);
	} else if (s == "cancel") {
		click(step, IDCANCEL);
	} else if (s == "box") {
		HWND box = nullptr;
		wait_for(step, [&] { return (box = windows_now().box) != nullptr; });
		printf("box: %s\n", utf8(text_of(GetDlgItem(box, 0xFFFF))).c_str());
		PostMessageW(box, WM_COMMAND, GetDlgItem(box, IDOK) ? IDOK : IDYES, 0);
		wait_for(step, [&] { return !IsWindow(box) || !IsWindowVisible(box); });
	} else if (s.rfind("folder:", 0) == 0) {
		HWND field = nullptr;
		wait_for(step, [&] { return (field = find_folder_field()) != nullptr; });
		const std::wstring path = wide(step + 7);
		DWORD_PTR got = 0;
		SendMessageTimeoutW(field, WM_SETTEXT, 0, (LPARAM)path.c_str(), SMTO_ABORTIFHUNG, 5000, &got);
		printf("folder:%s\n", step + 7);
	} else if (s == "folder?") {
		HWND field = nullptr;
		wait_for(step, [&] { return (field = find_folder_field()) != nullptr; });
		printf("folder: %s\n", utf8(text_of(field)).c_str());
	} else if (s == "command?") {
		HWND field = nullptr;
		wait_for(step, [&] {
			std::vector<HWND> controls;
			controls_of(page_of(windows_now().main), &controls);
			for (HWND control : controls)
				if (class_of(control) == L"Edit")
					field = control;
			return field != nullptr;
		});
		const bool read_only = (GetWindowLongW(field, GWL_STYLE) & ES_READONLY) != 0;
		DWORD start = 0, end = 0;
		DWORD_PTR got = 0;
		SendMessageTimeoutW(field, EM_GETSEL, (WPARAM)&start, (LPARAM)&end, SMTO_ABORTIFHUNG, 5000, &got);
		const std::wstring text = text_of(field);
		printf("command: %s (%s, %s)\n", utf8(text).c_str(), read_only ? "read-only" : "editable",
		       start == 0 && end == text.size() ? "all selected" : "not selected");
	} else if (s == "obs-start") {
		SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
		HANDLE read_end;
		if (!CreatePipe(&read_end, &obs_input, &inherit, 0))
			give_up(step);
		SetHandleInformation(obs_input, HANDLE_FLAG_INHERIT, 0);
		DeleteFileW(L"C:\\obs-running");
		STARTUPINFOW startup = {sizeof(startup)};
		startup.dwFlags = STARTF_USESTDHANDLES;
		startup.hStdInput = read_end;
		startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
		startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
		PROCESS_INFORMATION info;
		wchar_t command[] = L"C:\\obs64.exe C:\\obs-running";
		if (!CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
			give_up(step);
		CloseHandle(read_end);
		CloseHandle(info.hThread);
		obs_process = info.hProcess;
		wait_for(step, [] { return GetFileAttributesW(L"C:\\obs-running") != INVALID_FILE_ATTRIBUTES; });
		printf("obs-start\n");
	} else if (s == "obs-stop") {
		CloseHandle(obs_input);
		if (WaitForSingleObject(obs_process, 60000) != WAIT_OBJECT_0)
			give_up(step);
		CloseHandle(obs_process);
		printf("obs-stop\n");
	} else if (s == "exit") {
		if (WaitForSingleObject(installer_process, 60000) != WAIT_OBJECT_0)
			give_up(step);
		DWORD code = 0;
		GetExitCodeProcess(installer_process, &code);
		printf("exit: %lu\n", code);
	} else {
		printf("unknown step %s\n", step);
		return false;
	}
	fflush(stdout);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: installer-pages.exe COMMAND_LINE STEP...\n");
		return 2;
	}
	int first = 2;
	// OBS may have to run before the installer starts.
	while (first < argc && strcmp(argv[first], "obs-start") == 0)
		if (!run_step(argv[first++]))
			return 2;
	std::wstring command = wide(argv[1]);
	STARTUPINFOW startup = {sizeof(startup)};
	PROCESS_INFORMATION info;
	if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
		printf("cannot start %s (error %lu)\n", argv[1], GetLastError());
		return 1;
	}
	CloseHandle(info.hThread);
	installer_pid = info.dwProcessId;
	installer_process = info.hProcess;
	for (int i = first; i < argc; i++)
		if (!run_step(argv[i]))
			return 2;
	return 0;
}
