/*
 * Starts the setup program as a child process, watches it, and answers any message box it raises.
 * StartSetup passes test-only settings through environment variables that exist only while the
 * child is created. RunSetup polls the child every 50 ms, records each message box through
 * FindMessageBox and ReadBox, and posts a click on the chosen button. RunSetupUnseen runs the
 * child on a desktop of a new window station where nothing is answered and it is only timed.
 * FakeViewer provides a hidden top-level window of class "Zorvalind", and KillSetupAt ends a child
 * as soon as it signals that it reached a named point.
 */
#include "e2e/SetupProcess.h"

#include <memory>

#include "framework/Handles.h"
#include "support/ManagedState.h"

// Every install registers an entry and keeps a copy: each test starts and ends without them.
static const bool kManagedStateKept = (KeepManagedStateForEachTest(), true);

// Returns the process handle, which the caller must close, or nullptr if the start failed;
// processId is written only on success, and the thread handle is closed here.
HANDLE StartSetup(const std::wstring& executable, const std::wstring& commandLine,
                  const std::wstring& currentDirectory, bool arm64, DWORD* processId, const wchar_t* desktop) {
    // The child copies this environment when it is created, so the variable is set just around
    // CreateProcessW; passing nullptr deletes it, so non-ARM64 starts never see a leftover value.
    SetEnvironmentVariableW(L"ZORVALIND_SETUP_TEST_NATIVE_MACHINE", arm64 ? L"AA64" : nullptr);
    // CreateProcessW may write into its command-line buffer, so it gets a modifiable copy rather
    // than the caller's string.
    std::wstring line = commandLine;
    // lpDesktop takes a non-const pointer, and this local keeps that text alive through the call.
    std::wstring desktopName = desktop != nullptr ? desktop : L"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (desktop != nullptr) si.lpDesktop = desktopName.data();
    PROCESS_INFORMATION pi{};
    // No executable: the command line as written names it, as a tool runs an uninstall string.
    BOOL started = CreateProcessW(executable.empty() ? nullptr : executable.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  currentDirectory.empty() ? nullptr : currentDirectory.c_str(), &si, &pi);
    SetEnvironmentVariableW(L"ZORVALIND_SETUP_TEST_NATIVE_MACHINE", nullptr);
    if (!started) return nullptr;
    CloseHandle(pi.hThread);
    *processId = pi.dwProcessId;
    return pi.hProcess;
}

// Gathers the visible top-level windows of the process whose class is "#32770", the class of
// standard dialogs; the context reaches the callback through LPARAM.
std::vector<HWND> ProcessDialogs(DWORD processId) {
    struct Ctx { DWORD pid; std::vector<HWND> found; } ctx{processId, {}};
    EnumWindows(
        [](HWND w, LPARAM l) -> BOOL {
            auto* c = reinterpret_cast<Ctx*>(l);
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            wchar_t cls[64] = {};
            GetClassNameW(w, cls, 64);
            if (pid == c->pid && wcscmp(cls, L"#32770") == 0 && IsWindowVisible(w)) c->found.push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&ctx));
    return ctx.found;
}

// Matches the class name case-insensitively in all descendants; returning !found stops the
// enumeration at the first match.
bool HasChildOfClass(HWND parent, const wchar_t* cls) {
    struct Ctx { const wchar_t* cls; bool found; } ctx{cls, false};
    EnumChildWindows(
        parent,
        [](HWND w, LPARAM l) -> BOOL {
            auto* c = reinterpret_cast<Ctx*>(l);
            wchar_t name[64] = {};
            GetClassNameW(w, name, 64);
            if (_wcsicmp(name, c->cls) == 0) c->found = true;
            return !c->found;
        },
        reinterpret_cast<LPARAM>(&ctx));
    return ctx.found;
}

// Returns the first box found; skip lets RunSetup pass over a box it already clicked that has not
// closed yet.
HWND FindMessageBox(DWORD processId, HWND skip) {
    // Message boxes carry their text in control 0xFFFF; the folder dialog has a tree.
    for (HWND w : ProcessDialogs(processId))
        if (w != skip && GetDlgItem(w, 0xFFFF) != nullptr && !HasChildOfClass(w, L"SysTreeView32")) return w;
    return nullptr;
}

// The timeout keeps a hung window from blocking the test; if it runs out, the buffer stays zeroed
// and the result is empty, and longer texts are cut at 2047 characters.
std::wstring WindowText(HWND window) {
    wchar_t buffer[2048] = {};
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 5000, &copied);
    return buffer;
}

Box ReadBox(HWND w) {
    // A box answers messages once its dialog is set up, its texts and buttons included.
    DWORD_PTR ignored = 0;
    // WM_NULL returns only once the box's thread pumps messages, which waits up to 10 s.
    SendMessageTimeoutW(w, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 10000, &ignored);
    Box box;
    box.window = w;
    box.caption = WindowText(w);
    box.text = WindowText(GetDlgItem(w, 0xFFFF));
    // hasIcon becomes true only for a Static control with icon style that really holds an icon.
    EnumChildWindows(
        w,
        [](HWND child, LPARAM l) -> BOOL {
            wchar_t cls[32] = {};
            GetClassNameW(child, cls, 32);
            if (_wcsicmp(cls, L"Static") == 0 && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
                SendMessageW(child, STM_GETICON, 0, 0) != 0)
                *reinterpret_cast<bool*>(l) = true;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&box.hasIcon));
    // The low four style bits give the button type; if several buttons are default, the last in
    // this order wins.
    for (int id : {IDOK, IDCANCEL, IDYES, IDNO})
        if (HWND b = GetDlgItem(w, id); b != nullptr && (GetWindowLongW(b, GWL_STYLE) & 0xF) == BS_DEFPUSHBUTTON)
            box.defaultButton = id;
    return box;
}

