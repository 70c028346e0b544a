// The Apps & Features entry's registry layer, the state a killed run's successor acts on, and
// the folder and bytes of the setup's copy.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <utility>
#include <vector>

#include "app/CommandLine.h"
#include "install/EntryCompanion.h"
#include "install/EntryKey.h"
#include "install/EntrySnapshot.h"
#include "install/EntryState.h"
#include "install/EntryValues.h"
#include "install/SetupCopy.h"
#include "payload/StepDeadline.h"
#include "support/ManagedState.h"
#include "support/ScratchFolder.h"
#include "support/Unix.h"

namespace {

// Tests the setup's entry under the Uninstall key in layers: EntrySnapshot's serialized value
// list, ComposeEntry's fit within kSnapshotBytes, WriteEntry and ReadEntry on machine-hive keys,
// and FindEntryKey's choice between the plain key name and a hashed one. EntryState, the journal a
// run after a kill acts on, is round-tripped and checked for refusals. RecoverEntryCompanion is
// then shown to act only when the record under kPendingKey matches the journal. The access lists
// of the pending key and of the copy folder are checked, and the copy's folder, bytes and path
// rules come last.
EntrySnapshot Values(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> texts) {
    EntrySnapshot s;
    for (const auto& [name, text] : texts) EXPECT_TRUE(s.AddString(name, text));
    return s;
}

// Equal counts, plus each of a's values being found in b under its name with the same type, size
// and bytes, make the two equal; At returns false past a's last value, which ends the loop.
bool Same(const EntrySnapshot& a, const EntrySnapshot& b) {
    if (a.Count() != b.Count()) return false;
    wchar_t name[kValueNameChars];
    DWORD type = 0, bytes = 0, otherType = 0, otherBytes = 0;
    const unsigned char *data = nullptr, *other = nullptr;
    for (size_t i = 0; a.At(i, name, type, data, bytes); ++i)
        if (!b.Find(name, otherType, other, otherBytes) || type != otherType || bytes != otherBytes ||
            memcmp(data, other, bytes) != 0)
            return false;
    return true;
}

EntrySnapshot Read(const wchar_t* key, bool& present) {
    EntrySnapshot s;
    // EXPECT rather than ASSERT, so a failed read still returns whatever it gathered and the
    // calling test goes on to its comparisons.
    EXPECT_TRUE(ReadEntry(EntryHive::Machine, key, s, present));
    return s;
}

TEST(EntrySnapshot, KeepsEveryValueAndRefusesBytesItDidNotWrite) {
    EntrySnapshot s;
    const unsigned char binary[] = {1, 0, 2, 0, 0, 3};
    ASSERT_TRUE(s.AddString(L"DisplayName", L"Zorvalind PlugIns"));
    ASSERT_TRUE(s.AddDword(L"NoModify", 1));
    ASSERT_TRUE(s.Add(L"Blob", REG_BINARY, binary, sizeof binary));
    // A string value with a null pointer and no bytes is accepted and must survive the round trip
    // like the others.
    ASSERT_TRUE(s.Add(L"Empty", REG_SZ, nullptr, 0));
    EntrySnapshot loaded;
    ASSERT_TRUE(loaded.Load(s.Bytes(), s.Size()));
    EXPECT_TRUE(Same(s, loaded));
    wchar_t text[64];
    // Lookup by name ignores case: "displayname" finds DisplayName.
    ASSERT_TRUE(loaded.String(L"displayname", text, 64));
    EXPECT_STREQ(text, L"Zorvalind PlugIns");
    EXPECT_FALSE(loaded.String(L"NoModify", text, 64)) << "a DWORD is no text";
    // A 5-character buffer cannot hold the 17-character text plus its terminator, and String
    // refuses the read rather than truncating the text.
    EXPECT_FALSE(loaded.String(L"DisplayName", text, 5)) << "cut to fit is not the value";

    // Each case copies the good bytes, adds change to the byte at offset at (0 changes nothing)
    // and loads size bytes; every case must be refused.
    struct Case { const char* what; size_t at; int change; size_t size; };
    const Case cases[] = {
        {"cut short", 0, 0, s.Size() - 1},   {"a byte more", 0, 0, s.Size() + 1},
        {"one value more", 0, +1, s.Size()}, {"a name of no characters", 2, -17, s.Size()},
        {"data past the end", 2 + 2 + 11 * 2 + 4 + 1, +1, s.Size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The array is one byte larger than kSnapshotBytes, so the case that loads Size() + 1
        // bytes stays inside the array even for a full snapshot.
        unsigned char bytes[kSnapshotBytes + 1] = {};
        memcpy(bytes, s.Bytes(), s.Size());
        bytes[c.at] = static_cast<unsigned char>(bytes[c.at] + c.change);
        EntrySnapshot refused;
        EXPECT_FALSE(refused.Load(bytes, c.size));
        // A refused load keeps nothing: Count stays 0 rather than holding the values read before
        // the fault.
        EXPECT_EQ(refused.Count(), 0u);
    }
}

// The entry's snapshot has a fixed size: with the longest viewer folder, Plugins folder and copy,
// three links of the length the build allows fit it, and the bound the build asserts is exactly
// what the entry takes. Links of the length URLs may have would not fit: the build refuses them.
TEST(EntryValues, LongestEntryFitsItsSnapshot) {
    // "C:\Viewer " is 10 characters, so the folder is kSwitchValueLimit - 3 characters long; the
    // next assert shows that one more character no longer fits.
    const std::wstring viewer = L"C:\\Viewer " + std::wstring(kSwitchValueLimit - 3 - 10, L'v');
    // 3 + (kCopyPathChars - 4) = kCopyPathChars - 1 characters, the longest path a kCopyPathChars
    // buffer holds with its terminator.
    const std::wstring plugins = L"C:\\" + std::wstring(kCopyPathChars - 1 - 3, L'p');
    const std::wstring copy = L"C:\\" + std::wstring(kCopyPathChars - 1 - 3, L'c');
    ASSERT_TRUE(FitsUninstallString(viewer.c_str())) << "not the longest folder an install takes";
    ASSERT_FALSE(FitsUninstallString((viewer + L"v").c_str()));
    auto link = [](size_t chars) { return chars == 0 ? std::wstring() : L"https://" + std::wstring(chars - 8, L'u'); };
    struct Case { const char* what; size_t about, help, update; bool fits; };
    const Case cases[] = {
        {"no links", 0, 0, 0, true},
        {"one link at the limit", kEntryUrlChars, 0, 0, true},
        {"three links at the limit", kEntryUrlChars, kEntryUrlChars, kEntryUrlChars, true},
        {"three links of 2048 characters", 2048, 2048, 2048, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring about = link(c.about), help = link(c.help), update = link(c.update);
        // Static storage keeps this snapshot, which is reused from case to case, out of the test's
        // stack frame.
        static EntrySnapshot values;
        const bool composed = ComposeEntry(viewer.c_str(), plugins.c_str(), copy.c_str(), false, values,
                                           EntryLinks{about.c_str(), help.c_str(), update.c_str()});
        EXPECT_EQ(composed, c.fits);
        // The bound must agree with ComposeEntry in every case, both on whether the entry fits
        // and, below, on its exact size.
        EXPECT_EQ(EntryBytesBound(c.about, c.help, c.update) <= kSnapshotBytes, c.fits);
        if (c.fits) {
            EXPECT_EQ(values.Size(), EntryBytesBound(c.about, c.help, c.update));
        }
    }
}

class EntryRegistry : public ::testing::Test {
protected:
    ManagedState managed;
};

TEST_F(EntryRegistry, WriteEntryMakesTheKeyHoldExactlyTheValues) {
    const EntrySnapshot first = Values({{L"DisplayName", L"one"}, {L"Publisher", L"Zorvalind"}, {L"Extra", L"x"}});
    const EntrySnapshot second = Values({{L"DisplayName", L"two"}, {L"Publisher", L"Zorvalind"}, {L"New", L"y"}});
    bool present = false;
    // The machine hive is the only one these registry tests write to.
    ASSERT_TRUE(WriteEntry(EntryHive::Machine, kEntryKeyName, &first));
    EXPECT_TRUE(Same(Read(kEntryKeyName, present), first));
    EXPECT_TRUE(present);
    ASSERT_TRUE(WriteEntry(EntryHive::Machine, kEntryKeyName, &second));
    // After the second write, Extra must be gone and New present; a leftover value would change
    // the count and fail Same.
    EXPECT_TRUE(Same(Read(kEntryKeyName, present), second)) << "a value the snapshot does not hold stays";
    for (int i = 0; i < 2; ++i) {  // repeatable, as after a kill
        // A null snapshot deletes the key, and deleting a key that is already gone still succeeds.
        ASSERT_TRUE(WriteEntry(EntryHive::Machine, kEntryKeyName, nullptr));
        Read(kEntryKeyName, present);
        EXPECT_FALSE(present);
    }
    // A name that is not one of the setup's is refused, and no key is left created under it, as
    // the next line checks.
    EXPECT_FALSE(WriteEntry(EntryHive::Machine, L"Some.Other.App", &first)) << "only the setup's keys";
    EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Some.Other.App"));
}

TEST_F(EntryRegistry, EachPluginsFolderKeepsAKeyOfItsOwn) {
    const wchar_t a[] = L"C:\\Viewer A\\Plugins", b[] = L"D:\\Viewer B\\Plugins";
    wchar_t name[kEntryKeyChars], again[kEntryKeyChars], from[kEntryKeyChars];
    bool exists = true;
    // With true, a folder that has no key still gets a name and exists comes back false; with
    // false, as below, an unknown folder makes the call fail.
    ASSERT_TRUE(FindEntryKey(EntryHive::Machine, a, true, nullptr, name, exists, from));
    EXPECT_STREQ(name, kEntryKeyName);
    EXPECT_FALSE(exists);
    const EntrySnapshot atA = Values({{L"InstallLocation", a}}), atB = Values({{L"InstallLocation", b}});
    ASSERT_TRUE(WriteEntry(EntryHive::Machine, name, &atA));
    // The entry written with InstallLocation a is found by the same path in other case, so the
    // folder match ignores case.
    ASSERT_TRUE(FindEntryKey(EntryHive::Machine, L"c:\\viewer a\\PLUGINS", false, nullptr, again, exists, from));
    EXPECT_STREQ(again, kEntryKeyName);
    EXPECT_TRUE(exists);

    // With the plain key held by the first folder, the second folder gets a hashed name, which
    // IsEntryKeyName still accepts.
    ASSERT_TRUE(FindEntryKey(EntryHive::Machine, b, true, nullptr, name, exists, from));
    EXPECT_FALSE(exists);
    EXPECT_TRUE(IsEntryKeyName(name));
    EXPECT_STRNE(name, kEntryKeyName) << "the second folder must not take the first one's key";
    ASSERT_TRUE(WriteEntry(EntryHive::Machine, name, &atB));
    ASSERT_TRUE(FindEntryKey(EntryHive::Machine, b, true, nullptr, again, exists, from));
    EXPECT_STREQ(again, name);
    EXPECT_TRUE(exists);
    // from stays empty: the key was found where it stands and was not moved from another name.
    EXPECT_STREQ(from, L"");
    EXPECT_FALSE(FindEntryKey(EntryHive::Machine, L"E:\\Nowhere\\Plugins", false, nullptr, again, exists, from))
        << "a removal finds none";

    // As the cases show, the plain name is accepted, and so is the plain name with a dot and eight
    // upper-case hex digits; lower case, seven digits, a suffix without the dot, anything after
    // the digits, and unrelated names are all refused.
    for (const wchar_t* n : {L"Zorvalind.PlugIns.ARM64", L"Zorvalind.PlugIns.ARM64.0A1B2C3D"}) EXPECT_TRUE(IsEntryKeyName(n)) << n;
    for (const wchar_t* n : {L"Zorvalind.PlugIns.ARM64.0a1b2c3d", L"Zorvalind.PlugIns.ARM64.0A1B2C3", L"Zorvalind.PlugIns.ARM64x",
                             L"Zorvalind.PlugIns.ARM64.0A1B2C3D.1", L"Other"})
        EXPECT_FALSE(IsEntryKeyName(n)) << n;
}

// The plain name is the registered viewer's: another folder takes a hashed one while a viewer is
// registered, even where the plain one is free; the viewer's folder takes the plain one where it
// is free, also moving there from a hashed one, but not from a folder that holds it.
TEST_F(EntryRegistry, PlainKeyNameIsTheRegisteredViewersFolders) {
    const wchar_t viewer[] = L"C:\\Viewer\\Plugins", other[] = L"D:\\Elsewhere\\Plugins";
    const EntrySnapshot atViewer = Values({{L"InstallLocation", viewer}}), atOther = Values({{L"InstallLocation", other}});
    wchar_t otherHashed[kEntryKeyChars], viewerHashed[kEntryKeyChars], from[kEntryKeyChars];
    bool exists = false;
    // Where each folder's entry would stand under a hashed name: found with the other one registered.
    ASSERT_TRUE(FindEntryKey(EntryHive::Machine, other, true, viewer, otherHashed, exists, from));
    ASSERT_TRUE(FindEntryKey(EntryHive::Machine, viewer, true, other, viewerHashed, exists, from));
    ASSERT_STRNE(otherHashed, kEntryKeyName);
    ASSERT_STRNE(viewerHashed, kEntryKeyName);

    // Standing lists the keys written before the lookup and their values; from is the hashed name
    // an entry leaves when it moves to the plain one, and is empty otherwise.
    struct Standing { const wchar_t* key; const EntrySnapshot* values; };
    struct Case {
        const char* what;
        std::vector<Standing> standing;
        const wchar_t* plugins;
        const wchar_t* registered;
        const wchar_t* name;
        bool exists;
        const wchar_t* from;
    };
    const Case cases[] = {
        {"the viewer's folder, nothing stands", {}, viewer, viewer, kEntryKeyName, false, L""},
        {"another folder, nothing stands", {}, other, viewer, otherHashed, false, L""},
        {"no viewer registered: the first folder", {}, other, nullptr, kEntryKeyName, false, L""},
        {"the viewer's folder after another folder's install", {{otherHashed, &atOther}}, viewer, viewer, kEntryKeyName, false, L""},
        {"the viewer's folder, its own plain entry", {{kEntryKeyName, &atViewer}}, viewer, viewer, kEntryKeyName, true, L""},
        {"the viewer's folder, its hashed entry, the plain name free", {{viewerHashed, &atViewer}}, viewer, viewer,
         kEntryKeyName, false, viewerHashed},
        {"the viewer's folder, the plain name another folder's from before", {{kEntryKeyName, &atOther}}, viewer, viewer,
         viewerHashed, false, L""},
        {"the viewer's folder, its hashed entry, the plain name another's", {{kEntryKeyName, &atOther}, {viewerHashed, &atViewer}},
         viewer, viewer, viewerHashed, true, L""},
        {"another folder that holds the plain name keeps it", {{kEntryKeyName, &atOther}}, other, viewer, kEntryKeyName, true, L""},
        {"no viewer registered: a hashed entry stays", {{viewerHashed, &atViewer}}, viewer, nullptr, viewerHashed, true, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts with none of the three keys present, so only the standing entries
        // decide the result.
        for (const wchar_t* key : {kEntryKeyName, static_cast<const wchar_t*>(otherHashed), static_cast<const wchar_t*>(viewerHashed)})
            ASSERT_TRUE(WriteEntry(EntryHive::Machine, key, nullptr));
        for (const Standing& s : c.standing) ASSERT_TRUE(WriteEntry(EntryHive::Machine, s.key, s.values));
        wchar_t name[kEntryKeyChars] = {};
        // exists is preset to the opposite of the expected value, so a call that leaves it unset
        // fails the check.
        exists = !c.exists;
        ASSERT_TRUE(FindEntryKey(EntryHive::Machine, c.plugins, true, c.registered, name, exists, from));
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(exists, c.exists);
        EXPECT_STREQ(from, c.from);
    }
}

// An install over an existing plain entry: previous holds the values an undo puts back and next
// the values the install applies.
EntryState InstallState() {
    EntryState state;
    state.change = EntryChange::Install;
    state.hive = EntryHive::Machine;
    wcscpy(state.key, kEntryKeyName);
    state.hadEntry = true;
    state.previous = Values({{L"DisplayName", L"previous"}, {L"DisplayVersion", L"4.70"}});
    state.next = Values({{L"DisplayName", L"next"}, {L"DisplayVersion", L"4.76"}});
    wcscpy(state.copy, L"C:\\ProgramData\\Zorvalind.PlugIns.ARM64-0000ABCD\\ZorvalindPlugInsSetup.exe");
    return state;
}

TEST(EntryState, KeepsWhatBothDirectionsNeedAndRefusesWhatTheSetupNeverWrites) {
    // Static, so the journal buffer and the EntryState, which holds two snapshots, live outside
    // the stack frame.
    static unsigned char bytes[kEntryStateBytes];
    size_t size = 0;
    const EntryState state = InstallState();
    ASSERT_TRUE(SaveEntryState(state, bytes, size));
    static EntryState loaded;
    ASSERT_TRUE(LoadEntryState(bytes, size, loaded));
    EXPECT_EQ(loaded.change, EntryChange::Install);
    EXPECT_STREQ(loaded.key, kEntryKeyName);
    EXPECT_STREQ(loaded.copy, state.copy);
    EXPECT_TRUE(loaded.hadEntry);
    EXPECT_TRUE(Same(loaded.previous, state.previous));
    EXPECT_TRUE(Same(loaded.next, state.next));

    struct Case { const char* what; size_t at; unsigned char value; size_t size; };
    // The case names tie byte 0 to the magic, byte 4 to the change, byte 5 to the hive and byte 10
    // to the key's text; the last two cases keep the bytes and change only the length.
    const Case cases[] = {{"another magic", 0, 'X', size}, {"an unknown change", 4, 7, size},
                          {"an unknown hive", 5, 9, size}, {"a key that is not the setup's", 10, 'Q', size},
                          {"a byte more", 0, 'Z', size + 1}, {"cut short", 0, 'Z', size - 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One byte larger than kEntryStateBytes, so the size + 1 case reads inside the array.
        static unsigned char changed[kEntryStateBytes + 1];
        memcpy(changed, bytes, size);
        changed[c.at] = c.value;
        EXPECT_FALSE(LoadEntryState(changed, c.size, loaded));
    }
}

// The registered viewer's entry moving from a hashed name to the plain one: the name it leaves
// is kept too, for an install only, and only as another of the setup's names.
TEST(EntryState, KeepsTheNameAnEntryLeaves) {
    static unsigned char bytes[kEntryStateBytes];
    static EntryState loaded;
    size_t size = 0;
    EntryState state = InstallState();
    // hadEntry false: no entry stood under the plain name, because the entry comes from the hashed
    // key named in from.
    state.hadEntry = false;
    wcscpy(state.from, L"Zorvalind.PlugIns.ARM64.0A1B2C3D");
    ASSERT_TRUE(SaveEntryState(state, bytes, size));
    ASSERT_TRUE(LoadEntryState(bytes, size, loaded));
    EXPECT_STREQ(loaded.from, state.from);
    EXPECT_STREQ(loaded.key, kEntryKeyName);

    struct Case { const char* what; EntryChange change; const wchar_t* from; };
    const Case cases[] = {{"a removal", EntryChange::Removal, L"Zorvalind.PlugIns.ARM64.0A1B2C3D"},
                          {"its own key", EntryChange::Install, kEntryKeyName},
                          {"a key not the setup's", EntryChange::Install, L"Some.Other.App"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SaveEntryState writes each of these states without complaint, so it is LoadEntryState
        // that refuses them.
        EntryState refused = state;
        refused.change = c.change;
        wcscpy(refused.from, c.from);
        ASSERT_TRUE(SaveEntryState(refused, bytes, size));
        EXPECT_FALSE(LoadEntryState(bytes, size, loaded));
    }
}

// After a kill, a move to the plain name is undone (the plain key goes, the old one stays) or
// finished (the plain key holds the new values, the old one and its copies are gone).
TEST_F(EntryRegistry, KilledMoveToThePlainNameIsUndoneOrFinished) {
    static unsigned char bytes[kEntryStateBytes];
    size_t size = 0;
    EntryState state = InstallState();
    state.hadEntry = false;
    // With hadEntry false and no previous values, undoing the install deletes the plain key rather
    // than restoring values into it.
    state.previous.Clear();
    wcscpy(state.from, L"Zorvalind.PlugIns.ARM64.0A1B2C3D");
    ASSERT_TRUE(SaveEntryState(state, bytes, size));
    const EntrySnapshot hashed = Values({{L"DisplayName", L"before, hashed"}, {L"DisplayVersion", L"4.70"}});
    for (bool committed : {false, true}) {
        SCOPED_TRACE(committed ? "committed" : "not committed");
        // Each round rebuilds what a kill during the move leaves behind: the hashed key with its
        // old values, the plain key already holding next, and a pending record with the journal's
        // exact bytes.
        ASSERT_TRUE(WriteEntry(EntryHive::Machine, state.from, &hashed));
        ASSERT_TRUE(WriteEntry(EntryHive::Machine, kEntryKeyName, &state.next));
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPendingKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, kEntryKeyName, 0, REG_BINARY, bytes, static_cast<DWORD>(size));
        RegCloseKey(key);
        // The fourth argument chooses the direction: false undoes the change and true finishes it.
        ASSERT_TRUE(RecoverEntryCompanion(kEntryCompanionTag, bytes, size, committed, false, nullptr));
        bool plain = false, old = false;
        const EntrySnapshot atPlain = Read(kEntryKeyName, plain), atOld = Read(state.from, old);
        EXPECT_EQ(plain, committed);
        EXPECT_EQ(old, !committed);
        EXPECT_TRUE(committed ? Same(atPlain, state.next) : Same(atOld, hashed));
        // In either direction the pending record is removed as well.
        EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, kPendingKey));
    }
}

// A journal stands in a folder that a user may write: its state counts only where the pending
// record beside the entry, which only the run's own account can write, holds the same bytes.
TEST_F(EntryRegistry, RecoveryActsOnlyOnWhatThePendingRecordConfirms) {
    static unsigned char bytes[kEntryStateBytes];
    size_t size = 0;
    const EntryState state = InstallState();
    ASSERT_TRUE(SaveEntryState(state, bytes, size));
    // Writes the pending record as the REG_BINARY value named kEntryKeyName under kPendingKey;
    // this is the value recovery compares with the journal bytes.
    auto pending = [&](const unsigned char* data, size_t n) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPendingKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, kEntryKeyName, 0, REG_BINARY, data, static_cast<DWORD>(n));
        RegCloseKey(key);
    };
    bool present = false;
    // As Apply left it: the new values in place.
    ASSERT_TRUE(WriteEntry(EntryHive::Machine, kEntryKeyName, &state.next));
    {
        SCOPED_TRACE("no pending record: a planted journal");
        // With no pending record the journal is not acted on: the new values stay in place, yet
        // the call still reports success.
        EXPECT_TRUE(RecoverEntryCompanion(kEntryCompanionTag, bytes, size, false, false, nullptr));
        EXPECT_TRUE(Same(Read(kEntryKeyName, present), state.next));
    }
    {
        SCOPED_TRACE("a pending record of other bytes");
        static unsigned char other[kEntryStateBytes];
        memcpy(other, bytes, size);
        // Flipping one bit of the last byte is enough for the record to be ignored.
        other[size - 1] ^= 1;
        pending(other, size);
        EXPECT_TRUE(RecoverEntryCompanion(kEntryCompanionTag, bytes, size, false, false, nullptr));
        EXPECT_TRUE(Same(Read(kEntryKeyName, present), state.next));
    }
    pending(bytes, size);
    // With the fifth argument true, a matching record still leads to no change.
    EXPECT_TRUE(RecoverEntryCompanion(kEntryCompanionTag, bytes, size, false, true, nullptr));
    EXPECT_TRUE(Same(Read(kEntryKeyName, present), state.next)) << "the check changes nothing";
    EXPECT_TRUE(RecoverEntryCompanion(kEntryCompanionTag, bytes, size, false, false, nullptr));
    EXPECT_TRUE(Same(Read(kEntryKeyName, present), state.previous)) << "undone: the previous values back";
    EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, kPendingKey)) << "the pending record goes last";
    // Once the record is gone, a second undo succeeds without acting.
    EXPECT_TRUE(RecoverEntryCompanion(kEntryCompanionTag, bytes, size, false, false, nullptr)) << "repeatable";

    pending(bytes, size);
    // Even with the previous values in place, a committed recovery leaves next in the key.
    EXPECT_TRUE(RecoverEntryCompanion(kEntryCompanionTag, bytes, size, true, false, nullptr));
    EXPECT_TRUE(Same(Read(kEntryKeyName, present), state.next)) << "committed: finished";

    // A tag other than kEntryCompanionTag, or a journal three bytes short, makes the call fail
    // instead of reporting that there is nothing to do.
    EXPECT_FALSE(RecoverEntryCompanion(L"SomeoneElse", bytes, size, false, false, nullptr));
    EXPECT_FALSE(RecoverEntryCompanion(kEntryCompanionTag, bytes, size - 3, false, false, nullptr));
}

