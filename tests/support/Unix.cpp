/*
 * Gives the tests access to the Unix host when they run under Wine. UnixPath asks Wine's kernel32
 * export for the host path of a Windows path. RunShell starts /bin/sh through Wine and cannot wait
 * on that process, so it polls for a marker file that the script touches last. UnixPath is what
 * names that marker for the shell.
 */
#include "support/Unix.h"

#include <windows.h>

#include <cstring>

std::wstring UnixPath(const std::wstring& path) {
    using Fn = char*(CDECL*)(const wchar_t*);
    FARPROC proc = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
    if (proc == nullptr) return {};
    Fn fn;
    static_assert(sizeof fn == sizeof proc);
    memcpy(&fn, &proc, sizeof fn);
    char* unix = fn(path.c_str());
    if (unix == nullptr) return {};
    wchar_t wide[4096];
    int n = MultiByteToWideChar(CP_UTF8, 0, unix, -1, wide, 4096);
    HeapFree(GetProcessHeap(), 0, unix);
    return n > 0 ? std::wstring(wide) : std::wstring();
}

bool RunShell(const std::wstring& script, const std::wstring& arg0, const std::wstring& arg1, const std::wstring& arg2) {
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    static unsigned counter = 0;
    // The process ID and a per-call counter keep markers apart between parallel test processes and
    // between successive calls.
    const std::wstring marker =
        std::wstring(temp) + L"shell-done-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
    // Removes a stale marker first, so a leftover from an earlier run is not taken for this script
    // finishing.
    DeleteFileW(marker.c_str());
    const std::wstring unixMarker = UnixPath(marker);
    if (unixMarker.empty()) return false;
    // The marker path is the last argument; the script's own arguments keep $0, $1, $2.
    std::wstring command = L"/bin/sh -c \"" + script + L"; touch \\\"${" + std::to_wstring(3) + L"}\\\"\" \"" + arg0 +
                           L"\" \"" + arg1 + L"\" \"" + arg2 + L"\" \"" + unixMarker + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    bool done = false;
    // 6000 polls of 10 ms each give the 60 seconds the header promises.
    for (int i = 0; i < 6000 && !(done = GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES); ++i) Sleep(10);
    DeleteFileW(marker.c_str());
    return done;
}
