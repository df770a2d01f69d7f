// The machine identity of KGLStdApplication: the identity file, the
// hardware identity, a new identity, and the system descriptions.
#include "apps/kgl_machine_uid.h"
#include "apps/kgl_std_application.h"

#include "base/nsl_win32.h"
#include "codec/kcl_md5_context.h"
#include "codec/kgl_decrypt32_file.h"
#include "codec/kgl_encrypt32_file_writer.h"
#include "common/kovara/ksys_date_time.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_string_parser.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_environment.h"
#include "win32/kovara/ksys_startup.h"

#include <iphlpapi.h>

#include <cstdio>
#include <vector>

namespace KovaraGL {

namespace {

// The identity file's password as shipped.  The file is obfuscation, not
// protection: its content, the machine identity, is the profile's key, and
// any local program can compute or read it too.  Empty until the shipped
// word is settled; an empty password is a valid Crypt32 password.
const wchar_t kDefaultMachineUIDPassword[] = L"";

// Values that stand in for what the system reports; null means the system is asked. Only the
// pointer is kept, so the object must live for as long as it is set.
const KGLMachineInputs *g_pInputs = nullptr;
// Not owned: the setter only stores the pointer, so it must be replaced or cleared before the
// application it names is destroyed.
KGLStdApplication *g_pCurrentApplication = nullptr;
// The identity: at most MachineUIDLength units, filled once and replaced
// only under the lock; readers get copies.
wchar_t g_szMachineUID[KGLStdApplication::MachineUIDLength + 1];

// A local static is built at the first call, so the lock is ready even for a caller that runs
// during static initialization. GetLocalMachineUID holds it while PrepareMachineUID takes it
// again, so it must let the same thread enter twice.
KSystem::KCriticalSection &IdentityLock()
{
    static KSystem::KCriticalSection s_lock;
    return s_lock;
}

// Both callers hold the lock. A longer text is cut at MachineUIDLength units, and null stores an
// empty text, which GetLocalMachineUID takes as "not determined yet".
void StoreIdentity(const wchar_t *pwszUID)
{
    int n = 0;
    if (pwszUID != nullptr)
        while (n < KGLStdApplication::MachineUIDLength && pwszUID[n] != 0)
        {
            g_szMachineUID[n] = pwszUID[n];
            ++n;
        }
    g_szMachineUID[n] = 0;
}

const wchar_t *Text(const KSystem::KString &str)
{
    return str.GetBuffer() != nullptr ? str.GetBuffer() : L"";
}

void AppendHex(KSystem::KString &str, uint64_t v, int nDigits)
{
    KSystem::KString strHex;
    strHex.SetHex(v, nDigits);
    str.Append(strHex);
}

// Hashes the UTF-8 form of the text. Finish has to come before the digest is read.
KSystem::KString Md5Of(const KSystem::KString &str)
{
    const KSystem::KArray<char> utf8 = str.ToUTF8();
    KovaraCL::MD5Context md5;
    md5.Update(utf8.GetBuffer(), utf8.GetLength());
    md5.Finish();
    KSystem::KString strDigest;
    md5.GetDigestString(strDigest);
    return strDigest;
}

// A name through the explicit call, retried once with the size it reports.
template <class Char, class Call> KSystem::KString ReadName(Call call, DWORD nFirst)
{
    // The count passed in includes room for the terminator; the call replaces n with the size it
    // used or needs.
    std::vector<Char> buffer(nFirst);
    DWORD n = nFirst;
    BOOL fOk = call(buffer.data(), &n);
    // The computer-name calls say ERROR_BUFFER_OVERFLOW, the user-name calls
    // ERROR_INSUFFICIENT_BUFFER.
    const DWORD dwError = fOk ? 0 : GetLastError();
    // Retries only when the call asks for more than it was given. A second failure is not retried
    // and gives an empty string, as does any other error.
    if ((dwError == ERROR_BUFFER_OVERFLOW || dwError == ERROR_INSUFFICIENT_BUFFER) && n > nFirst)
    {
        buffer.resize(n);
        fOk = call(buffer.data(), &n);
    }
    KSystem::KString str;
    if (!fOk)
        return str;
    // Ends the buffer in its last unit whatever the call wrote; a shorter name already ends
    // earlier at its own terminator.
    buffer.back() = 0;
    if constexpr (sizeof(Char) == 1)
        str.SetMultiByte(buffer.data());
    else
        str = buffer.data();
    return str;
}

// Chooses between the ANSI and the wide form of the name calls; a platform value other than this
// one takes the wide form.
bool IsNinetyFamily()
{
    return KSystem::g_infoPlatform.m_dwPlatform == KSystem::platformBeforeXP;
}

} // namespace

// Returns the previous pointer, so that a caller can put it back afterwards.
const KGLMachineInputs *SetMachineInputs(const KGLMachineInputs *pInputs)
{
    const KGLMachineInputs *pOld = g_pInputs;
    g_pInputs = pInputs;
    return pOld;
}

KGLStdApplication *KGLStdApplication::GetCurrentApplication()
{
    return g_pCurrentApplication;
}

void KGLStdApplication::SetCurrentApplication(KGLStdApplication *pApplication)
{
    g_pCurrentApplication = pApplication;
}

const wchar_t *KGLStdApplication::GetDefaultMachineUIDPassword()
{
    return kDefaultMachineUIDPassword;
}

void KGLStdApplication::SetMachineUIDPassword(const wchar_t *pwszPassword)
{
    m_strMachineUIDPassword = pwszPassword;
}

// ---- The process-wide identity ------------------------------------------------------

KSystem::KString KGLStdApplication::GetLocalMachineUID()
{
    // Held over both the test and the filling, so two threads cannot determine the identity at the
    // same time.
    KSystem::KCriticalSectionLock lock(&IdentityLock());
    if (g_szMachineUID[0] == 0)
    {
        KGLStdApplication *pApplication = g_pCurrentApplication;
        // Without a current application the hardware identity is returned but not stored. A later
        // call, made once an application is set, can therefore still use that application's
        // identity file.
        if (pApplication == nullptr)
            return ComputeHardwareUID();
        pApplication->PrepareMachineUID();
    }
    return KSystem::KString(g_szMachineUID);
}

// Storing null or an empty text clears the identity, and the next GetLocalMachineUID determines it
// again.
void KGLStdApplication::SetLocalMachineUID(const wchar_t *pwszUID)
{
    KSystem::KCriticalSectionLock lock(&IdentityLock());
    StoreIdentity(pwszUID);
}

void KGLStdApplication::PrepareMachineUID()
{
    // Readers wait meanwhile and then see the whole identity.
    KSystem::KCriticalSectionLock lock(&IdentityLock());
    KSystem::KString strUID;
    // Determines the identity anew even when one is stored, and does its file and system calls
    // under the lock.
    GetMachineUID(strUID);
    StoreIdentity(Text(strUID));
}

KSystem::KString &KGLStdApplication::GetMachineUID(KSystem::KString &strUID)
{
    KSystem::KString strBase;
    GetMachineUIDBaseDir(strBase);
    // The file comes first, so an identity once saved stays the same when the disk or the network
    // adapter changes.
    if (ReadMachineUIDFile(strUID, Text(strBase)) == 0)
        return strUID;
    strUID = ComputeHardwareUID();
    // The hardware text is empty only when neither a volume serial nor an adapter address was
    // obtained. Then an identity is created and written whatever ShouldSaveMachineUID says; that
    // method governs only the hardware identity.
    if (strUID.GetLength() == 0)
        CreateMachineUID(strUID, Text(strBase));
    else if (ShouldSaveMachineUID())
        WriteMachineUIDFile(Text(strUID), Text(strBase));
    return strUID;
}

// Joins the serial of the Windows volume and the address of a network adapter with "@". Serial
// 0x12345678 gives "12345678@" followed by the address in hexadecimal. When one part is missing,
// the other stands alone without the "@".
KSystem::KString KGLStdApplication::ComputeHardwareUID()
{
    KSystem::KString strUID;
    const KGLMachineInputs *pInputs = g_pInputs;
    if (pInputs != nullptr && pInputs->m_bSetSerial)
    {
        // With m_bSetSerial on and m_bHasSerial off, the result is that of a volume whose serial
        // cannot be read: this part stays empty.
        if (pInputs->m_bHasSerial)
            AppendHex(strUID, pInputs->m_nVolumeSerial, 8);
    }
    else
    {
        KSystem::KString strWindows;
        KSystem::KFile::GetDefaultDirectory(strWindows, L"Windows");
        std::wstring root;
        const std::wstring windows = Text(strWindows);
        const size_t nColon = windows.find(L':');
        // Accepts the colon only when it comes before the first separator. For C:\Windows the
        // colon is at 1 and the separator at 2, so root becomes "C:" and below "C:\". Without a
        // drive letter root ends up as "\", the root of the current drive.
        if (nColon != std::wstring::npos && windows.find_first_of(L"\\/") > nColon)
            root = windows.substr(0, nColon + 1);
        for (wchar_t &c : root)
            if (c == L'/')
                c = L'\\';
        if (root.empty() || root.back() != L'\\')
            root += L'\\';
        // Keeps Windows from showing a box when the drive is not ready. The mode belongs to the
        // whole process, so the old one is put back afterwards.
        const UINT nOldMode = SetErrorMode(SEM_FAILCRITICALERRORS);
        DWORD dwSerial = 0;
        if (GetVolumeInformationW(root.c_str(), nullptr, 0, &dwSerial, nullptr, nullptr, nullptr, 0))
            AppendHex(strUID, dwSerial, 8);
        SetErrorMode(nOldMode);
    }

    std::basic_string<uint8_t> address;
    bool fAddress = false;
    if (pInputs != nullptr && pInputs->m_bSetAdapter)
    {
        fAddress = pInputs->m_bHasAdapter;
        address = pInputs->m_bytAdapterAddress;
    }
    else
    {
        ULONG nSize = 648;
        std::vector<uint8_t> buffer(nSize);
        DWORD dwResult = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO *>(buffer.data()), &nSize);
        // On this error GetAdaptersInfo has put the size it needs into nSize, so the buffer is
        // enlarged and the call made once more. Any other failure leaves the identity without an
        // adapter part.
        if (dwResult == ERROR_BUFFER_OVERFLOW)
        {
            buffer.resize(nSize);
            dwResult = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO *>(buffer.data()), &nSize);
        }
        if (dwResult == ERROR_SUCCESS)
        {
            // Only the first adapter of the returned list is used, so the result depends on the
            // order in which Windows lists them.
            const IP_ADAPTER_INFO *pInfo = reinterpret_cast<const IP_ADAPTER_INFO *>(buffer.data());
            // Limits the length to the size of the Address array, so that the copy below cannot
            // read past it.
            const UINT nLength =
                pInfo->AddressLength < MAX_ADAPTER_ADDRESS_LENGTH ? pInfo->AddressLength : MAX_ADAPTER_ADDRESS_LENGTH;
            address.assign(pInfo->Address, pInfo->Address + nLength);
            fAddress = true;
        }
    }
    if (fAddress)
    {
        if (strUID.GetLength() != 0)
            strUID.Append(KSystem::KString(L"@"));
        KSystem::KString strAddress;
        KSystem::KString::EncodeHex(address.data(), static_cast<uint32_t>(address.size()), strAddress);
        strUID.Append(strAddress);
    }
    return strUID;
}

