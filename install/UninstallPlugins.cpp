/*
 * Removes the plug-in pack together with its uninstall entry and reports the result, by message
 * box or, when silent, as a log entry. UninstallPlugins hands an EntryCompanion set up for removal
 * to RemovePayload and settles the entry afterwards according to how that went; ReportRemoval
 * chooses the channel.
 */
#include "install/UninstallPlugins.h"

#include <windows.h>

#include "app/MessageIds.h"
#include "framework/MessageBox.h"
#include "framework/Strings.h"
#include "install/EntryCompanion.h"
#include "install/FolderTrust.h"
#include "install/InstallLog.h"
#include "install/ReportLog.h"
#include "payload/InstallReport.h"
#include "payload/Payload.h"
#include "payload/Recovery.h"

namespace {
constexpr int kMessageChars = 260;
} // namespace

void ReportRemoval(UINT id, const wchar_t* caption, UINT style, bool silent) noexcept {
    if (silent) {
        wchar_t message[kMessageChars];
        fw::LoadStringInto(id, message, kMessageChars);
        WriteLogEntry(message);
        return;
    }
    fw::CString text(id);
    fw::ShowMessageBox(GetActiveWindow(), text, caption, style);
}

UninstallOutcome UninstallPlugins(const wchar_t* pluginsFolder, const wchar_t* caption, bool silent,
                                  bool logSuccess) noexcept {
    SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    InstallReport report;
    report.redirectionTrust = TurnOnRedirectionTrust();
    // The entry goes with the pack, and its copy with it (or at the next restart, while it runs).
    SetCompanionRecovery(RecoverEntryCompanion);
    EntryCompanion entry;
    entry.ForRemoval(pluginsFolder, &report);
    int result = RemovePayload(pluginsFolder, &report, &entry);
    // RemovePayload succeeded without ever preparing the entry, so the entry is removed on its
    // own; if that fails, the result becomes -1 and takes the failure path below.
    if (result == 0 && !entry.Prepared())
        result = entry.RemoveAlone(&report) ? 0 : -1;  // no Plugins folder: no transaction ran
    else if (result != 0)
        entry.Finish(false);  // nothing left to do where the transaction finished it
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    LogSkippedFolders(report);
    if (result != 0) {
        LogInstallReport(report);
        // Another setup holding the folder gets its own message and a warning icon rather than an
        // error.
        const bool inUse = report.failure.reason == InstallReason::FolderInUse;
        ReportRemoval(inUse ? IDS_ANOTHER_SETUP : IDS_CANT_UNINSTALL, caption, MB_OK | (inUse ? MB_ICONWARNING : MB_ICONERROR),
                      silent);
        return report.Busy() ? UninstallOutcome::Busy : UninstallOutcome::Failed;
    }
    // A silent success writes a log entry only when logSuccess asks for it; a shown one always
    // gets the box.
    if (!silent || logSuccess) ReportRemoval(IDS_UNINSTALLED, caption, MB_OK | MB_ICONINFORMATION, silent);
    return UninstallOutcome::Removed;
}
