// The System, Console and Math classes: their declarations and help texts,
// the clock, trace, eval and the language through script snippets, the
// environment's file locations, environment variables, launching programs
// and snapshots, and Console and Math through their natives.
#include "machine_fixture.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_buffered_file.h"
#include "common/kovara/ksys_date_time.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "tests/support/codec/qorda_archive_support.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_persistence.h"
#include "velnor/vn_system_class.h"
#include "win32/kovara/ksys_environment.h"
#include "win32/kovara/ksys_environment_variables.h"
#include "win32/kovara/ksys_shell.h"
#include "win32/kovara/ksys_startup.h"

#include <tlhelp32.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

namespace VelnorTest {

namespace {

#include "record_fixture.inc"

typedef std::vector<uint8_t> Bytes;

// A resource of the test executable (velnor_fixtures.rc), byte for byte.
Bytes Resource(const wchar_t *pwszName)
{
    // A null module means the running executable. When the resource is missing the pointers stay
    // null and the result is empty, so a caller must check for emptiness before it relies on the
    // bytes. Memory from LockResource belongs to the module and is not released here.
    HRSRC hInfo = ::FindResourceW(nullptr, pwszName, L"RT_RCDATA");
    HGLOBAL hData = hInfo != nullptr ? ::LoadResource(nullptr, hInfo) : nullptr;
    const uint8_t *p = hData != nullptr ? static_cast<const uint8_t *>(::LockResource(hData)) : nullptr;
    return p != nullptr ? Bytes(p, p + ::SizeofResource(nullptr, hInfo)) : Bytes();
}

std::wstring FromUTF8(const std::string &text)
{
    // The first call has no output buffer and returns the number of UTF-16 units needed. Because
    // the length is passed explicitly, no terminating zero is counted or written. An empty text
    // gives 0 and so an empty string.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0);
    std::wstring out((size_t)n, L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), &out[0], n);
    return out;
}

std::wstring ExeFolder()
{
    wchar_t szPath[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    std::wstring path(szPath, n);
    // The last separator is kept, so callers append a file name directly: "C:\t\a.exe" gives
    // "C:\t\". Without a separator, npos + 1 wraps to 0 and the result is empty.
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// A new folder of the test's own under the temporary folder.
std::wstring NewFolder(const wchar_t *pwszName)
{
    wchar_t szTemp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, szTemp);
    // The process id keeps test processes that run at the same time out of each other's folders.
    // The path ends in a backslash, since callers append file names to it. The result of creating
    // the folder is not looked at, so a folder that is already there is used again.
    std::wstring folder = std::wstring(szTemp) + pwszName + L"_" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    ::CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

bool WriteFile(const std::wstring &path, const std::string &text)
{
    return CodecTest::WriteDiskFile(path, Bytes(text.begin(), text.end()));
}

// The clock seam's time: set by the test.
KSystem::KDateTime g_clockLocal;
// In seconds, and added to the local time to get UTC, so a zone east of Greenwich has a negative
// bias.
int g_nClockBias = 0;

// Has the signature SetClock expects. It hands out the two globals as they are at the time of the
// call, so a case sets them before it runs the snippet.
void TestClock(KSystem::KDateTime &local, int &nBias)
{
    local = g_clockLocal;
    nBias = g_nClockBias;
}

// Replaces the maker of directory openers to play the part of a directory that cannot be opened.
KSystem::KOffsetFileOpener *NoOpener(const wchar_t *)
{
    return nullptr;
}

} // namespace

class SystemClassTest : public MachineFixture
{
protected:
    void TearDown() override
    {
        // Both hooks are static and outlive the fixture. They are reset here and not only in the
        // cases, so that a case left early by a failed ASSERT does not pass its clock or opener
        // maker on to the next one.
        VNSystemClass::SetClock(nullptr);
        VNSystemClass::SetDirectoryOpenerMaker(nullptr);
        MachineFixture::TearDown();
    }

    std::string Declarations()
    {
        KSystem::KSmartBuffer buffer;
        m_pMachine->WriteDeclarations(&buffer);
        std::string text((size_t)buffer.GetLength(), '\0');
        // Writing left the position at the end of the buffer, so it must go back to the start
        // before the read. The length was taken before that and sizes the string, whose bytes are
        // then filled without any conversion.
        buffer.Seek(0, KSystem::KFileInterface::seekBegin);
        buffer.Read(&text[0], (uint32_t)text.size());
        return text;
    }
    // The value of a snippet as text ("<null>" for none); a pending
    // exception fails the case.
    std::wstring EvalText(const wchar_t *pwszText)
    {
        // The value is counted and released once its text is taken. "<null>" means that no object
        // came back at all, while a snippet whose value reads as null gives "null", as the trace
        // rows below expect.
        VNObject *pValue = m_pContext->EvaluateText(pwszText, nullptr);
        std::wstring str = pValue != nullptr ? TextOf(pValue) : L"<null>";
        Free(pValue);
        EXPECT_EQ(L"", TakePending()) << pwszText;
        return str;
    }
    // The first prototype of a static function of the class or of a
    // method, for calls the script overload choice would refuse (fewer
    // arguments than declared).
    VNFunctionPrototype *Prototype(const wchar_t *pwszClass, const wchar_t *pwszName)
    {
        VNClass *pClass = Find(pwszClass);
        // Static functions are found as members of the class, methods in its method table, so the
        // second lookup runs only when the first finds nothing.
        VNObject *pMember = pClass->GetMember(m_pContext, pwszName);
        if (pMember == nullptr)
            pMember = pClass->FindMethod(pwszName);
        VNFunctionObject *pFunction =
            KSystem::TypedCast<VNFunctionObject>(pMember != nullptr ? pMember->Dereference() : nullptr);
        // The prototype is returned without a count of its own and is used after the member is
        // released. It stays valid only as long as the class keeps the function.
        VNFunctionPrototype *pPrototype = pFunction != nullptr ? pFunction->GetDefaultPrototype() : nullptr;
        Free(pMember);
        return pPrototype;
    }
    VNObject *CallNative(const wchar_t *pwszClass, const wchar_t *pwszName, VNObject *pThis,
                         std::vector<VNObject *> arguments)
    {
        // Calls the native function straight from its prototype, so no overload is chosen and no
        // argument count is checked. The arguments stay the caller's to release. A missing native
        // is reported as a failure and gives null, so the case goes on.
        VNFunctionPrototype *pPrototype = Prototype(pwszClass, pwszName);
        if (pPrototype == nullptr || pPrototype->m_pfnNative == nullptr)
        {
            ADD_FAILURE() << "no native";
            return nullptr;
        }
        return pPrototype->m_pfnNative(m_pContext, pPrototype->m_nNativeData, pThis, arguments.data(),
                                       (uint32_t)arguments.size());
    }
    VNObject *CallStatic(const wchar_t *pwszClass, const wchar_t *pwszName, std::vector<VNObject *> arguments)
    {
        // The arguments are not released here, which lets a case pass the same object to several
        // calls. The result is the caller's to release.
        return Find(pwszClass)->CallStaticFunction(m_pContext, pwszName, arguments.data(), (uint32_t)arguments.size(),
                                                   0);
    }
    // A static call with owned arguments, released afterwards; the result
    // as text.
    std::wstring CallText(const wchar_t *pwszClass, const wchar_t *pwszName, std::vector<VNObject *> arguments)
    {
        // Every argument is released after the call, so a caller that still needs an object passes
        // pObject->AddRef(). Null entries are allowed, as the shellOpenFile cases use them for
        // parameters they leave out.
        VNObject *pValue = CallStatic(pwszClass, pwszName, arguments);
        for (VNObject *p : arguments)
            Free(p);
        std::wstring str = pValue != nullptr ? TextOf(pValue) : L"<null>";
        Free(pValue);
        return str;
    }
    VNObject *Num(double r) { return m_pContext->NewNumber(r); }
    VNObject *Int(int64_t n) { return m_pContext->NewInteger(n, VNInteger::kindInt64); }
    VNObject *Bool(bool b) { return m_pContext->NewBoolean(b); }
    int64_t Member(VNObject *pObject, const wchar_t *pwszName)
    {
        return m_pContext->GetIntegerMember(pObject, pwszName);
    }
};

// Declarations -----------------------------------------------------------------------------

TEST_F(SystemClassTest, DeclarationsHoldTheClassesTheirMembersAndHelpTexts)
{
    std::string text = Declarations();
    size_t nSystem = text.find("class System\textends Object\r\n{");
    ASSERT_NE(std::string::npos, nSystem);
    // Only the text of this class is searched, so a line of the same wording in another class
    // cannot satisfy a check. The end mark needs its brace in the first column, so the indented
    // end of the nested ShellResult does not cut the text short.
    std::string system = text.substr(nSystem, text.find("\r\n};", nSystem) - nSystem);
    // Each row is searched with a line break added, so it must reach the end of its line: a
    // declaration with something more after it does not match. The order of the lines is not
    // checked.
    for (const char *pszLine : {
             "\tclass ShellResult\textends Object",
             "\t\tpublic Integer nExitCode = 0 ;",
             "\t\tpublic Integer nFlags = 0 ;",
             "\tpublic static const Integer shellOpenSync = 1 ;",
             "\tpublic static const Integer shellExeSync = 2 ;",
             "\tpublic static const Integer shellNoConsole = 16 ;",
             "\tpublic static const Integer shellResultSuccess = 1 ;",
             "\tpublic static const Integer shellResultExitCode = 2 ;",
             "\tpublic static const String languageSigJapanese = \"jp\" ;",
             "\tpublic static const String languageSigEnglish = \"en\" ;",
             "\tpublic static Console console(  ) ;",
             "\tpublic static long currentTimeMillis(  ) ;",
             "\tpublic static void trace( String fmt, ... ) ;",
             "\tpublic static Object eval( String expr ) ;",
             "\tpublic static boolean addReadableFilePath( String path, String id = null ) ;",
             "\tpublic static boolean addReadableStorageFile( String path, String id = null ) ;",
             "\tpublic static boolean removeReadableFilePath( String id ) ;",
             "\tpublic static boolean setWritableFilePath( String path ) ;",
             "\tpublic static boolean enableToWriteAllFilePath( boolean flagEnable ) ;",
             "\tpublic static String currentLanguageType(  ) ;",
             "\tpublic static HashMap<String> getEnvironmentVariables(  ) ;",
             "\tpublic static boolean shellOpenFile( String strURL, String strAppPath = null, String strAppPlacement "
             "= null, int nFlags = 0, System.ShellResult pResult = null ) ;",
             "\tpublic static String serializeToXML( Object obj ) ;",
             "\tpublic static Uint8Pointer serializeObject( Object obj ) ;",
             "\tpublic static Object restoreFromXML( String xml ) ;",
             "\tpublic static Object restoreObject( Uint8Pointer bin ) ;",
         })
        EXPECT_NE(std::string::npos, system.find(std::string(pszLine) + "\r\n")) << pszLine;

    size_t nConsole = text.find("class Console\textends Object\r\n{");
    ASSERT_NE(std::string::npos, nConsole);
    std::string console = text.substr(nConsole, text.find("\r\n};", nConsole) - nConsole);
    for (const char *pszLine :
         {"\tpublic void flush(  ) ;", "\tpublic Console printf( String fmt, ... ) ;", "\tpublic String readLine(  ) ;",
          "\tpublic String getCharEncoding(  ) ;", "\tpublic boolean setCharEncoding( String sCharset ) ;"})
        EXPECT_NE(std::string::npos, console.find(std::string(pszLine) + "\r\n")) << pszLine;

    size_t nMath = text.find("class Math\textends Object\r\n{");
    ASSERT_NE(std::string::npos, nMath);
    std::string math = text.substr(nMath, text.find("\r\n};", nMath) - nMath);
    // E and PI are compared only up to the equals sign, which leaves the printed digits open.
    EXPECT_NE(std::string::npos, math.find("\tpublic static const Number E = "));
    EXPECT_NE(std::string::npos, math.find("\tpublic static const Number PI = "));
    for (const char *pszName :
         {"abs", "acos", "asin", "atan", "cos", "sin", "tan", "log", "log10", "sqrt", "floor", "rint"})
        EXPECT_NE(std::string::npos, math.find(std::string("\tpublic static double ") + pszName + "( double a ) ;"))
            << pszName;
    for (const char *pszName : {"max", "min", "pow"})
        EXPECT_NE(std::string::npos,
                  math.find(std::string("\tpublic static double ") + pszName + "( double a, double b ) ;"))
            << pszName;
    // These two do not fit the loops above: atan2 names its parameters y and x, and round returns
    // long where the others return double.
    EXPECT_NE(std::string::npos, math.find("\tpublic static double atan2( double y, double x ) ;"));
    EXPECT_NE(std::string::npos, math.find("\tpublic static long round( double a ) ;"));

    // The help texts, against the committed UTF-8 file (texts ended by a
    // zero byte each).
    Bytes fixture = Resource(L"SYSTEM_HELP");
    ASSERT_FALSE(fixture.empty());
    std::vector<std::wstring> expected;
    std::string current;
    // Bytes are gathered up to the zero and converted as a whole, because one character can take
    // several UTF-8 bytes. A text is added only at its zero byte: "a", 0, "b", 0 gives two texts,
    // and bytes after the last zero would be dropped.
    for (uint8_t b : fixture)
    {
        if (b == 0)
        {
            expected.push_back(FromUTF8(current));
            current.clear();
        }
        else
            current += (char)b;
    }
    ASSERT_EQ(6u, expected.size());
    // The order must follow the order of the texts in the resource, since the two lists are
    // compared by index.
    const wchar_t *const apHelped[] = {L"eval",
                                       L"addReadableFilePath",
                                       L"addReadableStorageFile",
                                       L"removeReadableFilePath",
                                       L"setWritableFilePath",
                                       L"enableToWriteAllFilePath"};
    for (int i = 0; i < 6; i++)
    {
        VNFunctionPrototype *pPrototype = Prototype(L"System", apHelped[i]);
        ASSERT_NE(nullptr, pPrototype);
        ASSERT_NE(nullptr, pPrototype->m_pwszHelp) << apHelped[i];
        EXPECT_EQ(expected[(size_t)i], std::wstring(pPrototype->m_pwszHelp)) << apHelped[i];
    }
    // A function without a help text has a null pointer, not an empty string.
    for (const wchar_t *pwszName : {L"console", L"trace", L"shellOpenFile", L"restoreObject"})
        EXPECT_EQ(nullptr, Prototype(L"System", pwszName)->m_pwszHelp) << pwszName;
}

// System through snippets --------------------------------------------------------------------

TEST_F(SystemClassTest, ClockTraceEvalAndLanguageThroughSnippets)
{
    struct Case
    {
        int nSecond;             // -1: the system's clock
        int nLanguage;           // -1: as it is
        const wchar_t *pwszText; // the snippet
        const wchar_t *pwszValue;
        const char *pszTrace; // null: not looked at
    };
    // The clock rows differ by one second, and so by 1000 in the result, which shows that the unit
    // is milliseconds. The row with localValue shows that eval sees the variables of the scope it
    // is called from.
    const Case aCases[] = {
        {0, -1, L"System.currentTimeMillis()", L"0", nullptr},
        {1, -1, L"System.currentTimeMillis()", L"1000", nullptr},
        {-1, -1, L"System.trace(\"%d-%s\", 5, \"x\")", L"null", "5-x"},
        {-1, -1, L"System.trace(\"plain\")", L"null", "plain"},
        {-1, -1, L"System.eval(\"1 + 2\")", L"3", nullptr},
        {-1, -1, L"System.eval(\"localValue\")", L"42", nullptr},
        {-1, 0, L"System.currentLanguageType()", L"jp", nullptr},
        {-1, 1, L"System.currentLanguageType()", L"en", nullptr},
        {-1, -1, L"System.languageSigJapanese + System.languageSigEnglish", L"jpen", nullptr},
    };
    // A local variable in the calling scope.
    m_pContext->PushFrame(nullptr, m_pContext->NewLocalScope(), 0, false, nullptr);
    // Defined in the frame pushed above, which must stay until the eval row has run. The frame is
    // popped after the loop over unreadable texts.
    m_pContext->DefineVariable(L"localValue", Int(42));
    // The language is a global of the whole process. It is saved here and put back after every
    // row, so a language row affects neither the next row nor later cases.
    const KSystem::LanguageType nLanguage = KSystem::g_languageTarget;
    for (const Case &c : aCases)
    {
        if (c.nSecond >= 0)
        {
            // 1970-01-01 00:00:0n UTC as local time nine hours east.
            g_clockLocal = {1970, 1, 1, 4, 9, 0, (uint16_t)c.nSecond, 0};
            // Nine hours are 9 * 3600 = 32400 seconds, negative for east. For the row with second
            // 1, 09:00:01 local time less 32400 seconds is one second after the epoch, hence 1000.
            g_nClockBias = -32400;
            VNSystemClass::SetClock(&TestClock);
        }
        else
            VNSystemClass::SetClock(nullptr);
        if (c.nLanguage >= 0)
            KSystem::g_languageTarget = (KSystem::LanguageType)c.nLanguage;
        // Made before the snippet runs, so that what the snippet traces is caught, and made anew
        // for each row, so that the text compared is that row's alone.
        TraceReader trace;
        EXPECT_EQ(c.pwszValue, EvalText(c.pwszText)) << c.pwszText;
        if (c.pszTrace != nullptr)
        {
            EXPECT_EQ(c.pszTrace, trace.Text()) << c.pwszText;
        }
        KSystem::g_languageTarget = nLanguage;
    }
    // An unreadable text gives null (what went wrong stays pending), and
    // trace without arguments writes nothing.
    for (const wchar_t *pwszText : {L"1 +", L"(", L""})
    {
        // CallStatic leaves the argument with the caller, so it is released by hand. TakePending
        // then clears what the failed parse left, without comparing it, so that the next text
        // starts with nothing pending.
        VNObject *pText = Str(pwszText);
        EXPECT_EQ(nullptr, CallStatic(L"System", L"eval", {pText})) << pwszText;
        Free(pText);
        TakePending();
    }
    m_pContext->PopFrame();
    TraceReader trace;
    // Called through the prototype because trace declares a fmt parameter, and a script call
    // without it would be refused.
    EXPECT_EQ(nullptr, CallNative(L"System", L"trace", nullptr, {}));
    EXPECT_EQ("", trace.Text());
}

namespace {

int64_t SystemUTCMillis()
{
    FILETIME time;
    ::GetSystemTimeAsFileTime(&time);
    uint64_t n = ((uint64_t)time.dwHighDateTime << 32) | time.dwLowDateTime;
    // A FILETIME counts steps of 100 nanoseconds from 1601, so dividing by 10000 gives
    // milliseconds. The constant is the span from 1601 to 1970 in milliseconds: a count of
    // 116444736000000000 becomes 11644473600000 and then 0, the start of 1970.
    return (int64_t)(n / 10000) - 11644473600000LL;
}

} // namespace

// The system's clock agrees with the UTC clock; a child run of this case
// under another time zone shows the bias is applied (see below).
TEST_F(SystemClassTest, SystemClockGivesUTCMilliseconds)
{
    // The UTC clock is read on both sides of the call, so the result is bracketed however long the
    // thread is held up in between. The 20 milliseconds allow for clocks that advance in steps.
    int64_t nBefore = SystemUTCMillis();
    int64_t nMillis = VNSystemClass::CurrentTimeMillis();
    int64_t nAfter = SystemUTCMillis();
    EXPECT_GE(nMillis, nBefore - 20);
    EXPECT_LE(nMillis, nAfter + 20);
}

// Runs the case above again in a child process, so this process keeps its own zone. A half-hour
// offset also shows up a bias cut to whole hours: that would be 1800000 milliseconds off, far
// beyond the margin of 20.
TEST_F(SystemClassTest, SystemClockAgreesInAHalfHourZone)
{
    wchar_t szSelf[MAX_PATH];
    ::GetModuleFileNameW(nullptr, szSelf, MAX_PATH);
    // The path is quoted because it may contain spaces. The filter must name the case above
    // exactly; it also keeps the child from running this case and starting a child of its own.
    std::wstring command = std::wstring(L"\"") + szSelf +
                           L"\" --gtest_filter=SystemClassTest.SystemClockGivesUTCMilliseconds --gtest_brief=1";
    // The child's environment: this one with TZ replaced.
    std::wstring block;
    wchar_t *pBlock = ::GetEnvironmentStringsW();
    // The block is a row of strings, each ended by a zero, and an empty string ends it. Each step
    // therefore skips the string and its zero.
    for (const wchar_t *p = pBlock; *p != 0; p += wcslen(p) + 1)
    {
        // An existing TZ is left out, so that the block holds only the entry added below. The zero
        // pushed after each string is the one that append does not copy.
        if (wcsncmp(p, L"TZ=", 3) != 0)
            block.append(p).push_back(0);
    }
    ::FreeEnvironmentStringsW(pBlock);
    block.append(L"TZ=America/St_Johns").push_back(0);
    // The second zero in a row forms the empty string that ends the block. Without it
    // CreateProcessW would read past the end.
    block.push_back(0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write to the command line, so it gets the string's own buffer and not a
    // constant. CREATE_UNICODE_ENVIRONMENT is needed because the block is wide; without it the
    // block would be read as ANSI text.
    ASSERT_TRUE(::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, &block[0],
                                 nullptr, &startup, &process));
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(process.hProcess, 120000));
    // Starts at 1 so that a failure to read the exit code counts as a failed child. The test
    // program ends with 0 only when no case failed.
    DWORD nExit = 1;
    ::GetExitCodeProcess(process.hProcess, &nExit);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    EXPECT_EQ(0u, nExit);
}

// File locations ------------------------------------------------------------------------------

TEST_F(SystemClassTest, FileLocationsChangeTheDefaultEnvironment)
{
    // The default environment is shared by the whole process. The old one is kept here and put
    // back at the end, before the case's own is deleted, so that the default does not point at a
    // deleted object.
    KSystem::KEnvironmentInterface *pOld = KSystem::KEnvironmentInterface::m_pDefault;
    // Without an environment every one of them refuses.
    KSystem::KEnvironmentInterface::m_pDefault = nullptr;
    EXPECT_EQ(L"false", CallText(L"System", L"addReadableFilePath", {Str(L"C:\\"), Str(L"a")}));
    EXPECT_EQ(L"false", CallText(L"System", L"addReadableStorageFile", {Str(L"C:\\x.orv"), Str(L"a")}));
    EXPECT_EQ(L"false", CallText(L"System", L"removeReadableFilePath", {Str(L"a")}));
    EXPECT_EQ(L"false", CallText(L"System", L"setWritableFilePath", {Str(L"C:\\")}));
    EXPECT_EQ(L"false", CallText(L"System", L"enableToWriteAllFilePath", {Bool(true)}));

    std::wstring folder = NewFolder(L"vn_system_read");
    std::wstring saves = NewFolder(L"vn_system_save");
    ASSERT_TRUE(WriteFile(folder + L"bare.txt", "bare"));
    CodecTest::ArchiveTree tree;
    // The entry's name exists only inside the archive and not as a file in the folder, so opening
    // it can succeed only through the archive.
    tree.files = {{"inside.txt", QordaArchive::encodingRaw, 100, nullptr}};
    Bytes archive = CodecTest::BuildArchive(tree);
    ASSERT_FALSE(archive.empty());
    ASSERT_TRUE(CodecTest::WriteDiskFile(folder + L"pack.orv", archive));

    KSystem::KEnvironment *pEnvironment = new KSystem::KEnvironment();
    KSystem::KEnvironmentInterface::m_pDefault = pEnvironment;
    // Opens and closes at once, so no file stays open between the steps. Deleting null is allowed,
    // so a failed open needs no case of its own.
    auto Opens = [&](const wchar_t *pwszPath) {
        KSystem::KFileInterface *pFile = pEnvironment->OpenFile(pwszPath, KSystem::KEnvironment::openForReading);
        delete pFile;
        return pFile != nullptr;
    };
    EXPECT_FALSE(Opens(L"bare.txt"));
    // The id "a" is what the removal below finds the path by. The file is tried before, between
    // and after, so that both the adding and the removing are seen to work.
    EXPECT_EQ(L"true", CallText(L"System", L"addReadableFilePath", {Str(folder.c_str()), Str(L"a")}));
    EXPECT_TRUE(Opens(L"bare.txt"));
    EXPECT_EQ(L"true", CallText(L"System", L"removeReadableFilePath", {Str(L"a")}));
    EXPECT_FALSE(Opens(L"bare.txt"));
    // Removing an id that was never added is no error and gives true as well.
    EXPECT_EQ(L"true", CallText(L"System", L"removeReadableFilePath", {Str(L"never")}));

    EXPECT_FALSE(Opens(L"inside.txt"));
    EXPECT_EQ(L"true", CallText(L"System", L"addReadableStorageFile", {Str((folder + L"pack.orv").c_str())}));
    EXPECT_TRUE(Opens(L"inside.txt"));
    // A file that is there but is no archive is refused just like a missing one.
    EXPECT_EQ(L"false", CallText(L"System", L"addReadableStorageFile", {Str((folder + L"bare.txt").c_str())}));
    EXPECT_EQ(L"false", CallText(L"System", L"addReadableStorageFile", {Str((folder + L"missing.orv").c_str())}));

    // The writable directory confines writing.
    pEnvironment->AcceptAllFileForWriting(true);
    // Writing everywhere was allowed just before, so the check below shows that setting a writable
    // directory takes that permission away.
    EXPECT_EQ(L"true", CallText(L"System", L"setWritableFilePath", {Str(saves.c_str())}));
    // Kept to compare the pointer later: after a refused call the same opener must still be in
    // place.
    KSystem::KFileOpener *pSaveDir = pEnvironment->GetSaveDirOpener();
    EXPECT_NE(nullptr, pSaveDir);
    EXPECT_FALSE(pEnvironment->CanOpenAllFileForWriting());
    KSystem::KFileInterface *pOut = pEnvironment->OpenFile(L"written.txt", KSystem::KEnvironment::openForWriting);
    ASSERT_NE(nullptr, pOut);
    pOut->Write("w", 1);
    // Deleting the file object closes it before the file is looked for on disk. The relative name
    // must have landed in the folder for saves.
    delete pOut;
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((saves + L"written.txt").c_str()));

