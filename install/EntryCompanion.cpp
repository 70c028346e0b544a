#include "install/EntryCompanion.h"

#include <sddl.h>

#include <cstring>
#include <cwchar>
#include <memory>

#include "install/EntryValues.h"
#include "install/FolderTrust.h"
#include "payload/InstallReport.h"

namespace {

constexpr REGSAM kView = KEY_WOW64_64KEY;

// The pending record of key: ours only where it holds exactly the bytes the journal does.
enum class Pending { Matches, Other, Unreadable };

Pending ReadPending(EntryHive hive, const wchar_t* key, const void* bytes, size_t size) {
    HKEY raw = nullptr;
    LONG status = RegOpenKeyExW(RootOf(hive), kPendingKey, 0, KEY_QUERY_VALUE | kView, &raw);
    if (status == ERROR_FILE_NOT_FOUND) return Pending::Other;
    if (RegistryFailed(status)) return Pending::Unreadable;
    fw::unique_hkey pending(raw);
    static unsigned char stored[kEntryStateBytes];
    DWORD type = REG_NONE, storedBytes = sizeof stored;
    status = RegQueryValueExW(pending.get(), key, nullptr, &type, stored, &storedBytes);
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_MORE_DATA) return Pending::Other;
    if (RegistryFailed(status)) return Pending::Unreadable;
    return type == REG_BINARY && storedBytes == size && memcmp(stored, bytes, size) == 0 ? Pending::Matches
                                                                                         : Pending::Other;
}

struct LocalFreer {
    void operator()(void* p) const noexcept { LocalFree(p); }
};

bool WritePending(EntryHive hive, const wchar_t* key, const void* bytes, size_t size) {
    // The user's own hive is theirs to write anyway; only HKLM's key is closed to users.
    const bool machine = hive == EntryHive::Machine;
    std::unique_ptr<void, LocalFreer> descriptor;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (machine) {
        PSECURITY_DESCRIPTOR raw = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPendingKeySddl, SDDL_REVISION_1, &raw, nullptr))
            return false;
        descriptor.reset(raw);
        attributes.lpSecurityDescriptor = raw;
    }
    HKEY raw = nullptr;
    if (RegistryFailed(RegCreateKeyExW(RootOf(hive), kPendingKey, 0, nullptr, 0, KEY_SET_VALUE | (machine ? WRITE_DAC : 0) | kView,
                               machine ? &attributes : nullptr, &raw, nullptr)))
        return false;
    fw::unique_hkey pending(raw);
    // Set again before the record goes in: a key made before, by an earlier setup or by hand,
    // has whatever list it was given (and Wine ignores the one given at creation).
    if (machine && RegistryFailed(RegSetKeySecurity(pending.get(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                            descriptor.get())))
        return false;
    return !RegistryFailed(RegSetValueExW(pending.get(), key, 0, REG_BINARY, static_cast<const BYTE*>(bytes),
                                  static_cast<DWORD>(size))) &&
           !RegistryFailed(RegFlushKey(pending.get()));
}