// HKLM\SOFTWARE lets every user read below it: the pending record, which confirms a journal's
// state, is for SYSTEM and Administrators alone, with nothing inherited, also where its key
// stood before with a list that let users in.
TEST_F(EntryRegistry, PendingRecordIsReadableByAdministratorsAndSystemOnly) {
    ScratchFolder scratch;
    const std::wstring plugins = scratch / L"Plugins";
    ASSERT_TRUE(CreateDirectoryW(plugins.c_str(), nullptr));
    for (bool stood : {false, true}) {
        SCOPED_TRACE(stood ? "the key stood before, open to users" : "no key stood");
        // Each round starts with no pending key at all.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPendingKey);
        if (stood) {
            PSECURITY_DESCRIPTOR open = nullptr;
            // This list gives Builtin Users full key access and Everyone read access, both
            // inherited by subkeys; a stray value under a hashed name is written into the key too.
            ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;CI;KA;;;BU)(A;CI;KR;;;WD)", SDDL_REVISION_1,
                                                                             &open, nullptr));
            SECURITY_ATTRIBUTES attributes{sizeof attributes, open, FALSE};
            HKEY key;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPendingKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                                      &attributes, &key, nullptr),
                      ERROR_SUCCESS);
            RegSetValueExW(key, L"Zorvalind.PlugIns.ARM64.0A1B2C3D", 0, REG_BINARY, reinterpret_cast<const BYTE*>("x"), 1);
            RegCloseKey(key);
            LocalFree(open);
        }
        EntryCompanion entry;
        entry.ForInstall(plugins.c_str(), nullptr);
        const void* bytes = nullptr;
        size_t size = 0;
        // State is taken right after ForInstall; the pending record must not exist before Apply.
        ASSERT_TRUE(entry.State(bytes, size));
        // The record is written as the entry is about to change, not before.
        EXPECT_NE(RegGetValueW(HKEY_LOCAL_MACHINE, kPendingKey, kEntryKeyName, RRF_RT_ANY | RRF_SUBKEY_WOW6464KEY, nullptr,
                               nullptr, nullptr),
                  ERROR_SUCCESS);
        StepDeadline deadline;
        // Apply writes the record and must replace whatever list the key had, including the
        // planted one.
        ASSERT_TRUE(entry.Apply(nullptr, deadline));
        HKEY key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPendingKey, 0, READ_CONTROL | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
        PSECURITY_DESCRIPTOR got = nullptr;
        PACL list = nullptr;
        ASSERT_EQ(GetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list, nullptr, &got),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorControl(got, &control, &revision);
        EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherits from HKLM\\SOFTWARE";
        ASSERT_NE(list, nullptr) << "no list: everybody may do anything";
        std::vector<std::pair<WELL_KNOWN_SID_TYPE, ACCESS_MASK>> found;
        for (DWORD i = 0; i < list->AceCount; ++i) {
            ACCESS_ALLOWED_ACE* ace = nullptr;
            ASSERT_TRUE(GetAce(list, i, reinterpret_cast<void**>(&ace)));
            EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
            EXPECT_EQ(ace->Header.AceFlags & INHERITED_ACE, 0) << i;
            // Any SID other than SYSTEM or Administrators maps to WinNullSid, so an extra or
            // foreign ACE makes found differ from expected.
            const WELL_KNOWN_SID_TYPE who = IsWellKnownSid(&ace->SidStart, WinLocalSystemSid)           ? WinLocalSystemSid
                                            : IsWellKnownSid(&ace->SidStart, WinBuiltinAdministratorsSid) ? WinBuiltinAdministratorsSid
                                                                                                        : WinNullSid;
            found.emplace_back(who, ace->Mask);
        }
        LocalFree(got);
        // The comparison depends on order: SYSTEM's entry first, then Administrators', each with
        // KEY_ALL_ACCESS.
        const std::vector<std::pair<WELL_KNOWN_SID_TYPE, ACCESS_MASK>> expected = {
            {WinLocalSystemSid, KEY_ALL_ACCESS}, {WinBuiltinAdministratorsSid, KEY_ALL_ACCESS}};
        EXPECT_EQ(found, expected);
        // Undo and Finish(false) run before the next round, and the key is deleted once more after
        // the loop.
        entry.Undo(nullptr);
        EXPECT_TRUE(entry.Finish(false));
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPendingKey);
}

