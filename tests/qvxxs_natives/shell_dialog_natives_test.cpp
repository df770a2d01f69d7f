// The dialog natives under a driver that answers as a user would: the edit
// box's start text and answer through a VMString record, a cancel that
// leaves the record alone, the default titles of absent captions, a dialog
// without a record, filter lists, and the progress dialog's range, close
// and cancel.
#include <gtest/gtest.h>

#include "base/nsl_little_endian.h"
#include "base/nsl_win32.h"
#include "common/qvxxs/natives/nxs_shell_entries.h"
#include "common/qvxxs/nxs_vm_string.h"
#include "native_test_support.h"
#include "tests/support/kovara/dialog_driver.h"
#include "tests/support/test_isolation.h"
#include "win32/kovara/ksys_message_edit_box.h"
#include "win32/qvxxs/natives/nxs_progressive_dialog_object.h"

#include <commctrl.h>
#include <dlgs.h>

#include <string>

using namespace NXSKovara2;
using KovaraTest::DriverThread;
using qvxxs_natives_test::NativeMachine;
using qvxxs_natives_test::Ref;

namespace {

// A VMString record holding the text.
uint64_t Record(NativeMachine &m, const std::wstring &text)
{
    // The record is the 16 bytes that VMString::Write fills, while the text sits in a block of its
    // own. The caller gets the record's address, so a native can put another buffer, length or
    // capacity into the same record.
    const uint64_t nRecord = m.Allocate(16);
    VMString value;
    const uint64_t nBuffer = m.Text(text);
    // The 64-bit address goes in as two 32-bit halves, low half first.
    value.buffer = Address{static_cast<uint32_t>(nBuffer), static_cast<uint32_t>(nBuffer >> 32)};
    value.nLength = static_cast<uint32_t>(text.size());
    // The capacity counts the terminator and the length does not: "初期" gives length 2 and capacity
    // 3.
    value.nCapacity = value.nLength + 1;
    value.Write(m.At(nRecord, 16));
    return nRecord;
}

// The native returns only once its dialog is closed, so the driver thread has to be running before
// the call. It writes the captured strings without a lock, so they are read only after Join.
TEST(ShellDialogNatives, EditBoxAnswersAndCancels)
{
    NativeMachine m;
    const uint64_t nRecord = Record(m, L"初期");
    std::wstring title, start;
    DriverThread driver([&] {
        HWND hDialog = KovaraTest::WaitForDialogWithItem(KSystem::KMessageEditBoxDialog::idEdit);
        title = KovaraTest::WindowText(hDialog);
        start = KovaraTest::ItemText(hDialog, KSystem::KMessageEditBoxDialog::idEdit);
        KovaraTest::TypeText(hDialog, KSystem::KMessageEditBoxDialog::idEdit, L"答えです");
        KovaraTest::Press(hDialog, KSystem::KMessageEditBoxDialog::idOK);
    });
    // Slot 1 holds a text, yet the default title is expected below: slot 1 is not the caption, and
    // the 0 in slot 2 stands for an absent one.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_MessageEditBox, {nRecord, m.Text(L"名前"), 0, 0, 0}), nullptr);
    ASSERT_TRUE(driver.Join());
    EXPECT_EQ(m.Result(), 0u);
    EXPECT_EQ(title, L"文字列入力");
    EXPECT_EQ(start, L"初期");
    // The answer has 4 characters and needs 5 with its terminator, while the record came with a
    // capacity of 3. The native has to cope with an answer longer than the buffer it was handed.
    EXPECT_EQ(m.ReadVMString(nRecord), L"答えです");

    // Cancelled: the record stays as it was.
    const std::vector<uint8_t> before(m.At(nRecord, 16), m.At(nRecord, 16) + 16);
    // Text is typed before the cancel, so an unchanged record shows that the edit was dropped and
    // not merely that there was nothing to store.
    DriverThread canceller([&] {
        HWND hDialog = KovaraTest::WaitForDialogWithItem(KSystem::KMessageEditBoxDialog::idEdit);
        KovaraTest::TypeText(hDialog, KSystem::KMessageEditBoxDialog::idEdit, L"捨てる");
        KovaraTest::Press(hDialog, KSystem::KMessageEditBoxDialog::idCancel);
    });
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_MessageEditBox, {nRecord, 0, m.Text(L""), 0, 0}), nullptr);
    ASSERT_TRUE(canceller.Join());
    EXPECT_EQ(m.Result(), 1u);
    // The raw 16 bytes are compared, so a replaced buffer or a changed length or capacity would
    // show even if the text still read the same.
    EXPECT_EQ(std::vector<uint8_t>(m.At(nRecord, 16), m.At(nRecord, 16) + 16), before);
    // The call has to fail before any dialog appears, since no driver is running here to close
    // one.
    EXPECT_EQ(m.FailureText(&nxs_nakedcall_KSystem_MessageEditBox, {0x0700FFFF00000000ull, 0, 0, 0, 0}),
              L"invalid pointer for strInitEdit at KSystem::MessageEditBox");
}