// Last of every undo and finish: from here on no journal's state is acted on.
bool DropPending(EntryHive hive, const wchar_t* key) {
    HKEY raw = nullptr;
    LONG status = RegOpenKeyExW(RootOf(hive), kPendingKey, 0, KEY_SET_VALUE | KEY_QUERY_VALUE | kView, &raw);
    if (status == ERROR_FILE_NOT_FOUND) return true;
    if (RegistryFailed(status)) return false;
    fw::unique_hkey pending(raw);
    status = RegDeleteValueW(pending.get(), key);
    if (status != ERROR_FILE_NOT_FOUND && RegistryFailed(status)) return false;
    DWORD values = 0, subkeys = 0;
    const bool empty = RegQueryInfoKeyW(pending.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                        nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                       values == 0 && subkeys == 0;
    RegFlushKey(pending.get());
    pending.reset();
    if (empty) RegDeleteKeyExW(RootOf(hive), kPendingKey, kView, 0);
    return true;
}

// A drive's root keeps its separator.
void DropTrailingSeparator(wchar_t* folder) {
    const size_t length = wcslen(folder);
    if (length > 3 && folder[length - 1] == L'\\') folder[length - 1] = L'\0';
}

// A folder as the entry names it: as the system resolves it where it can.
void AsEntryNamesIt(const wchar_t* given, wchar_t (&folder)[kCopyPathChars]) {
    if (!ResolveFinalFolder(given, folder, kCopyPathChars)) lstrcpynW(folder, given, kCopyPathChars);
    DropTrailingSeparator(folder);
}

bool PluginsBelow(const wchar_t* base, wchar_t (&plugins)[kCopyPathChars]) {
    const size_t chars = wcsnlen(base, kCopyPathChars);
    return chars > 0 && swprintf(plugins, kCopyPathChars, L"%ls%lsPlugins", base, base[chars - 1] == L'\\' ? L"" : L"\\") > 0;
}

// The registered viewer's Plugins folder, formed as an install into that viewer forms its own
// and resolved as Prepare resolves it, so that the two compare.
bool RegisteredPlugins(wchar_t (&plugins)[kCopyPathChars]) {
    wchar_t folder[kCopyPathChars] = {}, given[kCopyPathChars], viewer[kCopyPathChars];
    if (RegisteredViewerFolder == nullptr || RegisteredViewerFolder(folder) == 0 || !PluginsBelow(folder, given)) return false;
    if (ResolveFinalFolder(given, plugins, kCopyPathChars)) {
        DropTrailingSeparator(plugins);
        return true;
    }
    // Not there yet: the viewer's folder resolved, where it can be, with Plugins after it.
    AsEntryNamesIt(folder, viewer);
    if (!PluginsBelow(viewer, plugins)) lstrcpynW(plugins, given, kCopyPathChars);
    return true;
}

// Whether this process may change the entry's hive: the check before a clean-up acts.
bool MayWrite(EntryHive hive) {
    HKEY raw = nullptr;
    if (RegistryFailed(RegCreateKeyExW(RootOf(hive), kUninstallKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_CREATE_SUB_KEY | kView,
                               nullptr, &raw, nullptr)))
        return false;
    RegCloseKey(raw);
    if (RegistryFailed(RegOpenKeyExW(RootOf(hive), kPendingKey, 0, KEY_SET_VALUE | kView, &raw))) return false;
    RegCloseKey(raw);
    return true;
}

void EntryPath(EntryHive hive, const wchar_t* key, wchar_t (&path)[kReportFileChars]) {
    swprintf(path, kReportFileChars, L"%ls\\%ls\\%ls", hive == EntryHive::Machine ? L"HKLM" : L"HKCU", kUninstallKey, key);
}

// The entry as it was before, and the new copy gone: the undo, in the run and after a kill.
bool Restore(const EntryState& state, InstallReport* report) {
    if (!WriteEntry(state.hive, state.key, state.hadEntry ? &state.previous : nullptr)) {
        wchar_t path[kReportFileChars];
        EntryPath(state.hive, state.key, path);
        if (report != nullptr) report->FailRollback(path, GetLastError());
        return false;
    }
    if (state.copy[0] != L'\0') RemoveCopy(state.hive, state.copy);
    return true;
}

constexpr wchar_t kVersionValue[] = L"DisplayVersion";

// The new values but DisplayVersion, which keeps what stood (or stays absent where nothing did)
// until the install has committed: the detection rules compare it, and a kill before the
// commit must leave them finding the previous version, not the new one beside the old files.
bool StagedValues(const EntryState& state, EntrySnapshot& staged) {
    staged.Clear();
    wchar_t name[kValueNameChars];
    DWORD type = 0, bytes = 0;
    const unsigned char* data = nullptr;
    for (size_t i = 0; state.next.At(i, name, type, data, bytes); ++i)
        if (_wcsicmp(name, kVersionValue) != 0 && !staged.Add(name, type, data, bytes)) return false;
    for (size_t i = 0; state.hadEntry && state.previous.At(i, name, type, data, bytes); ++i) {
        if (_wcsicmp(name, kVersionValue) != 0) continue;
        staged.Add(name, type, data, bytes);  // one too long to fit stays out: absent is "not detected" too
        break;
    }
    return true;
}

// The change carried through: the entry as it is after (written again after a kill), the copy it
// no longer runs gone.
bool Complete(const EntryState& state, bool rewrite) {
    const bool install = state.change == EntryChange::Install;
    if (rewrite && !WriteEntry(state.hive, state.key, install ? &state.next : nullptr)) return false;
    // The entry the folder had under another name, and that name's copies, go with the move.
    if (state.from[0] != L'\0' && !WriteEntry(state.hive, state.from, nullptr)) return false;
    // The old copy, and any a killed run could not remove: none but the entry's own stays.
    RemoveOtherCopies(state.hive, state.key, install ? state.copy : nullptr);
    if (state.from[0] != L'\0') RemoveOtherCopies(state.hive, state.from, nullptr);
    return true;
}

} // namespace

void EntryCompanion::ForInstall(const wchar_t* plugins, InstallReport* report) noexcept {
    state_.change = EntryChange::Install;
    lstrcpynW(plugins_, plugins, kCopyPathChars);
    report_ = report;
}

