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
#include "win32/kovara/ksys_message_edit_box.h"
#include "win32/qvxxs/natives/nxs_progressive_dialog_object.h"

#include <commctrl.h>

#include <string>

using namespace NXSKovara2;
using KovaraTest::DriverThread;
using qvxxs_natives_test::NativeMachine;
using qvxxs_natives_test::Ref;

namespace {

// A VMString record holding the text.
uint64_t Record(NativeMachine &m, const std::wstring &text)
{
    const uint64_t nRecord = m.Allocate(16);
    VMString value;
    const uint64_t nBuffer = m.Text(text);
    value.buffer = Address{static_cast<uint32_t>(nBuffer), static_cast<uint32_t>(nBuffer >> 32)};
    value.nLength = static_cast<uint32_t>(text.size());
    value.nCapacity = value.nLength + 1;
    value.Write(m.At(nRecord, 16));
    return nRecord;
}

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
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_MessageEditBox, {nRecord, m.Text(L"名前"), 0, 0, 0}), nullptr);
    ASSERT_TRUE(driver.Join());
    EXPECT_EQ(m.Result(), 0u);
    EXPECT_EQ(title, L"文字列入力");
    EXPECT_EQ(start, L"初期");
    EXPECT_EQ(m.ReadVMString(nRecord), L"答えです");

    // Cancelled: the record stays as it was.
    const std::vector<uint8_t> before(m.At(nRecord, 16), m.At(nRecord, 16) + 16);
    DriverThread canceller([&] {
        HWND hDialog = KovaraTest::WaitForDialogWithItem(KSystem::KMessageEditBoxDialog::idEdit);
        KovaraTest::TypeText(hDialog, KSystem::KMessageEditBoxDialog::idEdit, L"捨てる");
        KovaraTest::Press(hDialog, KSystem::KMessageEditBoxDialog::idCancel);
    });
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_MessageEditBox, {nRecord, 0, m.Text(L""), 0, 0}), nullptr);
    ASSERT_TRUE(canceller.Join());
    EXPECT_EQ(m.Result(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(m.At(nRecord, 16), m.At(nRecord, 16) + 16), before);
    EXPECT_EQ(m.FailureText(&nxs_nakedcall_KSystem_MessageEditBox, {0x0700FFFF00000000ull, 0, 0, 0, 0}),
              L"invalid pointer for strInitEdit at KSystem::MessageEditBox");
}

// The texts of the dialog the native shows (its title, then its items'),
// cancelled by the driver.
BOOL CALLBACK AppendChildText(HWND hChild, LPARAM lParam)
{
    *reinterpret_cast<std::wstring *>(lParam) += L"|" + KovaraTest::WindowText(hChild);
    return TRUE;
}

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
    EXPECT_EQ(open.rfind(L"ファイルを開く", 0), 0u) << "the default title";
    EXPECT_EQ(CancelledTitle(m, &nxs_nakedcall_KSystem_BrowseSaveFileDialog, {nRecord, 0, 0, nEmpty, 0, 0})
                  .rfind(L"ファイルを保存", 0),
              0u);
    EXPECT_EQ(m.ReadVMString(nRecord), L"元");
}

TEST(ShellDialogNatives, ProgressRangeCloseAndCancel)
{
    NativeMachine m;
    Object *pObject = nxs_new_object_KSystem_ProgressiveDialog(m.Context(), 0);
    m.VM().AddObject(pObject, 0);
    auto *pDialog = static_cast<ProgressiveDialogObject *>(pObject);
    const uint64_t nThis = Ref(pObject->GetHandle());
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_ProgressiveDialog_Close, {nThis}), nullptr);
    EXPECT_EQ(m.Result(), 0u) << "never created";
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_ProgressiveDialog_SetStatus, {nThis, 1, 2}), nullptr);
    EXPECT_EQ(m.Result(), 1u) << "not open";

    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_ProgressiveDialog_Create, {nThis, 0, 0}), nullptr);
    ASSERT_EQ(m.Result(), 0u);
    HWND hDialog = pDialog->GetDialogHandle();
    ASSERT_NE(hDialog, nullptr);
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
    for (int i = 0; i < 2000 && nCanceled == 0; ++i)
    {
        ::Sleep(10);
        m.Call(&nxs_nakedcall_KSystem_ProgressiveDialog_IsCanceled, {nThis});
        nCanceled = m.Result();
    }
    EXPECT_EQ(nCanceled, ~0ull);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_ProgressiveDialog_Close, {nThis}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    EXPECT_EQ(pDialog->GetDialogHandle(), nullptr);
    EXPECT_EQ(m.FailureText(&nxs_nakedcall_KSystem_ProgressiveDialog_SetStatus, {0, 0, 0}),
              L"invalid this pointer at ProgressiveDialog::SetStatus");
}

} // namespace