// The texts of the dialog the native shows (its title, then its items'),
// cancelled by the driver.
BOOL CALLBACK AppendChildText(HWND hChild, LPARAM lParam)
{
    *reinterpret_cast<std::wstring *>(lParam) += L"|" + KovaraTest::WindowText(hChild);
    // TRUE keeps the enumeration going; FALSE would stop it after the first child.
    return TRUE;
}

// The result is the title followed by "|" and the text of each child window. A caller that wants
// the title itself therefore tests the start of the string, while a text that may stand in an item
// is searched for anywhere in it.
std::wstring CancelledTitle(NativeMachine &m, NXSKovara2Processor::NativeFunction pfn,
                            const std::vector<uint64_t> &slots)
{
    std::wstring title;
    DriverThread driver([&] {
        HWND hDialog = KovaraTest::WaitForDialog();
        title = KovaraTest::WindowText(hDialog);
        ::EnumChildWindows(hDialog, &AppendChildText, reinterpret_cast<LPARAM>(&title));
        KovaraTest::Press(hDialog, IDCANCEL);
    });
    EXPECT_EQ(m.Call(pfn, slots), nullptr);
    EXPECT_TRUE(driver.Join());
    EXPECT_EQ(m.Result(), 1u);
    return title;
}

TEST(ShellDialogNatives, BrowseDialogsTitlesRecordsAndFilters)
{
    NativeMachine m;
    // Without a record the dialog still runs.
    EXPECT_NE(
        CancelledTitle(m, &nxs_nakedcall_KSystem_BrowseDirectoryDialog, {0, 0, 0, 0, 0}).find(L"ディレクトリ選択"),
        std::wstring::npos);
    // Two filter pairs, and a list whose first entry is 0.
    const uint64_t nFilters = m.Allocate(40);
    // Four 8-byte entries fill 32 of the 40 bytes. The last 8 are never written here: they are the
    // 0 entry that ends the list, so the test relies on Allocate returning zeroed memory.
    uint8_t *p = m.At(nFilters, 40);
    const uint64_t texts[4] = {m.Text(L"テキスト"), m.Text(L"*.txt"), m.Text(L"画像"), m.Text(L"*.bmp;*.png")};
    for (int i = 0; i < 4; ++i)
    {
        nsl::PutU32(p + 8 * i, static_cast<uint32_t>(texts[i]));
        nsl::PutU32(p + 8 * i + 4, static_cast<uint32_t>(texts[i] >> 32));
    }
    const uint64_t nEmpty = m.Allocate(8);
    const uint64_t nRecord = Record(m, L"元");
    const std::wstring open =
        CancelledTitle(m, &nxs_nakedcall_KSystem_BrowseOpenFileDialog, {nRecord, 0, 0, nFilters, 0, 0});
    // rfind with position 0 can match only at the start, so it gives 0 for a prefix and npos
    // otherwise.
    EXPECT_EQ(open.rfind(L"ファイルを開く", 0), 0u) << "the default title";
    EXPECT_EQ(CancelledTitle(m, &nxs_nakedcall_KSystem_BrowseSaveFileDialog, {nRecord, 0, 0, nEmpty, 0, 0})
                  .rfind(L"ファイルを保存", 0),
              0u);
    EXPECT_EQ(m.ReadVMString(nRecord), L"元");
}