void EntryCompanion::ForRemoval(const wchar_t* plugins, InstallReport* report) noexcept {
    state_.change = EntryChange::Removal;
    lstrcpynW(plugins_, plugins, kCopyPathChars);
    report_ = report;
}

void EntryCompanion::Fail(InstallReport* report, DWORD error, InstallReason reason) const noexcept {
    wchar_t path[kReportFileChars];
    EntryPath(state_.hive, state_.key, path);
    if (report != nullptr) report->Fail(InstallStep::Preparing, path, error, reason);
}

bool EntryCompanion::Prepare(InstallReport* report) noexcept {
    if (prepared_) return true;
    const bool install = state_.change == EntryChange::Install;
    state_.hive = HiveOfThisRun();
    // The entry names the folder as the system does, whatever spelling the run was given: so a
    // removal finds it again, and its uninstall strings name a folder /folder= reads back.
    wchar_t given[kCopyPathChars];
    lstrcpynW(given, plugins_, kCopyPathChars);
    AsEntryNamesIt(given, plugins_);
    wcscpy(viewer_, plugins_);
    if (wchar_t* slash = wcsrchr(viewer_, L'\\')) slash[slash - viewer_ <= 2 ? 1 : 0] = L'\0';
    wchar_t registered[kCopyPathChars];
    // The machine's viewer decides the machine's keys only: a user's own hive has no other
    // folder's entry to make room for, and a user cannot install into the registered viewer.
    const bool viewerRegistered = install && state_.hive == EntryHive::Machine && RegisteredPlugins(registered);
    bool exists = false;
    if (!FindEntryKey(state_.hive, plugins_, install, viewerRegistered ? registered : nullptr, state_.key, exists,
                      state_.from)) {
        if (!install) {
            // No entry of this folder: the removal has none to delete, and keeps that.
            state_.key[0] = L'\0';
            prepared_ = SaveEntryState(state_, bytes_, size_);
            return prepared_;
        }
        Fail(report, ERROR_ALREADY_EXISTS);
        return false;
    }
    if (!ReadEntry(state_.hive, state_.key, state_.previous, state_.hadEntry)) {
        Fail(report, GetLastError());
        return false;
    }
    // A copy of this key's that the entry does not run was left by a killed run: it goes now.
    // Only where the entry's uninstall string names a copy of ours (or no entry stands): one
    // too long to read, or edited by hand, does not tell which copy the entry runs, and the
    // run could still end with exit 4 and put back an entry whose copy was gone.
    wchar_t command[kCopyPathChars], current[kCopyPathChars] = {};
    if (state_.hadEntry && state_.previous.String(L"UninstallString", command, kCopyPathChars) && command[0] == L'"') {
        const wchar_t* end = wcschr(command + 1, L'"');
        if (end != nullptr) lstrcpynW(current, command + 1, static_cast<int>(end - command));
    }
    const bool known = current[0] != L'\0' && IsCopyPath(state_.hive, current);
    if (!state_.hadEntry || known) RemoveOtherCopies(state_.hive, state_.key, known ? current : nullptr);
    if (install) {
        DWORD error = 0;
        if (!FitsUninstallString(viewer_)) {
            if (report != nullptr) report->Fail(InstallStep::Preparing, nullptr, ERROR_FILENAME_EXCED_RANGE, InstallReason::NoRoom);
            return false;
        }
        if (!MakeCopyFolder(state_.hive, state_.key, copyFolder_, state_.copy, error)) {
            if (report != nullptr) report->Fail(InstallStep::Preparing, state_.copy[0] != L'\0' ? state_.copy : nullptr, error);
            return false;
        }
    }
    // The values and the record have fixed sizes: only a path too long for them fails them.
    const bool fits =
        (!install || ComposeEntry(viewer_, plugins_, state_.copy, wcscmp(state_.key, kEntryKeyName) == 0, state_.next)) &&
        SaveEntryState(state_, bytes_, size_);
    if (!fits) {
        Fail(report, 0, InstallReason::NoRoom);
        copyFolder_.reset();
        if (state_.copy[0] != L'\0') RemoveCopy(state_.hive, state_.copy);  // the empty folder it made
        return false;
    }
    // Written while the pack is extracted; Apply waits for it. A kill meanwhile leaves a copy
    // that no entry runs: the next run on this folder removes it before it does anything else.
    if (install) copyWriter_.Start(state_.copy);
    prepared_ = true;
    return true;
}

bool EntryCompanion::State(const void*& bytes, size_t& size) noexcept {
    if (!Prepare(report_)) return false;
    bytes = bytes_;
    size = size_;
    return true;
}