    // No opener: false, and the directory and the setting stay.
    VNSystemClass::SetDirectoryOpenerMaker(&NoOpener);
    EXPECT_EQ(L"false", CallText(L"System", L"setWritableFilePath", {Str(folder.c_str())}));
    EXPECT_EQ(L"false", CallText(L"System", L"addReadableFilePath", {Str(folder.c_str())}));
    EXPECT_EQ(pSaveDir, pEnvironment->GetSaveDirOpener());
    EXPECT_FALSE(pEnvironment->CanOpenAllFileForWriting());
    VNSystemClass::SetDirectoryOpenerMaker(nullptr);

    EXPECT_EQ(L"true", CallText(L"System", L"enableToWriteAllFilePath", {Bool(true)}));
    EXPECT_TRUE(pEnvironment->CanOpenAllFileForWriting());
    EXPECT_EQ(L"true", CallText(L"System", L"enableToWriteAllFilePath", {Bool(false)}));
    EXPECT_FALSE(pEnvironment->CanOpenAllFileForWriting());

    KSystem::KEnvironmentInterface::m_pDefault = pOld;
    delete pEnvironment;
}

// Environment variables -----------------------------------------------------------------------

TEST_F(SystemClassTest, EnvironmentVariablesMatchTheWideBlock)
{
    // "値 ☃": the snowman lies outside the Shift-JIS code page.
    const wchar_t kSnowValue[] = L"\x5024 \x2603";
    // The three variables cover a name and a value beyond ASCII, a name that itself begins with an
    // equals sign, as Windows uses for the current folder of a drive, and an empty value. They are
    // removed again at the end of the case, as they belong to the whole process.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VN_TEST_名前", kSnowValue));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"=C:", L"C:\\x"));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VN_TEST_EMPTY", L""));

    VNObject *pMap = CallStatic(L"System", L"getEnvironmentVariables", {});
    ASSERT_NE(nullptr, pMap);
    EXPECT_EQ(Find(L"HashMap<String>"), pMap->GetClass());
    auto MemberText = [&](const wchar_t *pwszName) {
        VNObject *pValue = pMap->GetMember(m_pContext, pwszName);
        std::wstring str = pValue != nullptr && pValue->Dereference() != nullptr ? TextOf(pValue) : L"<none>";
        Free(pValue);
        return str;
    };
    EXPECT_EQ(kSnowValue, MemberText(L"VN_TEST_名前"));
    EXPECT_EQ(L"C:\\x", MemberText(L"=C:"));

    // Every entry of the wide block, by the first '=' after position 0.
    std::map<std::wstring, std::wstring> block;
    wchar_t *pBlock = ::GetEnvironmentStringsW();
    for (const wchar_t *p = pBlock; *p != 0; p += wcslen(p) + 1)
    {
        // The search starts one character in, so that "=C:=C:\x" splits into the name "=C:" and
        // the value "C:\x". Searching from the start would give an empty name. If a name occurs
        // twice, the first entry is kept.
        const wchar_t *pEqual = wcschr(p + 1, L'=');
        if (pEqual != nullptr && block.count(std::wstring(p, pEqual)) == 0)
            block[std::wstring(p, pEqual)] = pEqual + 1;
    }
    ::FreeEnvironmentStringsW(pBlock);
    // Three variables were set above, so a block with fewer was not read properly and the loop
    // below would prove little.
    ASSERT_GT(block.size(), 2u);
    for (const auto &entry : block)
    {
        // An empty variable reads as the empty text.
        EXPECT_EQ(entry.second.empty() ? L"" : entry.second, MemberText(entry.first.c_str())) << entry.first;
    }
    Free(pMap);

    // The free functions: a missing and an empty variable look the same.
    KSystem::KString strValue(L"stale");
    EXPECT_EQ(nullptr, KSystem::GetEnvironmentVariable(L"VN_TEST_MISSING", strValue));
    EXPECT_EQ(0u, strValue.GetLength());
    strValue = L"stale";
    EXPECT_EQ(nullptr, KSystem::GetEnvironmentVariable(L"VN_TEST_EMPTY", strValue));
    EXPECT_EQ(0u, strValue.GetLength());
    ASSERT_NE(nullptr, KSystem::GetEnvironmentVariable(L"VN_TEST_名前", strValue));
    EXPECT_EQ(kSnowValue, Text(strValue));
    KSystem::KObjectArray<KSystem::KString> names;
    KSystem::GetEnvironmentVariableNames(names);
    bool bDrive = false;
    for (uint32_t i = 0; i < names.GetLength(); i++)
        bDrive = bDrive || Text(*names.GetAt(i)) == L"=C:";
    EXPECT_TRUE(bDrive);
    ::SetEnvironmentVariableW(L"VN_TEST_名前", nullptr);
    ::SetEnvironmentVariableW(L"=C:", nullptr);
    ::SetEnvironmentVariableW(L"VN_TEST_EMPTY", nullptr);
}

