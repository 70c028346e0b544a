// The wizard, worked on an X display as a person would work it.
#include <gtest/gtest.h>

#include <windows.h>

#include "app/MessageIds.h"
#include "e2e/WizardDriver.h"
#include "framework/Strings.h"
#include "support/RegistryGuard.h"
#include "support/ScratchFolder.h"
#include "support/TestArchive.h"
#include "support/Unix.h"

namespace {

// Drives the setup wizard end to end through the Wizard driver. Each test starts the test host in
// the start folder and waits for the property sheet. It then presses the sheet's buttons or fills
// its field, and answers every message box through ExpectBox before taking its next step. The
// fixture makes fresh folders and removes the viewer's command key before each test, so a viewer
// is registered only after Register. Results are read from the exit code, the boxes shown, the
// field's text and the files under Plugins, and every box must carry kCaption.
const wchar_t kCaption[] = L"Zorvalind PlugIns ARM 64-bit Setup";
// Control ids of the sheet's Back and Next buttons, looked up with GetDlgItem and passed to
// PressSheetButton.
constexpr int kBack = 12323, kNext = 12324;

// The text fw::CString gives for a message id, copied into a std::wstring so that it outlives the
// temporary; box texts are compared against it rather than against literals.
std::wstring Message(UINT id) { return fw::CString(id).c_str(); }

// gtest builds a new fixture for each test, so each test gets its own scratch folder and registry
// guard and nothing carries over between tests.
class WizardTest : public ::testing::Test {
protected:
    ScratchFolder scratch;
    // Members are initialized in declaration order, so scratch must stay above start and
    // registered, which are built from its path.
    std::wstring start = scratch / L"start";
    // The folder Register points the viewer's command at; after Register the wizard is expected to
    // pre-fill its field with this path plus one backslash.
    std::wstring registered = scratch / L"Viewer";
    RegistryGuard registry;

    void SetUp() override {
        ASSERT_TRUE(CreateDirectoryW(start.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW(registered.c_str(), nullptr));
        // Removing the command key makes "no viewer registered" the starting state; tests that
        // need a viewer call Register after this.
        ASSERT_TRUE(registry.RemoveKey(RegistryGuard::kCommandKey));
    }
    void Register() {
        // The key's default value becomes the quoted exe path inside registered followed by "%1";
        // the field tests expect this exe's folder.
        ASSERT_TRUE(registry.SetString(RegistryGuard::kCommandKey, nullptr,
                                       L"\"" + registered + L"\\zorvi64.exe\" \"%1\""));
    }
    // True when ListFiles reports at least one entry in the folder's Plugins; the tests take any
    // file there as proof that an install happened.
    bool InstalledIn(const std::wstring& folder) { return !ListFiles(folder + L"\\Plugins").empty(); }
    // The box that must come next: its text and caption, then it is answered, and what the
    // answer makes the wizard do is done.
    void ExpectBox(Wizard& wizard, const std::wstring& text, int answer = IDOK) {
        // An ASSERT in this void helper returns only from the helper, not from the calling test,
        // so a missing box skips the answer while the test goes on; the driver's GaveUp text is
        // appended to the failure message.
        std::optional<Box> box = wizard.WaitForBox();
        ASSERT_TRUE(box.has_value()) << "no box with: " << std::string(text.begin(), text.end()) << "; "
                                     << wizard.GaveUp();
        EXPECT_EQ(box->text, text);
        EXPECT_EQ(box->caption, kCaption);
        EXPECT_TRUE(box->hasIcon);
        Wizard::Answer(*box, answer);
        // Waiting until the box's window has been handled keeps the test's next press from
        // reaching the wizard while the box still stands.
        EXPECT_TRUE(wizard.WaitUntilHandled(box->window)) << wizard.GaveUp();
    }
    DWORD ExitCode(Wizard& wizard) {
        // 999 stays in place if the wait times out, a code no test expects, so a hang shows up
        // both as a failed wait and as a wrong code.
        DWORD code = 999;
        EXPECT_TRUE(wizard.WaitForExit(90000, code)) << "the setup did not end within 90 s of its last answer";
        return code;
    }
};

TEST_F(WizardTest, OpensWithItsTextsAndThePreFilledFolder) {
    Register();
    Wizard wizard(SETUP_TESTHOST_EXE, start);
    ASSERT_TRUE(wizard.WaitForSheet()) << wizard.GaveUp();
    EXPECT_EQ(wizard.Text(wizard.Sheet()), kCaption);
    EXPECT_EQ(wizard.SheetText(IDCANCEL), L"Exit");
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(wizard.Sheet(), kBack)));
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(wizard.Sheet(), kNext)));
    EXPECT_EQ(wizard.PageText(1019),
              L"This program will install additional Zorvalind PlugIns version  4.76 (ARM 64 bit)  on your system.\n"
              L"(it should be started with Admin permissions)\n\nThe destination folder must be your (base) Zorvalind "
              L"ARM 64-bit folder.");
    EXPECT_EQ(wizard.PageText(1020), L"If the installer can't find Zorvalind-ARM 64 in the system registry, please "
                                     L"use the 'Browse' button and find it manually.");
    EXPECT_EQ(wizard.PageText(1018), L"(Do NOT install these PlugIns to Zorvalind x86/x64 folder/version)");
    EXPECT_EQ(wizard.PageText(1017), L"\"Next\"");
    EXPECT_EQ(wizard.PageText(1013), L"Welcome to Zorvalind PlugIns setup!");
    // Register ran before the wizard started, so control 1000, the field in every test here, holds
    // the registered folder with one trailing backslash.
    EXPECT_EQ(wizard.PageText(1000), registered + L"\\");

    // A picture of it for people to look at.
    RECT r;
    GetWindowRect(wizard.Sheet(), &r);
    wchar_t geometry[64];
    // Builds an X geometry string of the form width x height + left + top; a sheet at
    // (100,50)-(600,450) gives "500x400+100+50".
    swprintf(geometry, 64, L"%ldx%ld+%ld+%ld", r.right - r.left, r.bottom - r.top, r.left, r.top);
    // The old screenshot is deleted first, so Exists below passes only on a file made by this run.
    DeleteFileW(SCREENSHOT);
    // $0 takes the geometry and $1 the Unix form of the screenshot path; the shell command crops
    // the root window to the sheet's rectangle.
    RunShell(L"import -window root -crop $0 \\\"$1\\\"", geometry, UnixPath(SCREENSHOT));
    EXPECT_TRUE(Exists(SCREENSHOT));

    wizard.PressSheetButton(IDCANCEL);
    ExpectBox(wizard, Message(IDS_EXIT_SETUP), IDYES);
    // Answering yes to the exit question ends the run with code 2, the code that every way of
    // leaving ends with in these tests.
    EXPECT_EQ(ExitCode(wizard), 2u);
}