bool EntryCompanion::Apply(InstallReport* report, StepDeadline& deadline) noexcept {
    if (!prepared_ || state_.key[0] == L'\0') return prepared_;
    applied_ = true;  // from here a failure may have left something to undo
    if (state_.change == EntryChange::Install) {
        DWORD error = 0;
        if (!copyWriter_.Wait(error, &deadline)) {
            if (report != nullptr)
                report->Fail(InstallStep::Placing, state_.copy, error,
                             copyWriter_.Stalled() ? InstallReason::Stalled : InstallReason::None);
            return false;
        }
    }
    const bool install = state_.change == EntryChange::Install;
    // The record that lets the next run act on the journal's state, on the disk before the entry
    // changes and not before: the journal already is, so the record never stands without it.
    if (!WritePending(state_.hive, state_.key, bytes_, size_) || (install && !StagedValues(state_, staged_)) ||
        !WriteEntry(state_.hive, state_.key, install ? &staged_ : nullptr)) {
        wchar_t path[kReportFileChars];
        EntryPath(state_.hive, state_.key, path);
        if (report != nullptr) report->Fail(InstallStep::Placing, path, GetLastError());
        return false;
    }
    if (TransactionProbe != nullptr) TransactionProbe(kProbeEntryWritten, 0);
    return true;
}

bool EntryCompanion::Undo(InstallReport* report) noexcept {
    if (!applied_) return true;
    DWORD error = 0;
    copyWriter_.Wait(error);
    copyFolder_.reset();  // the new copy's folder can only go once nothing holds it
    undoFailed_ = !Restore(state_, report);
    applied_ = undoFailed_;
    return !undoFailed_;
}

bool EntryCompanion::Finish(bool committed) noexcept {
    if (finished_ || !prepared_ || state_.key[0] == L'\0') return true;
    finished_ = true;
    DWORD error = 0;
    copyWriter_.Wait(error);
    copyFolder_.reset();
    if (committed) {
        // The new version last, flushed; where it cannot be written the pending record and the
        // journal stay, and the next run writes the whole entry.
        if (state_.change == EntryChange::Install && !WriteEntry(state_.hive, state_.key, &state_.next)) return false;
        if (TransactionProbe != nullptr) TransactionProbe(kProbeCommittedWithCopies, 0);
        if (!Complete(state_, false)) return false;
    } else if (undoFailed_) {
        return false;  // the journal keeps it, and so does the pending record
    } else if (state_.copy[0] != L'\0') {
        RemoveCopy(state_.hive, state_.copy);
    }
    return DropPending(state_.hive, state_.key);
}

// The new version shown; the pending record and every copy stay for the next run.
void EntryCompanion::ShowCommitted() noexcept {
    if (applied_ && state_.change == EntryChange::Install) WriteEntry(state_.hive, state_.key, &state_.next);
}

bool EntryCompanion::RemoveAlone(InstallReport* report) noexcept {
    if (!Prepare(report)) return false;
    if (state_.key[0] == L'\0') return true;
    StepDeadline deadline;  // what a transaction would watch: a removal waits on no copy
    deadline.Arm();
    if (!Apply(report, deadline)) {
        Undo(report);
        Finish(false);
        return false;
    }
    Finish(true);
    return true;
}

bool RecoverEntryCompanion(const wchar_t* tag, const void* bytes, size_t size, bool committed, bool check,
                           InstallReport* report) noexcept {
    static EntryState state;
    if (wcscmp(tag, kEntryCompanionTag) != 0 || !LoadEntryState(bytes, size, state)) {
        if (report != nullptr) report->Fail(InstallStep::Preparing, nullptr, 0, InstallReason::ForeignJournal);
        return false;
    }
    if (state.key[0] == L'\0') return true;  // a removal that found no entry
    wchar_t path[kReportFileChars];
    EntryPath(state.hive, state.key, path);
    switch (ReadPending(state.hive, state.key, bytes, size)) {
    case Pending::Other:
        return true;  // done already, or never the setup's: nothing to act on
    case Pending::Unreadable:
        if (report != nullptr) report->Fail(InstallStep::Preparing, path, GetLastError());
        return false;
    case Pending::Matches:
        break;
    }
    if (check) {
        if (MayWrite(state.hive)) return true;
        if (report != nullptr) report->Fail(InstallStep::Preparing, path, GetLastError());
        return false;
    }
    const bool done = committed ? Complete(state, true) : Restore(state, report);
    if (!done || !DropPending(state.hive, state.key)) {
        if (report != nullptr) report->Fail(InstallStep::Preparing, path, GetLastError());
        return false;
    }
    return true;
}
