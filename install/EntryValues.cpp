/*
 * Builds the values an install writes into its Apps & Features entry, and checks with
 * static_assert that they fit an EntrySnapshot. ComposeEntry formats the display name, both
 * uninstall commands, the icon and the install date into fixed buffers. It estimates the size from
 * the embedded ZIP's unpacked sizes plus the running executable, then adds the values to the
 * snapshot in a fixed order, with each non-empty link last. Bound repeats that sum for the longest
 * inputs allowed, and EntryBytesBound exposes it. FitsUninstallString caps the folder, which makes
 * the longest value a known length.
 */
#include "install/EntryValues.h"

#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <initializer_list>

#include "app/CommandLine.h"
#include "app/Version.h"
#include "framework/Module.h"
#include "install/EntrySnapshot.h"
#include "install/SetupCopy.h"
#include "payload/Payload.h"

namespace {

constexpr size_t kTextChars = 1200;

// ZIP stores its fields little-endian.
uint32_t Le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// What the pack's files take once unpacked, from the embedded archive's central directory.
uint64_t PackBytes() {
    HMODULE module = fw::ResourceInstance();
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(kPayloadResourceId), L"ZIP");
    HGLOBAL loaded = resource != nullptr ? LoadResource(module, resource) : nullptr;
    const auto* zip = loaded != nullptr ? static_cast<const unsigned char*>(LockResource(loaded)) : nullptr;
    const size_t size = resource != nullptr ? SizeofResource(module, resource) : 0;
    // 22 bytes is the smallest end-of-central-directory record; an unreadable resource yields 0
    // rather than failing the install.
    if (zip == nullptr || size < 22) return 0;
    size_t end = size - 22;
    // That record may be followed by a comment of up to 65535 bytes, so the backward scan stops
    // that far before its last possible start; no signature in range gives 0.
    const size_t lowest = size > 22 + 65535 ? size - 22 - 65535 : 0;
    while (Le32(zip + end) != 0x06054b50) {
        if (end == lowest) return 0;
        --end;
    }
    uint64_t total = 0;
    // The end record holds the central directory's offset at 16 and its entry count at 10.
    size_t at = Le32(zip + end + 16);
    for (unsigned i = Le16(zip + end + 10); i > 0; --i) {
        // Each central header is 46 fixed bytes, then a name, an extra field and a comment whose
        // lengths sit at 28, 30 and 32; the unpacked size sits at 24. A header that runs past the
        // end record or lacks its signature ends the walk with the sum so far.
        if (at > end || end - at < 46 || Le32(zip + at) != 0x02014b50) return total;
        total += Le32(zip + at + 24);
        at += 46 + static_cast<size_t>(Le16(zip + at + 28)) + Le16(zip + at + 30) + Le16(zip + at + 32);
    }
    return total;
}