TEST_F(WizardTest, NextInstallsThenCloses) {
    Register();
    {
        Wizard wizard(SETUP_TESTHOST_EXE, start);
        ASSERT_TRUE(wizard.WaitForSheet()) << wizard.GaveUp();
        wizard.PressSheetButton(kNext);
        // Next on the pre-filled folder installs at once; the only box shown is the installed
        // message.
        ExpectBox(wizard, Message(IDS_INSTALLED));
        EXPECT_EQ(ExitCode(wizard), 0u);
        EXPECT_TRUE(InstalledIn(registered));
        // Every file with the date and time the pack stores for it.
        const auto archived = ArchivedTimes(PAYLOAD_ARCHIVE);
        // Each unpacked file must be in the pack and carry its stored time as LocalDosTime reads
        // it; a file the pack does not hold stops the loop and names the file.
        for (const std::wstring& f : ListFiles(registered + L"\\Plugins")) {
            auto it = archived.find(f);
            ASSERT_NE(it, archived.end()) << std::string(f.begin(), f.end());
            EXPECT_EQ(LocalDosTime(registered + L"\\Plugins\\" + f), it->second);
        }
    }
    // A Plugins that is a file: the pack cannot be unpacked; the wizard still closes.
    const std::wstring blocked = scratch / L"Blocked";
    ASSERT_TRUE(CreateDirectoryW(blocked.c_str(), nullptr));
    // A file named Plugins stands where the install needs a folder, so the destination is accepted
    // but unpacking fails.
    ASSERT_TRUE(WriteBytes(blocked + L"\\Plugins", "a file"));
    Wizard wizard(SETUP_TESTHOST_EXE, start);
    ASSERT_TRUE(wizard.WaitForSheet()) << wizard.GaveUp();
    // The blanks around the path are trimmed, not refused: the run gets past the destination check
    // to the unpack error, whereas blanks alone are refused in the next tests.
    wizard.SetField(L"  " + blocked + L"  ");
    wizard.PressSheetButton(kNext);
    ExpectBox(wizard, Message(IDS_CANT_INSTALL));
    // The can't-install box ends the run with code 4, and the start folder handed to the wizard
    // must hold no install log afterwards.
    EXPECT_EQ(ExitCode(wizard), 4u);
    EXPECT_FALSE(Exists(start + L"\\Zorvalind_Install.log"));
}