// Makes an identity from the user, the computer, the time and a counter, and writes it to the
// file. An identity file that can be read by now is used instead.
KSystem::KString &KGLStdApplication::CreateMachineUID(KSystem::KString &strUID, const wchar_t *pwszBaseDir)
{
    KSystem::KString strWho = GetUserName();
    strWho.Append(KSystem::KString(L"@"));
    strWho.Append(GetComputerName());
    KSystem::KString strPath;
    GetMachineUIDFilePath(strPath, pwszBaseDir);
    // With nowhere to store a value, the clock is left out: the digest of "user@computer" comes
    // out the same at each call. A missing AppData folder alone does not lead here, because the
    // path is then the bare file name.
    if (strPath.GetLength() == 0)
    {
        strUID = Md5Of(strWho);
        return strUID;
    }
    // Looks again just before creating, so a file written since GetMachineUID's first attempt is
    // taken over rather than replaced.
    if (ReadMachineUIDFile(strUID, pwszBaseDir) == 0)
        return strUID;

    KSystem::KDateTime now{};
    uint64_t nCounter = 0;
    const KGLMachineInputs *pInputs = g_pInputs;
    if (pInputs != nullptr && pInputs->m_bSetClock)
    {
        // Set clock values replace both the time and the counter, which makes the created identity
        // repeatable for given names.
        now = pInputs->m_timeLocal;
        nCounter = pInputs->m_nCounter;
    }
    else
    {
        SYSTEMTIME st;
        GetLocalTime(&st);
        now.m_nYear = static_cast<int16_t>(st.wYear);
        now.m_nMonth = st.wMonth;
        now.m_nDay = st.wDay;
        now.m_nHour = st.wHour;
        now.m_nMinute = st.wMinute;
        now.m_nSecond = st.wSecond;
        now.m_nMillisecond = st.wMilliseconds;
        LARGE_INTEGER counter;
        if (QueryPerformanceCounter(&counter))
            nCounter = static_cast<uint64_t>(counter.QuadPart);
        else
            nCounter = timeGetTime();
    }
    // Milliseconds since day number 0, plus the counter. A time of 01:02:03.004 adds 3600000 +
    // 120000 + 3000 + 4 = 3723004 to the day's part. The counter separates calls within one
    // millisecond, so the sum cannot be read back as a time. The ull factors keep the products in
    // 64 bits.
    const uint64_t nStamp =
        static_cast<uint64_t>(KSystem::DateToDayNumber(now.m_nYear, now.m_nMonth, now.m_nDay)) * 86400000ull +
        now.m_nHour * 3600000ull + now.m_nMinute * 60000ull + now.m_nSecond * 1000ull + now.m_nMillisecond + nCounter;
    KSystem::KString strText;
    // The digest is taken over the stamp in hexadecimal followed directly by "user@computer".
    AppendHex(strText, nStamp, 16);
    strText.Append(strWho);
    strUID = Md5Of(strText);
    // Stored so that later runs read this value; computed again, it would differ with the clock.
    WriteMachineUIDFile(Text(strUID), pwszBaseDir);
    return strUID;
}