// Launching programs -----------------------------------------------------------------------------

TEST_F(SystemClassTest, ShellOpenFileStartsAndWaitsForPrograms)
{
    std::wstring child = ExeFolder() + L"velnor_exit_child.exe";
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(child.c_str()));
    VNObject *pResult = Eval(L"new System.ShellResult()");
    ASSERT_NE(nullptr, pResult);
    // The first argument carries the child's parameters and the second the program to run. The
    // flag 2 is shellExeSync, which waits for the program's end. The result object gets an extra
    // count because CallText releases every argument.
    EXPECT_EQ(L"true", CallText(L"System", L"shellOpenFile",
                                {Str(L"7"), Str(child.c_str()), nullptr, Int(2), pResult->AddRef()}));
    // 3 is shellResultSuccess (1) together with shellResultExitCode (2): the program started, and
    // its exit code is known. The child ends with the number it was given.
    EXPECT_EQ(3, Member(pResult, L"nFlags"));
    EXPECT_EQ(7, Member(pResult, L"nExitCode"));

    // The result object may be left out: the call still gives true, even though the child ends
    // with 3.
    EXPECT_EQ(L"true", CallText(L"System", L"shellOpenFile", {Str(L"3"), Str(child.c_str()), nullptr, Int(2)}));
    // 0x12 is shellNoConsole (16) together with shellExeSync (2). The object still holds the 7
    // from the first call, so an exit code of 0 shows that it was written again.
    EXPECT_EQ(L"true", CallText(L"System", L"shellOpenFile",
                                {Str(L"console"), Str(child.c_str()), nullptr, Int(0x12), pResult->AddRef()}));
    EXPECT_EQ(3, Member(pResult, L"nFlags"));
    EXPECT_EQ(0, Member(pResult, L"nExitCode"));

    EXPECT_EQ(L"false", CallText(L"System", L"shellOpenFile",
                                 {Str(L"1"), Str((ExeFolder() + L"no_such_program.exe").c_str()), nullptr, Int(2),
                                  pResult->AddRef()}));
    // The same object held 3 before, so 0 shows that a failed start clears the flags and does not
    // leave the old ones.
    EXPECT_EQ(0, Member(pResult, L"nFlags"));
    Free(pResult);
}