TEST_F(WizardTest, InvalidFoldersAreRefusedAndKept) {
    // No Register here, so the field starts empty.
    Wizard wizard(SETUP_TESTHOST_EXE, start);
    ASSERT_TRUE(wizard.WaitForSheet()) << wizard.GaveUp();
    // "C:\" plus 256 characters plus a trailing backslash makes 260 characters.
    const std::wstring tooLong = L"C:\\" + std::wstring(256, L'x') + L"\\";
    // Each of these is refused with the same box: empty, blanks only, a relative path, a UNC
    // share, a leading tab, and the long path.
    for (const std::wstring& folder : {std::wstring(L""), std::wstring(L"   "), std::wstring(L"Data\\Viewer\\"),
                                       std::wstring(L"\\\\server\\share\\"), std::wstring(L"\tC:\\Data"), tooLong}) {
        SCOPED_TRACE(std::string(folder.begin(), folder.end()));
        wizard.SetField(folder);
        wizard.PressSheetButton(kNext);
        ExpectBox(wizard, Message(IDS_INVALID_DESTINATION));
        EXPECT_TRUE(wizard.SheetAlive());
        // The field keeps exactly the text that was typed, blanks and tab included; a refusal
        // neither clears nor trims it.
        EXPECT_EQ(wizard.PageText(1000), folder);
    }
    // The last Next left a folder known: leaving asks.
    wizard.CloseFromTitleBar();
    ExpectBox(wizard, Message(IDS_EXIT_SETUP), IDYES);
    EXPECT_EQ(ExitCode(wizard), 2u);
}

TEST_F(WizardTest, RunningViewerIsReportedAtOpeningAndAtEveryNext) {
    Register();
    // FakeViewer stays alive for the whole test, and the wizard reports it before its sheet
    // appears, so that box is expected before WaitForSheet.
    FakeViewer viewer;
    Wizard wizard(SETUP_TESTHOST_EXE, start);
    ExpectBox(wizard, Message(IDS_VIEWER_RUNNING));
    ASSERT_TRUE(wizard.WaitForSheet()) << wizard.GaveUp();
    EXPECT_EQ(wizard.PageText(1000), registered + L"\\");
    // The check runs again on every Next, not only once: two presses give two boxes, and neither
    // press installs anything.
    for (int i = 0; i < 2; ++i) {
        wizard.PressSheetButton(kNext);
        ExpectBox(wizard, Message(IDS_VIEWER_RUNNING));
    }
    EXPECT_TRUE(wizard.SheetAlive());
    EXPECT_FALSE(InstalledIn(registered));
}

TEST_F(WizardTest, LeavingAsksOnlyWhileAFolderIsKnown) {
    Register();
    {
        Wizard wizard(SETUP_TESTHOST_EXE, start);
        ASSERT_TRUE(wizard.WaitForSheet()) << wizard.GaveUp();
        wizard.PressSheetButton(IDCANCEL);
        std::optional<Box> question = wizard.WaitForBox();
        ASSERT_TRUE(question.has_value()) << wizard.GaveUp();
        EXPECT_EQ(question->text, L"Exit setup?");
        // The exit question defaults to No, so pressing Enter on it keeps the wizard open.
        EXPECT_EQ(question->defaultButton, IDNO);
        Wizard::Answer(*question, IDNO);
        ASSERT_TRUE(wizard.WaitUntilHandled(question->window)) << wizard.GaveUp();
        EXPECT_TRUE(wizard.SheetAlive());
        // Answering No leaves both the sheet and the field as they were.
        EXPECT_EQ(wizard.PageText(1000), registered + L"\\");
        wizard.CloseFromTitleBar();
        ExpectBox(wizard, L"Exit setup?", IDNO);
        EXPECT_TRUE(wizard.SheetAlive());
        wizard.CloseFromTitleBar();
        ExpectBox(wizard, L"Exit setup?", IDYES);
        EXPECT_EQ(ExitCode(wizard), 2u);
        EXPECT_FALSE(InstalledIn(registered));
    }
    // A second guard removes the command key again; SetUp had removed it before the first part
    // re-registered it, so this undoes that Register for the loop.
    RegistryGuard none;
    ASSERT_TRUE(none.RemoveKey(RegistryGuard::kCommandKey));
    for (bool blankNext : {false, true}) {
        SCOPED_TRACE(blankNext ? "after Next with blanks" : "nothing known");
        Wizard wizard(SETUP_TESTHOST_EXE, start);
        ASSERT_TRUE(wizard.WaitForSheet()) << wizard.GaveUp();
        EXPECT_EQ(wizard.PageText(1000), L"");
        if (blankNext) {
            wizard.SetField(L"    ");
            wizard.PressSheetButton(kNext);
            ExpectBox(wizard, Message(IDS_INVALID_DESTINATION));
        }
        // In both rounds Exit ends the run with no question: a Next refused for blanks leaves no
        // folder known, unlike the long path that was refused last in the invalid-folders test.
        wizard.PressSheetButton(IDCANCEL);
        EXPECT_EQ(ExitCode(wizard), 2u);
    }
}