// ---- The identity file ------------------------------------------------------------

KSystem::KString &KGLStdApplication::GetMachineUIDBaseDir(KSystem::KString &strDir)
{
    // The folder below AppData; an application overrides this, the file name and the password to
    // keep an identity of its own.
    strDir = L"Nolvix4";
    return strDir;
}

KSystem::KString &KGLStdApplication::GetMachineUIDFileName(KSystem::KString &strName)
{
    strName = L"localmachine.uid";
    return strName;
}

KSystem::KString &KGLStdApplication::GetMachineUIDPassword(KSystem::KString &strPassword)
{
    strPassword = m_strMachineUIDPassword;
    return strPassword;
}

bool KGLStdApplication::ShouldSaveMachineUID()
{
    // By default a hardware identity is not saved but worked out again when needed.
    return false;
}

KSystem::KString &KGLStdApplication::GetMachineUIDFilePath(KSystem::KString &strPath, const wchar_t *pwszBaseDir)
{
    KSystem::KString strName;
    GetMachineUIDFileName(strName);
    KSystem::KString strAppData;
    // Without an AppData folder the result is the file name alone, a relative path, and
    // pwszBaseDir is not used.
    if (KSystem::KFile::GetDefaultDirectory(strAppData, L"AppData") != 0 || strAppData.GetLength() == 0)
    {
        strPath = strName;
        return strPath;
    }
    // With the default names this gives Nolvix4\localmachine.uid below the AppData folder.
    strPath = strAppData.OffsetFilePath(pwszBaseDir, L'\\').OffsetFilePath(strName, L'\\');
    return strPath;
}

