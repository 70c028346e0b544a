// Where the pack's Apps & Features entry lives: HKLM's 64-bit view for an elevated run (SYSTEM
// included), HKCU for a run without elevation. One viewer folder, one entry: the registered
// viewer's Plugins folder takes the plain key name, which winget's manifest and the detection
// rules name (with no viewer registered, the first folder does); any other folder's entry is
// named after its Plugins folder, so that neither overwrites the other.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "install/EntryBuild.h"

class EntrySnapshot;

enum class EntryHive : unsigned char { Machine = 1, User = 2 };

inline constexpr wchar_t kEntryKeyName[] = ENTRY_KEY_NAME;
inline constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// An entry's key name: the plain one, or ".<8 hex digits>" after it.
inline constexpr size_t kEntryKeyChars = 40;

// Registry calls return their error rather than set it: true where status is a failure, which
// then becomes the thread's last error, as a Win32 call's would.
bool RegistryFailed(LONG status) noexcept;

// The hive of this run's entry.
EntryHive HiveOfThisRun() noexcept;
HKEY RootOf(EntryHive hive) noexcept;

// kEntryKeyName, or kEntryKeyName and ".<8 hex digits>": the only names the setup touches.
bool IsEntryKeyName(const wchar_t* name) noexcept;

// How the app finds the registered viewer's folder (1 and the folder, in a buffer of at least
// 260 characters; 0 where none is registered): set by the app at start-up. Null: none known.
extern int (*RegisteredViewerFolder)(wchar_t* destination) noexcept;

// The key of the entry whose InstallLocation is plugins (in any case); with choose, where there
// is none, the name a new one takes. exists tells which. registeredPlugins: the registered
// viewer's Plugins folder, null where no viewer is registered. The plain name goes to that
// folder while it is free, and to no other folder while a viewer is registered; with none
// registered, to the first folder. Where that folder's entry stands under another name while
// the plain one is free, name is the plain one, exists false, and from that other name, which
// the entry leaves once the install commits (empty otherwise). False when there is neither (a
// removal: no entry) or every name is taken.
bool FindEntryKey(EntryHive hive, const wchar_t* plugins, bool choose, const wchar_t* registeredPlugins,
                  wchar_t (&name)[kEntryKeyChars], bool& exists, wchar_t (&from)[kEntryKeyChars]) noexcept;

// The entry's values; present false (and true returned) where no key stands.
bool ReadEntry(EntryHive hive, const wchar_t* name, EntrySnapshot& values, bool& present) noexcept;
// Makes the key hold exactly values, or (values null) be gone; flushed to the disk before it
// returns. Repeatable: a kill in the middle leaves what a second call finishes.
bool WriteEntry(EntryHive hive, const wchar_t* name, const EntrySnapshot* values) noexcept;