namespace {

// Whether a child of this process runs the named program now.
bool ChildRuns(const wchar_t *pwszExe)
{
    HANDLE hSnapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE)
        return false;
    PROCESSENTRY32W entry = {};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof(entry);
    bool bFound = false;
    // The loop ends at the first match, so the one further step of the loop cannot overwrite a
    // hit. Comparing the parent's id leaves out children of the same name that another test
    // process has started.
    for (BOOL bMore = ::Process32FirstW(hSnapshot, &entry); bMore && !bFound;
         bMore = ::Process32NextW(hSnapshot, &entry))
        bFound = entry.th32ParentProcessID == ::GetCurrentProcessId() && _wcsicmp(entry.szExeFile, pwszExe) == 0;
    ::CloseHandle(hSnapshot);
    return bFound;
}

} // namespace

// The mend: a wait for a program that does not end gives way to Abort.
TEST_F(SystemClassTest, ShellWaitEndsWhenTheContextIsAborted)
{
    std::wstring child = ExeFolder() + L"velnor_exit_child.exe";
    VNObject *pResult = Eval(L"new System.ShellResult()");
    ASSERT_NE(nullptr, pResult);
    // Atomic because the aborting thread writes it and this one reads it. It is read after the
    // join, so it has been set by then.
    std::atomic<int64_t> nAbortedAt(0);
    std::thread aborter([&] {
        ::Sleep(100);
        // The time is taken before the abort, so a return caused by the abort cannot carry an
        // earlier time. The pause before it gives the call below time to start the child and begin
        // waiting.
        nAbortedAt = (int64_t)::GetTickCount64();
        m_pContext->Abort();
    });
    std::wstring strResult = CallText(L"System", L"shellOpenFile",
                                      {Str(L"sleep 10000"), Str(child.c_str()), nullptr, Int(2), pResult->AddRef()});
    int64_t nReturnedAt = (int64_t)::GetTickCount64();
    // Looked at right after the return and before the join, since every delay brings the child
    // closer to its own end and would weaken what the check shows.
    const bool bChildRuns = ChildRuns(L"velnor_exit_child.exe");
    aborter.join();
    // The abort changed the context's control state. It is set back to normal before the context
    // is used again for reading the members.
    m_pContext->SetControlState(VNContext::controlNormal);
    EXPECT_EQ(L"true", strResult);
    // Only shellResultSuccess is set: the program was started, but it had not ended, so there is
    // no exit code to report.
    EXPECT_EQ(1, Member(pResult, L"nFlags"));
    // The child sleeps ten seconds: a return after the abort while the child
    // still runs shows that the abort ended the wait (no bound on the time,
    // so a loaded machine cannot fail it).
    EXPECT_GE(nReturnedAt, nAbortedAt.load());
    EXPECT_TRUE(bChildRuns) << "the wait lasted until the child's end";
    Free(pResult);
}