// Returns 0 with the identity in strUID, or 1 with strUID left as it was; callers rely on this
// result to go on to the next source.
int KGLStdApplication::ReadMachineUIDFile(KSystem::KString &strUID, const wchar_t *pwszBaseDir)
{
    KSystem::KString strPath, strPassword;
    GetMachineUIDFilePath(strPath, pwszBaseDir);
    GetMachineUIDPassword(strPassword);
    if (strPath.GetLength() == 0)
        return 1;
    KSystem::KString strText;
    if (ReadEncryptedText(Text(strPath), strText, Text(strPassword)) != 0)
        return 1;
    KSystem::KStringParser parser(strText);
    parser.PassSpace();
    KSystem::KString strTerm;
    // Only the first term after leading space counts. A file that decrypts to no term at all is
    // treated like a missing one.
    if (!parser.GetStringTerm(strTerm) || strTerm.GetLength() == 0)
        return 1;
    strUID = strTerm;
    return 0;
}

// Returns 0 on success, and 1 at once when there is no path to write to.
int KGLStdApplication::WriteMachineUIDFile(const wchar_t *pwszUID, const wchar_t *pwszBaseDir)
{
    KSystem::KString strPath, strPassword;
    GetMachineUIDFilePath(strPath, pwszBaseDir);
    GetMachineUIDPassword(strPassword);
    if (strPath.GetLength() == 0)
        return 1;
    return WriteEncryptedText(Text(strPath), pwszUID, Text(strPassword));
}