// The names of the file-type list of an open or save dialog, read by the
// driver before it cancels.
std::vector<std::wstring> FilterNames(NativeMachine &m, uint64_t nFilters)
{
    std::vector<std::wstring> names;
    DriverThread driver([&] {
        HWND hDialog = KovaraTest::WaitForDialog();
        // The list is filled while the dialog initialises: read once it
        // shows.
        for (int i = 0; i < 12000 && !::IsWindowVisible(hDialog); ++i)
            ::Sleep(10);
        // cmb1 is the control id that the common file dialogs give their file-type combo box.
        HWND hTypes = ::GetDlgItem(hDialog, cmb1);
        const LRESULT nCount = ::SendMessageW(hTypes, CB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < nCount; ++i)
        {
            wchar_t text[128] = {};
            // The length leaves out the terminator, so at most 126 characters are fetched into the
            // 128. A longer name is still added, as an empty string, which keeps the number of
            // names equal to the number of entries.
            if (::SendMessageW(hTypes, CB_GETLBTEXTLEN, i, 0) < 127)
                ::SendMessageW(hTypes, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
            names.push_back(text);
        }
        KovaraTest::Press(hDialog, IDCANCEL);
    });
    EXPECT_EQ(m.Call(&nxs_nakedcall_KSystem_BrowseOpenFileDialog, {0, 0, 0, nFilters, 0, 0}), nullptr);
    EXPECT_TRUE(driver.Join());
    return names;
}

// Writes one list entry: 8 bytes, low half of the address first.
void PutEntry(uint8_t *p, uint64_t nAddress)
{
    nsl::PutU32(p, static_cast<uint32_t>(nAddress));
    nsl::PutU32(p + 4, static_cast<uint32_t>(nAddress >> 32));
}

TEST(ShellDialogNatives, FilterListsReadInsideTheirBlock)
{
    NativeMachine m;
    const uint64_t nText = m.Text(L"テキスト"), nTextPattern = m.Text(L"*.txt");
    const uint64_t nTwo = m.Allocate(40);
    PutEntry(m.At(nTwo, 40), nText);
    PutEntry(m.At(nTwo, 40) + 8, nTextPattern);
    PutEntry(m.At(nTwo, 40) + 16, m.Text(L"画像"));
    PutEntry(m.At(nTwo, 40) + 24, m.Text(L"*.bmp;*.png"));
    EXPECT_EQ(FilterNames(m, nTwo), (std::vector<std::wstring>{L"テキスト", L"画像"}));
    // No list: every file.
    EXPECT_EQ(FilterNames(m, 0).size(), 1u);
    // A first entry of 0: an empty list.
    EXPECT_EQ(FilterNames(m, m.Allocate(8)).size(), 0u);
    // Entries up to the block's end and no 0 entry inside it: an empty
    // list, not one read on past the block.
    const uint64_t nFull = m.AllocateAtBlockEnd(32);
    // This makes entries at 0, 8, 16 and 24: description, pattern, description, pattern. Both
    // pairs are complete, so the missing 0 entry is the only reason for the empty result.
    for (uint32_t i = 0; i < 32; i += 8)
        PutEntry(m.At(nFull, 32) + i, (i / 8) % 2 == 0 ? nText : nTextPattern);
    EXPECT_EQ(FilterNames(m, nFull).size(), 0u);
    // A description whose terminator lies beyond its block is absent: the
    // list ends before it.
    const uint64_t nOpen = m.AllocateAtBlockEnd(8);
    // Four 16-bit characters fill the 8 bytes up to the block's end and leave no room for a
    // terminator.
    for (uint32_t i = 0; i < 8; i += 2)
        nsl::PutU16(m.At(nOpen, 8) + i, L'X');
    // The second pair has a readable pattern and an unreadable description, so the description
    // alone ends the list. The pair before it is kept, unlike in the list without a 0 entry, which
    // is dropped whole.
    const uint64_t nCut = m.Allocate(40);
    PutEntry(m.At(nCut, 40), nText);
    PutEntry(m.At(nCut, 40) + 8, nTextPattern);
    PutEntry(m.At(nCut, 40) + 16, nOpen);
    PutEntry(m.At(nCut, 40) + 24, nTextPattern);
    EXPECT_EQ(FilterNames(m, nCut), (std::vector<std::wstring>{L"テキスト"}));
}

TEST(ShellDialogNatives, AnswerIntoARecordWithoutBuffer)
{
    NativeMachine m;
    // The record is left as allocated, so its buffer address is 0 and the native has to supply a
    // buffer and store its address.
    const uint64_t nRecord = m.Allocate(16);
    DriverThread driver([&] {
        HWND hDialog = KovaraTest::WaitForDialogWithItem(KSystem::KMessageEditBoxDialog::idEdit);
        KovaraTest::TypeText(hDialog, KSystem::KMessageEditBoxDialog::idEdit, L"abc");
        KovaraTest::Press(hDialog, KSystem::KMessageEditBoxDialog::idOK);
    });
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_MessageEditBox, {nRecord, 0, 0, 0, 0}), nullptr);
    ASSERT_TRUE(driver.Join());
    EXPECT_EQ(m.Result(), 0u);
    const VMString value = VMString::Read(m.At(nRecord, 16));
    EXPECT_NE(value.buffer.nHandle, 0u) << "a new buffer";
    EXPECT_EQ(value.nLength, 3u);
    // Three characters and the terminator.
    EXPECT_EQ(value.nCapacity, 4u);
    EXPECT_EQ(m.ReadVMString(nRecord), L"abc");
}