// Snapshots -------------------------------------------------------------------------------------

class SnapshotTest : public SystemClassTest
{
protected:
    void SetUp() override
    {
        // The base's SetUp must come first, because the machine and context used below are its
        // work. The classes are then registered before a case reads the record that refers to
        // them.
        SystemClassTest::SetUp();
        // The classes the fixture's graph names.
        m_pPoint = new VNClass(Find(L"Class"), L"Point");
        m_pPoint->SetPrototypeInstance(new VNGenericObject(m_pPoint));
        m_pPoint->Define(m_pContext);
        m_pMachine->RegisterClass(m_pPoint);
        m_pTagged = new VNClass(Find(L"Class"), L"Tagged");
        // The members are defined on the prototype instance before it is given to the class, so
        // Tagged starts out with kept as 1 and x as 0, while Point declares none.
        VNGenericObject *pPrototype = new VNGenericObject(m_pTagged);
        Free(pPrototype->DefineMember(m_pContext, L"kept", Int(1)));
        Free(pPrototype->DefineMember(m_pContext, L"x", Int(0)));
        m_pTagged->SetPrototypeInstance(pPrototype);
        m_pTagged->Define(m_pContext);
        m_pMachine->RegisterClass(m_pTagged);
    }

    Bytes RecordOf(VNObject *pValue)
    {
        // ReadAt names its own position, so unlike in Declarations no seek is needed after
        // writing. An empty buffer gives empty bytes, and a failed write is reported without
        // ending the case.
        KSystem::KSmartBuffer buffer;
        EXPECT_EQ(0, WriteObjectRecord(pValue, m_pContext, &buffer));
        Bytes bytes((size_t)buffer.GetLength());
        if (!bytes.empty())
            buffer.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
        return bytes;
    }