TEST_F(WizardTest, BrowsePutsTheChosenFolderIntoTheField) {
    const std::wstring data = scratch / L"Data";
    ASSERT_TRUE(CreateDirectoryW(data.c_str(), nullptr));
    Wizard wizard(SETUP_TESTHOST_EXE, start);
    ASSERT_TRUE(wizard.WaitForSheet()) << wizard.GaveUp();

    // Cancel leaves the field exactly as it was. (Under Wine 8 the very first selection of a
    // process is not applied, so the cancelled dialogs come first.)
    for (const std::wstring& typed : {data, std::wstring(L"  typed, not a folder ")}) {
        // The first value is a real folder and the second is text that names none; Cancel must
        // keep either one exactly.
        wizard.SetField(typed);
        wizard.PressBrowse();
        HWND dialog = wizard.WaitForBrowseDialog();
        ASSERT_NE(dialog, nullptr) << wizard.GaveUp();
        bool titled = false;
        // Walks the dialog's child windows; one child anywhere among them whose text is the prompt
        // is enough.
        for (HWND c = GetWindow(dialog, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT))
            titled = titled || wizard.Text(c) == L"Installation folder:";
        EXPECT_TRUE(titled);
        // IDCANCEL is posted, so the call returns at once without waiting on the dialog;
        // WaitUntilHandled then waits for the dialog to close.
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        ASSERT_TRUE(wizard.WaitUntilHandled(dialog)) << wizard.GaveUp();
        EXPECT_EQ(wizard.PageText(1000), typed);
    }
    HWND dialog = nullptr;

    // It opens at the field's folder: OK at once gives that folder back, one backslash.
    for (const std::wstring& field : {data, data + L"\\"}) {
        SCOPED_TRACE(std::string(field.begin(), field.end()));
        wizard.SetField(field);
        wizard.PressBrowse();
        dialog = wizard.WaitForBrowseDialog();
        ASSERT_NE(dialog, nullptr) << wizard.GaveUp();
        // Selected when it opens: the tree is filled down to the folder first.
        EXPECT_TRUE(wizard.WaitForSelection(dialog, L"Data")) << wizard.GaveUp();
        PostMessageW(dialog, WM_COMMAND, IDOK, 0);
        ASSERT_TRUE(wizard.WaitUntilHandled(dialog)) << wizard.GaveUp();
        EXPECT_EQ(wizard.PageText(1000), data + L"\\");
    }
    // A drive root keeps its one backslash.
    wizard.SetField(L"C:\\");
    wizard.PressBrowse();
    dialog = wizard.WaitForBrowseDialog();
    ASSERT_NE(dialog, nullptr) << wizard.GaveUp();
    // Shown with its label: " (C:)" under Wine, "Local Disk (C:)" on Windows.
    EXPECT_TRUE(wizard.WaitForSelection(dialog, L"(C:)", false)) << wizard.GaveUp();
    PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(wizard.WaitUntilHandled(dialog)) << wizard.GaveUp();
    EXPECT_EQ(wizard.PageText(1000), L"C:\\");
    // Browsing changes the field only: with no folder known, leaving asks nothing.
    wizard.PressSheetButton(IDCANCEL);
    EXPECT_EQ(ExitCode(wizard), 2u);
}

} // namespace