// The shell child of the system library's tests: it writes its parameters
// and directory to a report in the temporary folder, which it shares with
// this process.
bool ReadShellReport(std::wstring &parameters)
{
    wchar_t szTemp[MAX_PATH + 1] = {0};
    ::GetTempPathW(MAX_PATH, szTemp);
    const std::wstring path = std::wstring(szTemp) + L"shell_child_report.txt";
    // The native does not wait for the program: the report is polled for.
    for (int i = 0; i < 12000; ++i)
    {
        // Sharing only for reading makes the open fail while the child still has the file open for
        // writing, which counts as not there yet.
        HANDLE hFile = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (hFile != INVALID_HANDLE_VALUE)
        {
            char buffer[1024];
            DWORD nRead = 0;
            ::ReadFile(hFile, buffer, sizeof buffer, &nRead, nullptr);
            ::CloseHandle(hFile);
            const std::string text(buffer, nRead);
            // The report is complete once it has two line breaks. With none, the inner find gives
            // npos, npos + 1 wraps to 0, and the outer search finds nothing either. The file is
            // deleted once read, so a later call cannot pick up the same report.
            if (text.find('\n', text.find('\n') + 1) != std::string::npos)
            {
                ::DeleteFileW(path.c_str());
                // Each byte of the first line becomes one wide character, which is right for ASCII
                // parameters only.
                parameters = std::wstring(text.begin(), text.begin() + static_cast<long>(text.find('\n')));
                return true;
            }
        }
        ::Sleep(10);
    }
    return false;
}