    // Member by member: the same class, the same text of every scalar, the
    // same members and elements, compared down the graph.
    void ExpectSameGraph(VNObject *pA, VNObject *pB, const std::wstring &strPath, int nDepth = 0)
    {
        VNObject *a = pA != nullptr ? pA->Dereference() : nullptr;
        VNObject *b = pB != nullptr ? pB->Dereference() : nullptr;
        // An ASSERT leaves only this call, so the comparison of the other members goes on in the
        // caller. The path in the message, such as "xml.kept" or "bytes[0]", tells where in the
        // graph the difference lies.
        ASSERT_EQ(a == nullptr, b == nullptr) << strPath;
        // The depth bound makes the walk end on a graph that leads back to itself. Below 16 levels
        // the only thing compared is whether both sides are null.
        if (a == nullptr || nDepth > 16)
            return;
        EXPECT_EQ(a->GetTypeId(), b->GetTypeId()) << strPath;
        EXPECT_EQ(a->GetClass(), b->GetClass()) << strPath;
        EXPECT_EQ(TextOf(a), TextOf(b)) << strPath;
        VNGenericObject *pObjectA = KSystem::TypedCast<VNGenericObject>(a);
        VNGenericObject *pObjectB = KSystem::TypedCast<VNGenericObject>(b);
        ASSERT_EQ(pObjectA == nullptr, pObjectB == nullptr) << strPath;
        if (pObjectA != nullptr)
        {
            VNMemberTable &membersA = pObjectA->GetMemberTable();
            VNMemberTable &membersB = pObjectB->GetMemberTable();
            ASSERT_EQ(membersA.GetCount(), membersB.GetCount()) << strPath;
            // Members are paired by index and not looked up by name, so a changed order counts as
            // a difference too. The values are read straight from the tables and carry no count to
            // release.
            for (uint32_t i = 0; i < membersA.GetCount(); i++)
            {
                EXPECT_EQ(Text(membersA.GetAt(i)->m_strName), Text(membersB.GetAt(i)->m_strName)) << strPath;
                ExpectSameGraph(membersA.GetAt(i)->m_pValue, membersB.GetAt(i)->m_pValue,
                                strPath + L"." + Text(membersA.GetAt(i)->m_strName), nDepth + 1);
            }
        }
        ASSERT_EQ(a->GetElementCount(), b->GetElementCount()) << strPath;
        // Only arrays are walked element by element; for other types just the counts are compared.
        // GetElementAt returns counted objects, so both are released after the comparison.
        if (a->GetTypeId() == VNObject::typeArray)
        {
            for (uint32_t i = 0; i < a->GetElementCount(); i++)
            {
                VNObject *pElementA = a->GetElementAt(m_pContext, i);
                VNObject *pElementB = b->GetElementAt(m_pContext, i);
                ExpectSameGraph(pElementA, pElementB, strPath + L"[" + std::to_wstring(i) + L"]", nDepth + 1);
                Free(pElementA);
                Free(pElementB);
            }
        }
    }

