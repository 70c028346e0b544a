/*
 * Finds, reads and writes the setup's Apps & Features entry under the Uninstall key of the hive
 * that elevation picks, always through the registry's 64-bit view. FindEntryKey probes the plain
 * name and then eight names derived from the Plugins folder's hash, matching each key on its
 * InstallLocation, and, when asked to choose, picks a free name for a new entry. ReadEntry fills
 * an EntrySnapshot from one key. WriteEntry makes a key hold exactly a snapshot's values, or
 * deletes it, and refuses any name IsEntryKeyName rejects. Registry statuses become the thread's
 * last error through RegistryFailed, so callers read GetLastError after a false return.
 */
#include "install/EntryKey.h"

#include <cwchar>

#include "framework/Handles.h"
#include "install/EntrySnapshot.h"

namespace {

// Added to every access mask, so a 32-bit and a 64-bit build open the same Uninstall key.
constexpr REGSAM kView = KEY_WOW64_64KEY;
constexpr size_t kLocationChars = 1100;
// Hashed slots 1 to 8 take hash, hash+1 up to hash+7, so a few folders whose hashes collide still
// each find a name.
constexpr unsigned kHashedNames = 8;

// FNV-1a over the folder in capitals: one folder, one name, whatever its spelling's case.
uint32_t FolderHash(const wchar_t* folder) {
    uint32_t hash = 2166136261u;
    for (const wchar_t* p = folder; *p != L'\0'; ++p) {
        wchar_t c = *p;
        // Each UTF-16 unit is uppercased alone, then hashed low byte first and high byte second,
        // so "c:\viewer\plugins" and "C:\Viewer\Plugins" give one hash.
        CharUpperBuffW(&c, 1);
        hash = (hash ^ (c & 0xFF)) * 16777619u;
        hash = (hash ^ (c >> 8)) * 16777619u;
    }
    return hash;
}

// Slot n above 0 appends hash+(n-1) as eight uppercase hex digits, wrapping modulo 2^32: hash
// 0x1A2B3C4D at slot 3 gives ".1A2B3C4F".
void NameOf(unsigned slot, uint32_t hash, wchar_t (&name)[kEntryKeyChars]) {
    if (slot == 0)
        swprintf(name, kEntryKeyChars, L"%ls", kEntryKeyName);
    else
        swprintf(name, kEntryKeyChars, L"%ls.%08X", kEntryKeyName, hash + (slot - 1));
}

// On failure the handle is left null and the status becomes the last error; a missing Uninstall
// key leaves ERROR_FILE_NOT_FOUND, which ReadEntry and WriteEntry treat as "no entry".
bool OpenUninstall(EntryHive hive, REGSAM access, bool create, fw::unique_hkey& key) {
    HKEY raw = nullptr;
    const LONG status =
        create ? RegCreateKeyExW(RootOf(hive), kUninstallKey, 0, nullptr, 0, access | kView, nullptr, &raw, nullptr)
               : RegOpenKeyExW(RootOf(hive), kUninstallKey, 0, access | kView, &raw);
    key.reset(status == ERROR_SUCCESS ? raw : nullptr);
    return !RegistryFailed(status);
}

} // namespace

int (*RegisteredViewerFolder)(wchar_t* destination) noexcept = nullptr;

bool RegistryFailed(LONG status) noexcept {
    if (status == ERROR_SUCCESS) return false;
    SetLastError(static_cast<DWORD>(status));
    return true;
}

// Any failure to open or query the token falls back to the per-user hive.
EntryHive HiveOfThisRun() noexcept {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return EntryHive::User;
    fw::unique_hfile token(raw);
    TOKEN_ELEVATION elevation{};
    DWORD needed = 0;
    // SYSTEM's token counts as elevated too.
    const bool elevated = GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &needed) &&
                          elevation.TokenIsElevated != 0;
    return elevated ? EntryHive::Machine : EntryHive::User;
}

