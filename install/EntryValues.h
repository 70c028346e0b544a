// What an install writes into its Apps & Features entry.
#pragma once

#include <cstddef>

#include "install/EntryBuild.h"

class EntrySnapshot;

// The links Apps & Features shows (empty: none); the build's, from its variables.
struct EntryLinks {
    const wchar_t* about;
    const wchar_t* help;
    const wchar_t* update;
};
inline constexpr EntryLinks kBuildLinks{ENTRY_ABOUT_URL, ENTRY_HELP_URL, ENTRY_UPDATE_URL};
inline constexpr size_t kEntryUrlChars = ENTRY_URL_CHARS;

// The /folder= value of the uninstall strings must be read back whole: shorter than the
// command line's limit for a value, and without the "/" that ends one.
bool FitsUninstallString(const wchar_t* viewerFolder) noexcept;

// The entry of an install into viewerFolder (its Plugins folder plugins), whose uninstall
// strings run copy. A key other than the plain one names its folder in its display name.
bool ComposeEntry(const wchar_t* viewerFolder, const wchar_t* plugins, const wchar_t* copy, bool plainKey,
                  EntrySnapshot& values, const EntryLinks& links = kBuildLinks) noexcept;

// The most bytes ComposeEntry's values can take in an EntrySnapshot, with links of these many
// characters: a viewer folder, its Plugins folder and a copy as long as ComposeEntry takes them.
size_t EntryBytesBound(size_t aboutChars, size_t helpChars, size_t updateChars) noexcept;