// Wine keeps no access lists, only Unix modes: what it reads back is checked for what matters
// (nobody but the owner and SYSTEM may write); the list handed to the system, in full.
TEST_F(EntryRegistry, CopyFolderIsMadeFreshWithItsAccessListNeverThroughWhatStandsThere) {
    PSECURITY_DESCRIPTOR described = nullptr;
    // The descriptor handed to the system is checked first, as written: kCopyFolderSddl is parsed
    // and its list compared entry by entry.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kCopyFolderSddl, SDDL_REVISION_1, &described, nullptr));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(described, &control, &revision);
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited from %ProgramData%";
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(described, &present, &dacl, &defaulted) && present && dacl != nullptr);
    struct Expected { WELL_KNOWN_SID_TYPE who; ACCESS_MASK mask; };
    // Four entries, in this order: SYSTEM and Administrators with all file access, Users and owner
    // rights with read and execute only, each inherited by files and subfolders.
    const Expected expected[] = {{WinLocalSystemSid, FILE_ALL_ACCESS}, {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS},
                                 {WinBuiltinUsersSid, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE},
                                 {WinCreatorOwnerRightsSid, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE}};
    ASSERT_EQ(dacl->AceCount, 4);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        EXPECT_TRUE(IsWellKnownSid(&ace->SidStart, expected[i].who)) << i;
        EXPECT_EQ(ace->Mask, expected[i].mask) << i;
    }
    LocalFree(described);

    ScratchFolder scratch;
    const std::wstring root = CopyRootFor(true), plain = root + L"\\" + kEntryKeyName;
    const std::wstring hashed = L"Zorvalind.PlugIns.ARM64.0000ABCD", elsewhere = scratch / L"elsewhere";
    ASSERT_TRUE(CreateDirectoryW(elsewhere.c_str(), nullptr));
    // What a standard user may leave in %ProgramData%: a folder of their own, a link.
    ASSERT_TRUE(CreateDirectoryW(plain.c_str(), nullptr));
    ASSERT_TRUE(WriteBytes(plain + L"\\planted.txt", "a user's"));
    // A non-empty Unix form of root means the shell can reach the folder; only then is the
    // symbolic link planted and the hashed round run.
    const bool unix = !UnixPath(root).empty();
    if (unix) RunShell(L"ln -s \"$0\" \"$1\"", UnixPath(elsewhere), UnixPath(root + L"\\" + hashed));
    // Off Unix the second key is null and skipped, so only the plain name is tried.
    for (const wchar_t* key : {kEntryKeyName, unix ? hashed.c_str() : nullptr}) {
        if (key == nullptr) continue;
        SCOPED_TRACE(key);
        fw::unique_hfile held;
        wchar_t copy[kCopyPathChars];
        DWORD error = 0;
        // MakeCopyFolder must not reuse the planted folder or write through the link; the copy's
        // folder is root, the key and a dash with a suffix, and it starts empty.
        ASSERT_TRUE(MakeCopyFolder(EntryHive::Machine, key, held, copy, error)) << error;
        const std::wstring folder = std::wstring(copy).substr(0, std::wstring(copy).rfind(L'\\'));
        // Prefix check: root, a backslash, the key, then a dash.
        EXPECT_EQ(folder.compare(0, root.size() + 1 + wcslen(key) + 1, root + L"\\" + key + L"-"), 0) << folder;
        EXPECT_TRUE(IsCopyPath(EntryHive::Machine, copy));
        EXPECT_TRUE(ListFiles(folder).empty());

        PSECURITY_DESCRIPTOR got = nullptr;
        PACL list = nullptr;
        fw::unique_hfile reading(CreateFileW(folder.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        ASSERT_EQ(GetSecurityInfo(reading.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list, nullptr, &got),
                  ERROR_SUCCESS);
        // Any of these bits granted to a broad group would let other users change the copy.
        const ACCESS_MASK writing = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD | DELETE |
                                    WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
        for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
            ACCESS_ALLOWED_ACE* ace = nullptr;
            ASSERT_TRUE(GetAce(list, i, reinterpret_cast<void**>(&ace)));
            for (WELL_KNOWN_SID_TYPE anybody : {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid, WinInteractiveSid})
                EXPECT_FALSE(ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && IsWellKnownSid(&ace->SidStart, anybody) &&
                             (ace->Mask & writing) != 0)
                    << "ACE " << i << " lets every user write";
        }
        LocalFree(got);
        // Both handles to the folder are closed before RemoveCopy, which must report Gone and
        // leave no folder behind.
        reading.reset();
        held.reset();
        EXPECT_EQ(RemoveCopy(EntryHive::Machine, copy), CopyRemoval::Gone);
        EXPECT_FALSE(Exists(folder));
    }
    std::string planted;
    // The planted folder still holds its one file unchanged, and nothing appeared in the link's
    // target.
    EXPECT_TRUE(ReadBytes(plain + L"\\planted.txt", planted) && planted == "a user's");
    EXPECT_EQ(ListFiles(plain), std::vector<std::wstring>{L"planted.txt"});
    EXPECT_TRUE(ListFiles(elsewhere).empty()) << "written through the link";
    if (unix) RunShell(L"rm -f \"$0\"", UnixPath(root + L"\\" + hashed));
}