TEST(ShellDialogNatives, OpenShellFileAndActivateWindow)
{
    NativeMachine m;
    const std::wstring helper = nolvix_test::ProgramFolder() + L"..\\kovara\\kovara_shell_child.exe";
    // The program of slot 2 with slot 0 as its parameters, as given.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_OpenShellFile, {m.Text(L"one \"two three\" & echo"), 0, m.Text(helper), 0}),
              nullptr);
    EXPECT_EQ(m.Result(), 0u);
    std::wstring parameters;
    ASSERT_TRUE(ReadShellReport(parameters));
    // The quotes and the & arrive unchanged, so no command interpreter has handled them on the
    // way.
    EXPECT_EQ(parameters, L"one \"two three\" & echo");
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_OpenShellFile, {m.Text(L"Z:\\no\\such\\program.exe"), 0, 0, 0}), nullptr);
    EXPECT_EQ(m.Result(), 1u);

    // The process id keeps the title apart from that of another test process running at the same
    // time.
    const std::wstring title = L"activate_" + std::to_wstring(::GetCurrentProcessId());
    HWND hWnd = ::CreateWindowExW(0, L"STATIC", title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                  nullptr, nullptr);
    ASSERT_NE(hWnd, nullptr);
    // The window was created as "STATIC" and is looked up as "Static": window class names ignore
    // case. It was also never shown, so a hidden window has to be found too.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_ActivateWindow, {m.Text(title), m.Text(L"Static")}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_ActivateWindow, {m.Text(title + L"_none"), m.Text(L"Static")}), nullptr);
    EXPECT_EQ(m.Result(), 1u);
    ::DestroyWindow(hWnd);
}

TEST(ShellDialogNatives, ProgressRangeCloseAndCancel)
{
    NativeMachine m;
    Object *pObject = nxs_new_object_KSystem_ProgressiveDialog(m.Context(), 0);
    m.VM().AddObject(pObject, 0);
    auto *pDialog = static_cast<ProgressiveDialogObject *>(pObject);
    // The natives are given the object's handle as their this slot; pDialog views the same object
    // directly, to check its window.
    const uint64_t nThis = Ref(pObject->GetHandle());
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_ProgressiveDialog_Close, {nThis}), nullptr);
    EXPECT_EQ(m.Result(), 0u) << "never created";
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_ProgressiveDialog_SetStatus, {nThis, 1, 2}), nullptr);
    EXPECT_EQ(m.Result(), 1u) << "not open";

    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_ProgressiveDialog_Create, {nThis, 0, 0}), nullptr);
    ASSERT_EQ(m.Result(), 0u);
    // No driver thread is needed from here on: Create returns while the dialog stays open.
    HWND hDialog = pDialog->GetDialogHandle();
    ASSERT_NE(hDialog, nullptr);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_ProgressiveDialog_Create, {nThis, 0, 0}), nullptr);
    EXPECT_EQ(m.Result(), 1u) << "already open";
    // Position and total are both expected at a quarter, 10000 of 25000, which keeps the ratio of
    // 0.4. 100000 and its half, 50000, both exceed a signed 16-bit value.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_ProgressiveDialog_SetStatus, {nThis, 40000, 100000}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    HWND hBar = ::GetDlgItem(hDialog, KSystem::KProgressiveDialog::idProgress);
    PBRANGE range = {};
    ::SendMessageW(hBar, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(range.iLow, 0);
    EXPECT_EQ(range.iHigh, 25000);
    EXPECT_EQ(::SendMessageW(hBar, PBM_GETPOS, 0, 0), 10000);

    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_ProgressiveDialog_IsCanceled, {nThis}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    KovaraTest::Press(hDialog, KSystem::KProgressiveDialog::idCancel);
    uint64_t nCanceled = 0;
    // The press need not have taken effect when Press returns, so the flag is polled, for 2000
    // rounds of 10 ms or about 20 seconds at most.
    for (int i = 0; i < 2000 && nCanceled == 0; ++i)
    {
        ::Sleep(10);
        m.Call(&nxs_nakedcall_KSystem_ProgressiveDialog_IsCanceled, {nThis});
        nCanceled = m.Result();
    }
    // True is all 64 bits set and not 1, so a comparison with 1 would fail.
    EXPECT_EQ(nCanceled, ~0ull);
    // Close still answers 0 after a cancel, and the object gives up its window handle.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_ProgressiveDialog_Close, {nThis}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    EXPECT_EQ(pDialog->GetDialogHandle(), nullptr);
    EXPECT_EQ(m.FailureText(&nxs_nakedcall_KSystem_ProgressiveDialog_SetStatus, {0, 0, 0}),
              L"invalid this pointer at ProgressiveDialog::SetStatus");
}

} // namespace