int KGLStdApplication::ReadEncryptedText(const wchar_t *pwszPath, KSystem::KString &strText,
                                         const wchar_t *pwszPassword)
{
    KSystem::KFile *pFile = KSystem::KFile::NewOpen(pwszPath, KSystem::KEnvironment::openForReading);
    if (pFile == nullptr)
        return 1;
    Qorda::KGLDecrypt32File file;
    if (file.Open(pFile, true, pwszPassword) != 0)
        return 1;
    // The identity is a short text; a large file is not one.
    const uint64_t nLength = file.GetLength();
    // Tested before the length is used to size the buffer and narrowed to 32 bits.
    if (nLength > MaxMachineUIDFileSize)
        return 1;
    // The extra zero byte keeps the buffer from being empty for a file of length 0 and ends the
    // text.
    std::vector<char> bytes(static_cast<size_t>(nLength) + 1, 0);
    uint32_t nDone = 0;
    // A read may deliver less than asked for, so it is repeated from where the last one ended. A
    // read of 0 bytes stops the loop, and the text is then made of the nDone bytes received.
    while (nDone < nLength)
    {
        const uint32_t n = file.Read(bytes.data() + nDone, static_cast<uint32_t>(nLength) - nDone);
        if (n == 0)
            break;
        nDone += n;
    }
    file.Close();
    strText.SetUTF8(bytes.data(), static_cast<int>(nDone));
    return 0;
}

int KGLStdApplication::WriteEncryptedText(const wchar_t *pwszPath, const wchar_t *pwszText, const wchar_t *pwszPassword)
{
    KSystem::KFile *pFile = KSystem::KFile::NewOpen(pwszPath, KSystem::KEnvironment::openForWriting);
    if (pFile == nullptr)
        return 1;
    Qorda::KGLEncrypt32FileWriter writer;
    if (writer.Open(pFile, true, pwszPassword) != 0)
        return 1;
    const KSystem::KArray<char> utf8 = KSystem::KString(pwszText).ToUTF8();
    // An empty text needs no Write call; otherwise writing fewer bytes than given counts as
    // failure.
    if (utf8.GetLength() != 0 && writer.Write(utf8.GetBuffer(), utf8.GetLength()) != utf8.GetLength())
    {
        writer.Close();
        return 1;
    }
    // The result of closing is returned, so an error that appears only when the file is finished
    // still reaches the caller.
    return writer.Close();
}

// ---- System descriptions ------------------------------------------------------------

KSystem::KString KGLStdApplication::GetComputerName()
{
    // One flag covers both names: when m_bSetNames is on, the computer name and the user name both
    // come from the inputs.
    const KGLMachineInputs *pInputs = g_pInputs;
    if (pInputs != nullptr && pInputs->m_bSetNames)
        return KSystem::KString(pInputs->m_strComputerName.c_str());
    if (IsNinetyFamily())
        return ReadName<char>([](char *p, DWORD *n) { return GetComputerNameA(p, n); }, MAX_COMPUTERNAME_LENGTH + 1);
    // The constant does not count the terminator, hence the + 1; ReadName enlarges the buffer if
    // the name is longer.
    return ReadName<wchar_t>([](wchar_t *p, DWORD *n) { return GetComputerNameW(p, n); }, MAX_COMPUTERNAME_LENGTH + 1);
}

KSystem::KString KGLStdApplication::GetUserName()
{
    const KGLMachineInputs *pInputs = g_pInputs;
    if (pInputs != nullptr && pInputs->m_bSetNames)
        return KSystem::KString(pInputs->m_strUserName.c_str());
    if (IsNinetyFamily())
        return ReadName<char>([](char *p, DWORD *n) { return GetUserNameA(p, n); }, 257);
    // 257 is the longest Windows user name, 256 characters, plus the terminator.
    return ReadName<wchar_t>([](wchar_t *p, DWORD *n) { return GetUserNameW(p, n); }, 257);
}