HKEY RootOf(EntryHive hive) noexcept { return hive == EntryHive::Machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// Only uppercase hex digits pass, as %08X writes them, so the names accepted are exactly those
// NameOf can form.
bool IsEntryKeyName(const wchar_t* name) noexcept {
    const size_t plain = wcslen(kEntryKeyName);
    if (wcsncmp(name, kEntryKeyName, plain) != 0) return false;
    if (name[plain] == L'\0') return true;
    if (name[plain] != L'.') return false;
    // A short suffix stops at its terminator, which iswxdigit rejects, before anything past the
    // string is read.
    for (size_t i = 1; i <= 8; ++i)
        if (!iswxdigit(name[plain + i]) || (name[plain + i] >= L'a' && name[plain + i] <= L'f')) return false;
    return name[plain + 9] == L'\0';
}

bool FindEntryKey(EntryHive hive, const wchar_t* plugins, bool choose, const wchar_t* registeredPlugins,
                  wchar_t (&name)[kEntryKeyChars], bool& exists, wchar_t (&from)[kEntryKeyChars]) noexcept {
    exists = false;
    from[0] = L'\0';
    const uint32_t hash = FolderHash(plugins);
    fw::unique_hkey uninstall;
    const bool opened = OpenUninstall(hive, KEY_READ, false, uninstall);
    // The plain name is the one winget and the detection rules read: the registered viewer's.
    const bool plainForThis = registeredPlugins == nullptr || _wcsicmp(registeredPlugins, plugins) == 0;
    // Slot 0 is probed first, so plainFree is settled before any hashed match decides whether the
    // entry moves.
    bool plainFree = false;
    int freeHashed = -1;
    for (unsigned slot = 0; slot <= kHashedNames; ++slot) {
        wchar_t candidate[kEntryKeyChars];
        NameOf(slot, hash, candidate);
        HKEY raw = nullptr;
        // If the Uninstall key could not be opened, every slot counts as free: the plain name goes
        // out when plainForThis holds, otherwise slot 1.
        if (!opened || RegOpenKeyExW(uninstall.get(), candidate, 0, KEY_QUERY_VALUE | kView, &raw) != ERROR_SUCCESS) {
            if (slot == 0)
                plainFree = true;
            else if (freeHashed < 0)
                freeHashed = static_cast<int>(slot);
            continue;
        }
        fw::unique_hkey key(raw);
        wchar_t location[kLocationChars] = {};
        // One character short of the buffer, so the zero-filled last character always ends the
        // string, even where the stored value has no terminator.
        DWORD bytes = sizeof location - sizeof(wchar_t), type = REG_NONE;
        if (RegQueryValueExW(key.get(), L"InstallLocation", nullptr, &type, reinterpret_cast<BYTE*>(location),
                             &bytes) == ERROR_SUCCESS &&
            type == REG_SZ && _wcsicmp(location, plugins) == 0) {
            wcscpy(name, candidate);
            exists = true;
            // The registered viewer's entry under a hashed name (another folder held the plain
            // one when it was written) moves to the plain name once that is free.
            if (choose && slot > 0 && plainFree && registeredPlugins != nullptr && plainForThis) {
                wcscpy(from, candidate);
                NameOf(0, hash, name);
                exists = false;
            }
            return true;
        }
    }
    // Without choose, finding no entry is the only way to fail.
    if (!choose) return false;
    // A new entry gets the plain name only while it is free and either no viewer is registered or
    // plugins is the registered folder; otherwise it gets the lowest free hashed slot.
    if (plainFree && plainForThis) {
        NameOf(0, hash, name);
        return true;
    }
    if (freeHashed < 0) return false;
    NameOf(static_cast<unsigned>(freeHashed), hash, name);
    return true;
}

bool ReadEntry(EntryHive hive, const wchar_t* name, EntrySnapshot& values, bool& present) noexcept {
    values.Clear();
    present = false;
    fw::unique_hkey uninstall;
    // A missing Uninstall key means no entry: success with present false.
    if (!OpenUninstall(hive, KEY_READ, false, uninstall)) return GetLastError() == ERROR_FILE_NOT_FOUND;
    HKEY raw = nullptr;
    const LONG status = RegOpenKeyExW(uninstall.get(), name, 0, KEY_QUERY_VALUE | kView, &raw);
    if (status == ERROR_FILE_NOT_FOUND) return true;
    if (RegistryFailed(status)) return false;
    fw::unique_hkey key(raw);
    present = true;
    // A key whose values do not fit the snapshot fails with ERROR_MORE_DATA, with present still
    // true.
    if (values.Read(key.get())) return true;
    SetLastError(ERROR_MORE_DATA);
    return false;
}

bool WriteEntry(EntryHive hive, const wchar_t* name, const EntrySnapshot* values) noexcept {
    if (!IsEntryKeyName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    fw::unique_hkey uninstall;
    if (values == nullptr) {
        if (!OpenUninstall(hive, KEY_READ | KEY_WRITE | DELETE, false, uninstall))
            return GetLastError() == ERROR_FILE_NOT_FOUND;
        const LONG status = RegDeleteTreeW(uninstall.get(), name);
        // A key already gone counts as deleted, so a removal can be repeated after a kill.
        if (status != ERROR_FILE_NOT_FOUND && RegistryFailed(status)) return false;
        RegFlushKey(uninstall.get());
        return true;
    }
    // For a write the Uninstall key is created if it is missing.
    if (!OpenUninstall(hive, KEY_CREATE_SUB_KEY, true, uninstall)) return false;
    HKEY raw = nullptr;
    LONG status = RegCreateKeyExW(uninstall.get(), name, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE | kView,
                                  nullptr, &raw, nullptr);
    if (RegistryFailed(status)) return false;
    fw::unique_hkey key(raw);
    // Values that the snapshot does not hold go first, from the last one down, so that the
    // enumeration's indexes stay valid.
    DWORD count = 0;
    status = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                              nullptr, nullptr);
    if (RegistryFailed(status)) return false;
    for (DWORD i = count; i > 0; --i) {
        wchar_t existing[kValueNameChars];
        DWORD chars = kValueNameChars, type = 0, bytes = 0;
        const unsigned char* data = nullptr;
        status = RegEnumValueW(key.get(), i - 1, existing, &chars, nullptr, nullptr, nullptr, nullptr);
        // Only whether the snapshot holds the name matters here; values it does hold stay and are
        // overwritten below, so the key ends up with exactly the snapshot's values.
        if (status == ERROR_MORE_DATA || (status == ERROR_SUCCESS && !values->Find(existing, type, data, bytes))) {
            // A name too long to read back cannot be named to remove it: refused.
            if (status != ERROR_MORE_DATA) status = RegDeleteValueW(key.get(), existing);
            if (RegistryFailed(status)) return false;
        }
    }
    wchar_t value[kValueNameChars];
    DWORD type = 0, bytes = 0;
    const unsigned char* data = nullptr;
    // At returns false past the last value; each value is set with the snapshot's own type and raw
    // bytes.
    for (size_t i = 0; values->At(i, value, type, data, bytes); ++i) {
        status = RegSetValueExW(key.get(), value, 0, type, data, bytes);
        if (RegistryFailed(status)) return false;
    }
    // A failed flush also fails the write, with its status as the last error.
    return !RegistryFailed(RegFlushKey(key.get()));
}