TEST_F(EntryRegistry, CopyIsTheRunningProgramByteForByte) {
    fw::unique_hfile held;
    wchar_t copy[kCopyPathChars];
    DWORD error = 0;
    ASSERT_TRUE(MakeCopyFolder(EntryHive::Machine, kEntryKeyName, held, copy, error)) << error;
    // WriteCopy copies the running program into the new folder; the bytes must match the module
    // file exactly.
    ASSERT_TRUE(WriteCopy(copy, error)) << error;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::string want, got;
    ASSERT_TRUE(ReadBytes(self, want));
    ASSERT_TRUE(ReadBytes(copy, got));
    EXPECT_TRUE(want == got) << "copy of " << want.size() << " bytes, " << got.size() << " written";
    // A second write to the same path fails rather than overwriting it.
    EXPECT_FALSE(WriteCopy(copy, error)) << "never over a file that stands there";
    held.reset();
    EXPECT_EQ(RemoveCopy(EntryHive::Machine, copy), CopyRemoval::Gone);
    EXPECT_FALSE(Exists(copy));

    const std::wstring root = CopyRootFor(true);
    struct Case { std::wstring path; bool ours; };
    // Accepted: the setup's exe directly in root\key, or in root\key plus a dash and upper-case
    // hex digits. Refused: another exe name, a lower-case suffix, a foreign folder, a subfolder,
    // or a path outside root.
    const Case cases[] = {
        {root + L"\\Zorvalind.PlugIns.ARM64\\ZorvalindPlugInsSetup.exe", true},
        {root + L"\\Zorvalind.PlugIns.ARM64.0A1B2C3D-DEADBEEF\\ZorvalindPlugInsSetup.exe", true},
        {root + L"\\Zorvalind.PlugIns.ARM64\\other.exe", false},
        {root + L"\\Zorvalind.PlugIns.ARM64-deadbeef\\ZorvalindPlugInsSetup.exe", false},
        {root + L"\\Other\\ZorvalindPlugInsSetup.exe", false},
        {root + L"\\Zorvalind.PlugIns.ARM64\\sub\\ZorvalindPlugInsSetup.exe", false},
        {L"C:\\Windows\\Zorvalind.PlugIns.ARM64\\ZorvalindPlugInsSetup.exe", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsCopyPath(EntryHive::Machine, c.path.c_str()), c.ours) << c.path;
    // RemoveCopy leaves a path outside the copy root alone and reports Left.
    EXPECT_EQ(RemoveCopy(EntryHive::Machine, L"C:\\Windows\\notepad.exe"), CopyRemoval::Left);
}

} // namespace