uint64_t RunningFileBytes() {
    wchar_t path[kTextChars];
    const DWORD n = GetModuleFileNameW(nullptr, path, kTextChars);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // A path that fills the buffer may be cut short, so it counts as unknown and adds 0.
    if (n == 0 || n >= kTextChars || !GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return 0;
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The folder as /folder= takes it: quoted where it has a blank; a trailing backslash goes
// (a drive's root keeps it, unquoted: it has no blank).
void FolderSwitch(const wchar_t* folder, wchar_t (&out)[kTextChars]) {
    wchar_t plain[kTextChars];
    lstrcpynW(plain, folder, kTextChars);
    size_t length = wcslen(plain);
    // "D:\Viewer\" becomes /folder=D:\Viewer, "D:\My Viewer" becomes /folder="D:\My Viewer", and
    // "D:\" keeps its backslash, being only 3 characters long.
    if (length > 3 && plain[length - 1] == L'\\') plain[--length] = L'\0';
    if (wcschr(plain, L' ') != nullptr)
        swprintf(out, kTextChars, L"/folder=\"%ls\"", plain);
    else
        swprintf(out, kTextChars, L"/folder=%ls", plain);
}

// What one value takes in the snapshot: its name's length, the name, type and size, the data.
constexpr size_t ValueBytes(size_t nameChars, size_t dataBytes) { return 2 + nameChars * 2 + 8 + dataBytes; }
// Data includes the terminator: 8 characters take 18 bytes.
constexpr size_t TextBytes(size_t chars) { return (chars + 1) * sizeof(wchar_t); }
template <size_t N> constexpr size_t Chars(const wchar_t (&)[N]) { return N - 1; }

// As ComposeEntry forms each value, with the longest folder FitsUninstallString lets through and
// the longest copy and Plugins folder their buffers hold.
constexpr size_t Bound(size_t about, size_t help, size_t update) {
    // FitsUninstallString passes length+2 < kSwitchValueLimit, so the longest folder is
    // kSwitchValueLimit-3 characters.
    constexpr size_t folder = kSwitchValueLimit - 3, copy = kCopyPathChars - 1, plugins = kCopyPathChars - 1;
    constexpr size_t folderSwitch = Chars(L"/folder=\"\"") + folder;
    constexpr size_t link[3] = {Chars(L"URLInfoAbout"), Chars(L"HelpLink"), Chars(L"URLUpdateInfo")};
    return 2 + ValueBytes(Chars(L"DisplayName"), TextBytes(Chars(PRODUCT_NAME_WTEXT) + Chars(L" ()") + folder)) +
           ValueBytes(Chars(L"DisplayVersion"), TextBytes(Chars(PRODUCT_DISPLAY_VERSION_WTEXT))) +
           ValueBytes(Chars(L"VersionMajor"), 4) + ValueBytes(Chars(L"VersionMinor"), 4) +
           ValueBytes(Chars(L"Publisher"), TextBytes(Chars(PRODUCT_COMPANY_WTEXT))) +
           ValueBytes(Chars(L"InstallLocation"), TextBytes(plugins)) +
           ValueBytes(Chars(L"DisplayIcon"), TextBytes(copy + Chars(L",0"))) + ValueBytes(Chars(L"EstimatedSize"), 4) +
           ValueBytes(Chars(L"InstallDate"), TextBytes(8)) + ValueBytes(Chars(L"NoModify"), 4) +
           ValueBytes(Chars(L"NoRepair"), 4) +
           ValueBytes(Chars(L"UninstallString"), TextBytes(Chars(L"\"\" /uninstall ") + copy + folderSwitch)) +
           ValueBytes(Chars(L"QuietUninstallString"), TextBytes(Chars(L"\"\" /silent /uninstall ") + copy + folderSwitch)) +
           (about > 0 ? ValueBytes(link[0], TextBytes(about)) : 0) + (help > 0 ? ValueBytes(link[1], TextBytes(help)) : 0) +
           (update > 0 ? ValueBytes(link[2], TextBytes(update)) : 0);
}

// Every value is composed in a buffer of kTextChars; the longest must fit it whole.
static_assert(Chars(L"\"\" /silent /uninstall ") + kCopyPathChars - 1 + Chars(L"/folder=\"\"") + kSwitchValueLimit - 3 <
              kTextChars);
// Three links of the limit CMake allows, beside the longest folder and copy: an install with
// them never fails for want of room in the snapshot.
static_assert(Bound(kEntryUrlChars, kEntryUrlChars, kEntryUrlChars) <= kSnapshotBytes,
              "ENTRY_URL_CHARS is too large for the entry's snapshot");
static_assert(Bound(Chars(ENTRY_ABOUT_URL), Chars(ENTRY_HELP_URL), Chars(ENTRY_UPDATE_URL)) <= kSnapshotBytes,
              "the entry's links do not fit its snapshot");

} // namespace

size_t EntryBytesBound(size_t aboutChars, size_t helpChars, size_t updateChars) noexcept {
    return Bound(aboutChars, helpChars, updateChars);
}

bool FitsUninstallString(const wchar_t* viewerFolder) noexcept {
    // The 2 allows for the quotes FolderSwitch may add; wcsnlen stops just past the limit, so an
    // overlong folder is not scanned to its end.
    return wcsnlen(viewerFolder, kSwitchValueLimit + 1) + 2 < kSwitchValueLimit && wcschr(viewerFolder, L'/') == nullptr;
}

bool ComposeEntry(const wchar_t* viewerFolder, const wchar_t* plugins, const wchar_t* copy, bool plainKey,
                  EntrySnapshot& values, const EntryLinks& links) noexcept {
    values.Clear();
    // A rejected folder leaves the snapshot empty.
    if (!FitsUninstallString(viewerFolder)) return false;
    wchar_t name[kTextChars], folder[kTextChars], uninstall[kTextChars], quiet[kTextChars], icon[kTextChars];
    wchar_t date[16];
    if (plainKey)
        swprintf(name, kTextChars, L"%ls", PRODUCT_NAME_WTEXT);
    else
        swprintf(name, kTextChars, L"%ls (%ls)", PRODUCT_NAME_WTEXT, viewerFolder);
    FolderSwitch(viewerFolder, folder);
    // The copy's path is always quoted, whatever it holds.
    swprintf(uninstall, kTextChars, L"\"%ls\" /uninstall %ls", copy, folder);
    swprintf(quiet, kTextChars, L"\"%ls\" /silent /uninstall %ls", copy, folder);
    swprintf(icon, kTextChars, L"%ls,0", copy);
    SYSTEMTIME now{};
    GetLocalTime(&now);
    // Year, month and day as eight zero-padded digits.
    swprintf(date, 16, L"%04u%02u%02u", now.wYear, now.wMonth, now.wDay);
    // Rounded up to whole KiB: 1,500,000 bytes give (1,500,000+1023)/1024 = 1465; either source
    // failing adds 0, and the total is capped at the largest DWORD.
    const uint64_t kib = (PackBytes() + RunningFileBytes() + 1023) / 1024;
    // The && chain stops at the first value that does not fit, so none after it is added.
    bool ok = values.AddString(L"DisplayName", name) && values.AddString(L"DisplayVersion", PRODUCT_DISPLAY_VERSION_WTEXT) &&
              values.AddDword(L"VersionMajor", PRODUCT_VERSION_MAJOR) &&
              values.AddDword(L"VersionMinor", PRODUCT_VERSION_MINOR) &&
              values.AddString(L"Publisher", PRODUCT_COMPANY_WTEXT) && values.AddString(L"InstallLocation", plugins) &&
              values.AddString(L"DisplayIcon", icon) &&
              values.AddDword(L"EstimatedSize", kib > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(kib)) &&
              values.AddString(L"InstallDate", date) && values.AddDword(L"NoModify", 1) && values.AddDword(L"NoRepair", 1) &&
              values.AddString(L"UninstallString", uninstall) && values.AddString(L"QuietUninstallString", quiet);
    struct Link { const wchar_t* name; const wchar_t* url; };
    for (const Link& link : {Link{L"URLInfoAbout", links.about}, Link{L"HelpLink", links.help},
                             Link{L"URLUpdateInfo", links.update}})
        if (link.url[0] != L'\0') ok = ok && values.AddString(link.name, link.url);
    return ok;
}