    VNClass *m_pPoint = nullptr;
    VNClass *m_pTagged = nullptr;
};

TEST_F(SnapshotTest, GraphsRoundTripThroughXmlAndBytes)
{
    // Reads the fixture's record from memory without a file on disk. The cast only drops const to
    // suit the parameter.
    KSystem::KMemoryReferenceFile file;
    file.AttachMemory((void *)c_abGraphRecord, sizeof(c_abGraphRecord));
    VNObject *pGraph = ReadObjectRecord(m_pContext, &file);
    ASSERT_NE(nullptr, pGraph);

    VNObject *pXml = CallStatic(L"System", L"serializeToXML", {pGraph});
    ASSERT_NE(nullptr, pXml);
    EXPECT_EQ(Find(L"String"), pXml->GetClass());
    VNObject *pFromXml = CallStatic(L"System", L"restoreFromXML", {pXml});
    ASSERT_NE(nullptr, pFromXml);
    ExpectSameGraph(pGraph, pFromXml, L"xml");
    // Writing the restored graph again must give the very bytes it came from. This also covers
    // what the walk leaves out, such as anything beyond its depth bound.
    EXPECT_EQ(Bytes(c_abGraphRecord, c_abGraphRecord + sizeof(c_abGraphRecord)), RecordOf(pFromXml));

    VNObject *pBytes = CallStatic(L"System", L"serializeObject", {pGraph});
    ASSERT_NE(nullptr, pBytes);
    EXPECT_EQ(Find(L"Uint8Pointer"), pBytes->GetClass());
    VNTypedArrayPointer *pPointer = KSystem::TypedCast<VNTypedArrayPointer>(pBytes);
    ASSERT_NE(nullptr, pPointer);
    // The snapshot is the plain record: the same length and bytes as the fixture, with nothing put
    // before or after it.
    EXPECT_EQ(sizeof(c_abGraphRecord), pPointer->GetLength());
    EXPECT_EQ(0, std::memcmp(c_abGraphRecord, pPointer->GetAddress(), sizeof(c_abGraphRecord)));
    VNObject *pFromBytes = CallStatic(L"System", L"restoreObject", {pBytes});
    ASSERT_NE(nullptr, pFromBytes);
    ExpectSameGraph(pGraph, pFromBytes, L"bytes");
    EXPECT_EQ(L"", TakePending());
    for (VNObject *p : {pGraph, pXml, pFromXml, pBytes, pFromBytes})
        Free(p);

    // Null: a root element "null" that restores as null.
    VNObject *pNullXml = CallStatic(L"System", L"serializeToXML", {nullptr});
    ASSERT_NE(nullptr, pNullXml);
    EXPECT_NE(std::wstring::npos, TextOf(pNullXml).find(L"<null"));
    EXPECT_EQ(nullptr, CallStatic(L"System", L"restoreFromXML", {pNullXml}));
    EXPECT_EQ(L"", TakePending());
    Free(pNullXml);
    VNObject *pJunk = Str(L"not xml at all");
    EXPECT_EQ(nullptr, CallStatic(L"System", L"restoreFromXML", {pJunk}));
    Free(pJunk);
    EXPECT_EQ(nullptr, CallStatic(L"System", L"restoreObject", {nullptr}));
}