// run.finished stays false when the start fails or the deadline passes, for example more than
// timeoutMs = 30000 ms after the start, when the child is ended with code 255.
SetupRun RunSetup(const SetupOptions& options) {
    SetupRun run;
    DWORD processId = 0;
    HANDLE process = StartSetup(options.executable, options.commandLine, options.currentDirectory, options.arm64,
                                &processId);
    if (process == nullptr) return run;
    const ULONGLONG deadline = GetTickCount64() + options.timeoutMs;
    HWND answered = nullptr;
    while (WaitForSingleObject(process, 50) == WAIT_TIMEOUT) {
        if (GetTickCount64() > deadline) {
            TerminateProcess(process, 255);
            WaitForSingleObject(process, 5000);
            CloseHandle(process);
            return run;
        }
        // The click is posted, not sent, so the box can still be listed on the next poll; skipping
        // the last answered box keeps it from being recorded twice.
        if (HWND box = FindMessageBox(processId, answered)) {
            run.boxes.push_back(ReadBox(box));
            // WM_COMMAND with BN_CLICKED and the button id acts like pressing the button
            // options.answer names.
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(options.answer, BN_CLICKED), 0);
            answered = box;
        }
    }
    GetExitCodeProcess(process, &run.exitCode);
    CloseHandle(process);
    run.finished = true;
    return run;
}

namespace {
struct StationCloser {
    void operator()(HWINSTA s) const noexcept { CloseWindowStation(s); }
};
struct DesktopCloser {
    void operator()(HDESK d) const noexcept { CloseDesktop(d); }
};
// Makes the desktop on the station, then puts this process back on its own station.
HDESK CreateDesktopOn(HWINSTA station, const wchar_t* name) {
    // The process goes back to its own station afterwards, so windows it makes later do not land
    // on the new one.
    HWINSTA own = GetProcessWindowStation();
    if (!SetProcessWindowStation(station)) return nullptr;
    HDESK desktop = CreateDesktopW(name, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    SetProcessWindowStation(own);
    return desktop;
}
} // namespace

// Each call makes its own station, named after the process id and a counter, e.g.
// "ZorvalindUnseen-1234-1", so repeated calls and parallel test processes do not collide. started
// means the child exists; finished is true only if the child ended within timeoutMs and its exit
// code was read. The handles are released in reverse order: process, then desktop, then station.
UnseenRun RunSetupUnseen(const SetupOptions& options) {
    UnseenRun run;
    static unsigned serial = 0;
    wchar_t stationName[64];
    swprintf(stationName, 64, L"ZorvalindUnseen-%lu-%u", GetCurrentProcessId(), ++serial);
    std::unique_ptr<std::remove_pointer_t<HWINSTA>, StationCloser> station(
        CreateWindowStationW(stationName, 0, GENERIC_ALL, nullptr));
    if (!station) return run;
    std::unique_ptr<std::remove_pointer_t<HDESK>, DesktopCloser> desktop(CreateDesktopOn(station.get(), L"Default"));
    if (!desktop) return run;
    const std::wstring where = std::wstring(stationName) + L"\\Default";
    DWORD processId = 0;
    const ULONGLONG began = GetTickCount64();
    fw::unique_hfile process(StartSetup(options.executable, options.commandLine, options.currentDirectory,
                                        options.arm64, &processId, where.c_str()));
    if (!fw::Valid(process)) return run;
    run.started = true;
    // No boxes are answered here, so a child that waits on one runs until the timeout.
    if (WaitForSingleObject(process.get(), options.timeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 255);
        WaitForSingleObject(process.get(), 5000);
        run.elapsedMs = GetTickCount64() - began;
        return run;
    }
    run.elapsedMs = GetTickCount64() - began;
    run.finished = GetExitCodeProcess(process.get(), &run.exitCode) != FALSE;
    return run;
}

namespace {
LRESULT CALLBACK ViewerProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); }
} // namespace

// The window is never shown; the setup can find it only by its class and title. A second
// RegisterClassW in the same module fails, and CreateWindowExW then uses the class that is already
// registered.
FakeViewer::FakeViewer() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = ViewerProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"Zorvalind";
    RegisterClassW(&wc);
    window_ = CreateWindowExW(0, L"Zorvalind", L"Some picture - Zorvalind", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                              nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

// DestroyWindow works only on the thread that created the window, so the object must be destroyed
// on that thread.
FakeViewer::~FakeViewer() {
    if (window_ != nullptr) DestroyWindow(window_);
}

// Returns whether the child signalled the event within 60 s; either way, the child is ended with
// code 99 and awaited. CreateEventW may open an event left from an earlier run, so ResetEvent
// clears any old signal first.
bool KillSetupAt(const std::wstring& commandLine, const std::wstring& currentDirectory, const wchar_t* hold) {
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, L"Local\\ZorvalindSetupTestHeld");
    if (held == nullptr) return false;
    ResetEvent(held);
    SetEnvironmentVariableW(L"ZORVALIND_SETUP_TEST_HOLD", hold);
    DWORD pid = 0;
    HANDLE process = StartSetup(SETUP_TESTHOST_EXE, commandLine, currentDirectory, true, &pid);
    SetEnvironmentVariableW(L"ZORVALIND_SETUP_TEST_HOLD", nullptr);
    bool reached = false;
    if (process != nullptr) {
        reached = WaitForSingleObject(held, 60000) == WAIT_OBJECT_0;
        TerminateProcess(process, 99);
        WaitForSingleObject(process, 30000);
        CloseHandle(process);
    }
    CloseHandle(held);
    return reached;
}