KSystem::KString KGLStdApplication::GetOSName()
{
    // Indexed by API level minus 1, so levels that share a version need an entry each: 9 and 10
    // are both 2.3, 19 and 20 both 4.4. A new entry also needs the upper bound in the test below
    // raised.
    static const wchar_t *const s_android[] = {L"1.0", L"1.1", L"1.5", L"1.6", L"2.0", L"2.0.1", L"2.1", L"2.2", L"2.3",
                                               L"2.3", L"3.0", L"3.1", L"3.2", L"4.0", L"4.0.3", L"4.1", L"4.2", L"4.3",
                                               L"4.4", L"4.4", L"5.0", L"5.1", L"6.0", L"7.0",   L"7.1"};
    struct Row
    {
        uint32_t nPlatform;
        uint32_t nVersion;
        const wchar_t *pwszName;
    };
    // The version holds the major number in the upper 16 bits and the minor in the lower: 0x60001
    // is 6.1. Platform and version must both match, since 6.1 is Windows7 in one group and Windows
    // Server 2008 R2 in another.
    static const Row s_rows[] = {
        {0x1000001, 0x40000, L"Windows95"},
        {0x1000001, 0x40001, L"Windows98"},
        {0x1000001, 0x40009, L"WindowsME"},
        {0x1000002, 0x40000, L"WindowsNT4"},
        {0x1000002, 0x50000, L"Windows2000"},
        {0x1000002, 0x50001, L"WindowsXP"},
        {0x1000002, 0x50002, L"Windows Server 2003"},
        {0x1000002, 0x60000, L"Windows Vista"},
        {0x1000002, 0x60001, L"Windows7"},
        {0x1000002, 0x60002, L"Windows8"},
        {0x1000002, 0x60003, L"Windows8.1"},
        {0x1000002, 0xA0000, L"Windows10"},
        {0x1000003, 0x60000, L"Windows Server 2008"},
        {0x1000003, 0x60001, L"Windows Server 2008 R2"},
        {0x1000003, 0x60002, L"Windows Server 2012"},
        {0x1000003, 0x60003, L"Windows Server 2012 R2"},
        {0x1000003, 0xA0000, L"Windows Server 2016"},
    };
    const uint32_t nPlatform = KSystem::g_infoPlatform.m_dwPlatform;
    const uint32_t nVersion = KSystem::g_infoPlatform.m_dwVersion;
    for (const Row &row : s_rows)
        if (row.nPlatform == nPlatform && row.nVersion == nVersion)
            return KSystem::KString(row.pwszName);
    wchar_t buffer[64];
    const wchar_t *pwszPrefix = nullptr;
    if (nPlatform == 0x1000001)
        pwszPrefix = L"Windows ";
    else if (nPlatform == 0x1000002)
        pwszPrefix = L"WindowNT ";
    else if (nPlatform == 0x1000003)
        pwszPrefix = L"Window Server ";
    if (pwszPrefix != nullptr)
    {
        // Names versions the table lacks: platform 0x1000002 with version 0x60004 gives "WindowNT
        // 6.4". The longest result, 14 characters of prefix and 11 of numbers, fits the buffer
        // easily.
        swprintf(buffer, 64, L"%ls%u.%u", pwszPrefix, nVersion >> 16, nVersion & 0xFFFF);
        return KSystem::KString(buffer);
    }
    if (nPlatform == 0x2000010)
    {
        // Keeps the index between 0 and 24. Level 0 or 26 goes to the other branch, which prints
        // the number itself, as in "Android API level 26".
        if (nVersion >= 1 && nVersion <= 25)
            swprintf(buffer, 64, L"Android %ls", s_android[nVersion - 1]);
        else
            swprintf(buffer, 64, L"Android API level %u", nVersion);
        return KSystem::KString(buffer);
    }
    return KSystem::KString(L"unknown");
}

KSystem::KString KGLStdApplication::GetSystemDescription()
{
    KSystem::KString strName = GetComputerName();
    // Without a computer name the system name stands alone; otherwise the result looks like "PC1
    // (Windows7)".
    if (strName.GetLength() == 0)
        return GetOSName();
    strName.Append(KSystem::KString(L" ("));
    strName.Append(GetOSName());
    strName.Append(KSystem::KString(L")"));
    return strName;
}

} // namespace KovaraGL