TEST_F(SnapshotTest, RestoreReadsExactlyThePointersWindow)
{
    // The record of the Integer 5 (10 bytes) at offset 3, between bytes that
    // are no record.
    const uint8_t abRecord[] = {0x06, 0, 0, 0, 0x00, 0x01, 0x05, 0, 0, 0};
    VNArrayBuffer *pBuffer = new VNArrayBuffer(Find(L"ArrayBuffer"));
    ASSERT_EQ(0, pBuffer->Allocate(20));
    // The filler makes a read outside the window show: the record takes up offsets 3 to 12, and a
    // reader that started at 0 or ran past 12 would meet bytes of 0xEE.
    std::memset(pBuffer->GetData(), 0xEE, 20);
    std::memcpy(pBuffer->GetData() + 3, abRecord, sizeof abRecord);
    pBuffer->AddRef();
    VNObject *pWindow = m_pContext->NewTypedArrayPointer(pBuffer, 0, 3, 10);
    VNObject *pValue = CallStatic(L"System", L"restoreObject", {pWindow});
    ASSERT_NE(nullptr, pValue);
    EXPECT_EQ(L"5", TextOf(pValue));
    Free(pValue);
    // A second window further on reads its own record.
    const uint8_t abNine[] = {0x06, 0, 0, 0, 0x00, 0x01, 0x09, 0, 0, 0};
    // Only 7 of the 10 bytes fit, since 13 + 7 is the buffer's full 20. The record is therefore
    // cut off, and the check accepts null or any value but 5, which would mean that the first
    // window had been read.
    std::memcpy(pBuffer->GetData() + 13, abNine, 7);
    pBuffer->AddRef();
    VNObject *pSecond = m_pContext->NewTypedArrayPointer(pBuffer, 0, 13, 7);
    VNObject *pShortValue = CallStatic(L"System", L"restoreObject", {pSecond});
    EXPECT_TRUE(pShortValue == nullptr || TextOf(pShortValue) != L"5");
    Free(pShortValue);
    // A buffer made smaller under the pointer: only what it still covers
    // is read (the record's value lies beyond it), and nothing when the
    // window's start is gone.
    ASSERT_EQ(0, pBuffer->Allocate(8));
    VNObject *pCut = CallStatic(L"System", L"restoreObject", {pWindow});
    EXPECT_TRUE(pCut == nullptr || TextOf(pCut) != L"5");
    Free(pCut);
    // Now the window's start at 3 lies beyond the 2 bytes that remain, so there is nothing to read
    // and the result must be null.
    ASSERT_EQ(0, pBuffer->Allocate(2));
    EXPECT_EQ(nullptr, CallStatic(L"System", L"restoreObject", {pWindow}));
    for (VNObject *p : {pWindow, pSecond})
        Free(p);
    // Clears whatever the failed reads left pending. It is not compared, because the checks above
    // leave open how a cut record fails.
    TakePending();
}

// The mend: a graph that cannot be written gives no snapshot at all.
TEST_F(SnapshotTest, UnwritableGraphsGiveNullAndAnIOException)
{
    VNObject *pMap = Find(L"HashMap")->Construct(m_pContext, nullptr);
    ASSERT_NE(nullptr, pMap);
    Free(pMap->SetMember(m_pContext, L"kept", Int(1)));
    // The map holds a member that can be written as well as the buffer that cannot, so the case
    // shows that a single unwritable member costs the whole snapshot and no partial one is
    // returned.
    Free(pMap->SetMember(m_pContext, L"memory", new VNArrayBuffer(Find(L"ArrayBuffer"))));
    for (const wchar_t *pwszName : {L"serializeToXML", L"serializeObject"})
    {
        EXPECT_EQ(nullptr, CallStatic(L"System", pwszName, {pMap})) << pwszName;
        // GetException only looks at the exception, so its class can be checked while it is still
        // pending. TakePending then returns the message and clears it, so the second function
        // starts with nothing pending.
        VNObject *pException = m_pContext->GetException();
        ASSERT_NE(nullptr, pException) << pwszName;
        EXPECT_EQ(Find(L"IOException"), pException->GetClass());
        EXPECT_EQ(L"オブジェクトを保存できません", TakePending()) << pwszName;
    }
    Free(pMap);
}

} // namespace VelnorTest
