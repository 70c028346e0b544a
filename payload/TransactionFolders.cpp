// The folders an install transaction holds: the target's lock against a second setup, and
// every folder below the target that it enters or makes, each held as itself until the end.
#include "payload/Transaction.h"

#include <cstdlib>
#include <cwchar>

#include "payload/FileSteps.h"
#include "payload/HeldFolder.h"
#include "payload/ReservedNames.h"

void InstallTransaction::ReleaseFolders() noexcept {
    for (size_t i = heldCount_; i > 0; --i) {
        CloseHandle(held_[i - 1].handle);
        free(held_[i - 1].path);
    }
    free(held_);
    held_ = nullptr;
    heldCount_ = heldCapacity_ = 0;
    lastFolder_[0] = L'\0';
}

// One setup per Plugins folder, whatever its elevation: a file held without sharing from
// before the clean-up to the end, deleted by the system when the run ends or dies.
bool InstallTransaction::Lock() noexcept {
    wchar_t path[kLongPathChars];
    size_t chars = 0;
    if (!AppendPath(path, chars, root_) || !AppendPath(path, chars, kLockName)) {
        Fail(InstallStep::Preparing, nullptr, ERROR_BUFFER_OVERFLOW, InstallReason::NoRoom);
        return false;
    }
    if (TransactionProbe != nullptr) TransactionProbe(11, 0);
    lock_.reset(CreateFileW(path, GENERIC_READ | DELETE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!fw::Valid(lock_)) {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(path);
        const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        FailAt(InstallStep::Preparing, path, error,
               error == ERROR_SHARING_VIOLATION ? InstallReason::FolderInUse
               : folder                         ? InstallReason::ReservedName
                                                : InstallReason::None);
        return false;
    }
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(lock_.get(), FileBasicInfo, &info, sizeof info) ||
        (info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        FailAt(InstallStep::Preparing, path, 0, InstallReason::ReservedName);
        lock_.reset();
        return false;
    }
    return true;
}

bool InstallTransaction::Join(const wchar_t* relative, wchar_t (&path)[kLongPathChars]) const noexcept {
    size_t length = rootChars_;
    wmemcpy(path, root_, rootChars_ + 1);
    return AppendPath(path, length, relative);
}

// path: a folder below the target with its trailing backslash, entered as itself.
bool InstallTransaction::Enter(const wchar_t* path) noexcept {
    for (size_t i = 0; i < heldCount_; ++i)
        if (_wcsicmp(held_[i].path, path) == 0) return true;
    if (!Grow(held_, heldCount_, heldCapacity_, 16)) {
        Fail(InstallStep::Preparing, nullptr, ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    wchar_t folder[kLongPathChars];
    lstrcpynW(folder, path, kLongPathChars);
    folder[wcslen(folder) - 1] = L'\0';
    fw::unique_hfile handle;
    DWORD error = 0;
    if (!HoldFolder(folder, handle, error)) {
        FailAt(InstallStep::Preparing, path, error,
               error == ERROR_DIRECTORY ? InstallReason::FolderInTheWay : InstallReason::None);
        return false;
    }
    wchar_t* copy = _wcsdup(path);
    if (copy == nullptr) {
        Fail(InstallStep::Preparing, nullptr, ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    held_[heldCount_++] = Held{copy, handle.release()};
    return true;
}

bool InstallTransaction::MakeFolder(const wchar_t* relative) noexcept {
    // The files of a folder follow one another: it was entered a moment ago.
    if (wcscmp(relative, lastFolder_) == 0) return true;
    if (!Step(InstallStep::Preparing, nullptr)) return false;
    wchar_t path[kLongPathChars];
    if (!Join(relative, path)) {
        Fail(InstallStep::Preparing, nullptr, ERROR_BUFFER_OVERFLOW, InstallReason::NoRoom);
        return false;
    }
    // Level by level below the target, which exists and is held.
    for (size_t i = rootChars_;; ++i) {
        const wchar_t c = path[i];
        if (c != L'\\' && c != L'\0') continue;
        if (i > rootChars_ && path[i - 1] != L'\\') {
            path[i] = L'\0';
            // Named in the journal on disk before it is made, so that a kill right after still
            // has it removed; one that another process makes in between stays named, and goes
            // only if it is empty.
            const DWORD attributes = GetFileAttributesW(path);
            const DWORD error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
            if (attributes == INVALID_FILE_ATTRIBUTES && !Gone(error)) {
                FailAt(InstallStep::Preparing, path, error);
                return false;
            }
            if (attributes == INVALID_FILE_ATTRIBUTES) {
                if (!journalRecords_.Add(kFolderMade, path + rootChars_)) {
                    Fail(InstallStep::Preparing, nullptr, ERROR_NOT_ENOUGH_MEMORY);
                    return false;
                }
                if (!FlushJournal(true)) return false;
                if (CreateDirectoryW(path, nullptr)) {
                    if (!createdFolders_.Add(path)) {
                        RemoveDirectoryW(path);
                        Fail(InstallStep::Preparing, nullptr, ERROR_NOT_ENOUGH_MEMORY);
                        return false;
                    }
                } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
                    FailAt(InstallStep::Preparing, path, GetLastError());
                    return false;
                }
            }
            path[i] = L'\\';
            const wchar_t after = path[i + 1];
            path[i + 1] = L'\0';
            const bool entered = Enter(path);
            path[i + 1] = after;
            if (!entered) return false;
            if (c == L'\0') path[i] = L'\0';
        }
        if (c == L'\0') {
            lstrcpynW(lastFolder_, relative, kLongPathChars);
            return true;
        }
    }
}
