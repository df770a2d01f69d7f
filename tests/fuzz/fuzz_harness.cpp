#include "fuzz_harness.h"

#include "fuzz_allocator.h"

#include "base/nsl_guard.h"
#include "base/nsl_heap.h"
#include "base/nsl_prompt.h"
#include "base/nsl_win32.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <csignal>
#include <new>

namespace Fuzz {

namespace {

// Codes raised inside the guard by the watchdog and by the abort hook.
constexpr DWORD kHangCode = 0xE0F0A001u;
constexpr DWORD kAbortCode = 0xE0F0A002u;

// The one input in flight.
struct Call
{
    Reader *pReader;
    const Bytes *pInput;
    Check *pCheck;
    int nThrown; // -1, kindThrow or kindReserve
    std::string thrown;
};

double Seconds()
{
    LARGE_INTEGER count, frequency;
    ::QueryPerformanceCounter(&count);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

HANDLE g_hTarget = nullptr;
std::atomic<int> g_nArmed{0};
std::atomic<int> g_nFired{0};
std::atomic<double> g_start{0};
// The input in flight, for the last word of a run that must be ended.
const char *volatile g_pszReader = "";
volatile uint32_t g_nMutant = 0;
volatile DWORD g_nBudgetMs = 0;

extern "C" void __cdecl HangTrap()
{
    ::RaiseException(kHangCode, 0, 0, nullptr);
}

// Inside the guard: the input runs between arming and disarming, so the
// watchdog only ever redirects the thread while the guard frame is in place.
void GuardedRead(void *pArgument)
{
    Call *pCall = static_cast<Call *>(pArgument);
    g_start.store(Seconds());
    g_nArmed.store(1);
    try {
        pCall->pReader->Read(*pCall->pInput, *pCall->pCheck);
    } catch (const std::bad_alloc &) {
        pCall->nThrown = kindReserve;
        pCall->thrown = "std::bad_alloc out of the reader";
    } catch (const std::exception &e) {
        pCall->nThrown = kindThrow;
        pCall->thrown = e.what();
    } catch (...) {
        pCall->nThrown = kindThrow;
        pCall->thrown = "an exception out of the reader";
    }
    g_nArmed.store(0);
}

// The watchdog: an input past its budget is made to raise kHangCode where it
// stands, by moving the suspended thread's instruction pointer to HangTrap.
void WatchLoop()
{
    for (;;) {
        ::Sleep(10);
        if (g_nArmed == 0)
            continue;
        const double elapsed = (Seconds() - g_start.load()) * 1000.0;
        if (g_nFired != 0 && elapsed > g_nBudgetMs + 10000.0) {
            // The input could not be stopped: end the run rather than wait for ever.
            std::fprintf(stdout, "fuzz: FATAL %s mutant %u: a hang that cannot be interrupted\n", g_pszReader,
                         g_nMutant);
            std::fflush(stdout);
            ::ExitProcess(3);
        }
        if (g_nFired != 0 || elapsed <= g_nBudgetMs)
            continue;
        if (::SuspendThread(g_hTarget) == static_cast<DWORD>(-1))
            continue;
        CONTEXT context;
        std::memset(&context, 0, sizeof context);
        context.ContextFlags = CONTEXT_CONTROL;
        // Not inside the allocator's lock: the thread would leave it held.
        if (g_nArmed != 0 && !Allocator::IsBusy() && ::GetThreadContext(g_hTarget, &context)) {
            // A frame below the interrupted one, with the interrupted
            // address as its return address, so the dispatch sees a sane stack.
            DWORD esp = (context.Esp - 256) & ~15u;
            esp -= 4;
            *reinterpret_cast<DWORD *>(esp) = context.Eip;
            context.Esp = esp;
            context.Eip = reinterpret_cast<DWORD>(&HangTrap);
            if (::SetThreadContext(g_hTarget, &context))
                g_nFired.store(1);
        }
        ::ResumeThread(g_hTarget);
    }
}

DWORD WINAPI Watch(void *)
{
    try {
        WatchLoop();
    } catch (...) {
        // Nothing in the loop throws; a thread routine never lets one out.
    }
    return 0;
}

// Unattended: a question to the user while an input runs is answered
// "cancel" and reported; so is the engine heap running out of memory.
std::atomic<int> g_nPrompts{0};
std::atomic<int> g_nNoMemory{0};

int32_t OnPrompt(NSLPromptRequest *pRequest, void *)
{
    ++g_nPrompts;
    // IDCANCEL for a box; 0 (cancelled) for the save dialog.
    return pRequest->nKind == NSL_PROMPT_SAVE_FILE ? 0 : 2;
}

int OnNoMemory(int)
{
    ++g_nNoMemory;
    return 1; // the request ends with null
}

void __cdecl OnAbort(int)
{
    // Reached from abort() on the reader's own thread: back into the guard.
    std::signal(SIGABRT, &OnAbort);
    ::RaiseException(kAbortCode, 0, 0, nullptr);
}

// A stack overflow uses up the guard page at the end of the stack; it is put
// back so the next overflow is caught too.
void RestoreStackGuard()
{
    MEMORY_BASIC_INFORMATION info;
    int local = 0;
    if (::VirtualQuery(&local, &info, sizeof info) == 0)
        return;
    // The lowest committed page of the stack's region below the current one.
    uint8_t *p = static_cast<uint8_t *>(info.AllocationBase);
    while (p < reinterpret_cast<uint8_t *>(&local)) {
        if (::VirtualQuery(p, &info, sizeof info) == 0)
            return;
        if (info.State == MEM_COMMIT) {
            DWORD old = 0;
            if ((info.Protect & PAGE_GUARD) == 0)
                ::VirtualProtect(info.BaseAddress, 4096, PAGE_READWRITE | PAGE_GUARD, &old);
            return;
        }
        p = static_cast<uint8_t *>(info.BaseAddress) + info.RegionSize;
    }
}

std::string Hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

} // namespace

const char *KindName(int nKind)
{
    static const char *const kNames[kindCount] = {"crash", "hang", "heap", "leak", "reserve", "throw", "outside", "result"};
    return nKind >= 0 && nKind < kindCount ? kNames[nKind] : "?";
}

void Check::Fail(int nKind, const std::string &detail)
{
    if (m_nKind < 0) {
        m_nKind = nKind;
        m_detail = detail;
    }
}

std::vector<Reader *> &Readers()
{
    static std::vector<Reader *> s_readers;
    return s_readers;
}

void Start()
{
    Allocator::Install();
    std::signal(SIGABRT, &OnAbort);
    nslSetPromptHook(&OnPrompt, nullptr);
    nslHeapHookNoMemory(&OnNoMemory);
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &g_hTarget, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    HANDLE hWatch = ::CreateThread(nullptr, 0, &Watch, nullptr, 0, nullptr);
    if (hWatch != nullptr)
        ::CloseHandle(hWatch);
}

Verdict RunInput(Reader &reader, const Bytes &input, bool bIntact, uint32_t nBudgetMs)
{
    Check check;
    check.m_bIntact = bIntact;
    Call call = {&reader, &input, &check, -1, std::string()};
    g_nBudgetMs = nBudgetMs;
    g_nFired = 0;
    g_nPrompts = 0;
    g_nNoMemory = 0;
    Allocator::BeginInput(reader.AllocationCap());
    const uint32_t nCode = nslGuardedCall(&GuardedRead, &call);
    g_nArmed.store(0);
    if (nCode != 0)
        Allocator::ReleaseAbandonedLock();
    const Allocator::Report report = Allocator::EndInput();

    Verdict verdict;
    auto set = [&verdict](int nKind, const std::string &detail) {
        if (verdict.nKind < 0) {
            verdict.nKind = nKind;
            verdict.detail = detail;
        }
    };
    if (nCode == kHangCode || g_nFired != 0) {
        set(kindHang, "past the budget of " + std::to_string(nBudgetMs) + " ms");
    } else if (nCode == kAbortCode) {
        set(kindCrash, "abort");
    } else if (nCode != 0) {
        if (nCode == EXCEPTION_STACK_OVERFLOW)
            RestoreStackGuard();
        set(kindCrash, "exception " + Hex(nCode));
    }
    g_nFired = 0;
    if (report.nDamaged != 0)
        set(kindHeap, std::to_string(report.nDamaged) + " block(s) written past their end");
    if (nslVerifyHeapChain(nullptr) != 0)
        set(kindHeap, "engine heap chain broken");
    if (!::HeapValidate(::GetProcessHeap(), 0, nullptr))
        set(kindHeap, "process heap damaged");
    if (report.nRefused != 0)
        set(kindReserve, std::to_string(report.nLargestRefused) + " bytes asked for");
    if (g_nNoMemory != 0)
        set(kindReserve, "the engine heap ran out of memory");
    if (g_nPrompts != 0)
        set(kindResult, "asked the user");
    if (call.nThrown >= 0)
        set(call.nThrown, call.thrown);
    if (check.m_nKind >= 0)
        set(check.m_nKind, check.m_detail);
    // Leaks only count when the reader ran to its end.
    if (nCode == 0 && report.nLeaks != 0)
        set(kindLeak, std::to_string(report.nLeaks) + " block(s), " + std::to_string(report.nLeakedBytes) + " bytes");
    return verdict;
}

namespace {

// Each seed once, unjudged, so that what the reader keeps for good on its
// first use (tables, caches) is not taken for a leak.
void WarmUp(Reader &reader, const std::vector<Seed> &seeds, uint32_t nBudgetMs)
{
    for (const Seed &seed : seeds) {
        Allocator::BeginInput(reader.AllocationCap());
        Check check;
        Call call = {&reader, &seed.bytes, &check, -1, std::string()};
        g_nBudgetMs = nBudgetMs;
        if (nslGuardedCall(&GuardedRead, &call) != 0)
            Allocator::ReleaseAbandonedLock();
        g_nArmed.store(0);
        g_nFired = 0;
        Allocator::EndInput();
    }
}

} // namespace

Tally RunReader(Reader &reader, const Options &options, std::FILE *out)
{
    Tally tally;
    tally.name = reader.Name();
    std::vector<Seed> seeds;
    reader.MakeSeeds(seeds);
    if (seeds.empty()) {
        // Mutants of nothing test nothing: a reader that makes no seed fails.
        ++tally.nFailures[kindResult];
        std::fprintf(out, "fuzz: FAIL %s: the reader made no seeds\n", reader.Name());
        std::fflush(out);
        return tally;
    }
    for (Seed &seed : seeds)
        CompleteLayout(seed);
    reader.SetUp();
    std::fprintf(out, "fuzz: %s: %u seeds, seed number %u\n", reader.Name(), static_cast<uint32_t>(seeds.size()),
                 reader.SeedNumber());
    std::fflush(out);
    WarmUp(reader, seeds, options.nBudgetMs);

    const uint32_t nCount = options.nCount != 0 ? options.nCount : reader.ShortCount();
    const double start = Seconds();
    uint32_t nFirst = std::min(options.nFirstMutant, nCount), nEnd = nCount;
    if (options.nOnlyMutant >= 0) {
        nFirst = static_cast<uint32_t>(options.nOnlyMutant);
        nEnd = nFirst + 1;
    }
    bool bAfterHang = false;
    for (uint32_t i = nFirst; i < nEnd; ++i) {
        std::string description;
        const Bytes input = MakeMutant(seeds, reader.SeedNumber(), i, &description);
        g_pszReader = reader.Name();
        g_nMutant = i;
        Verdict verdict = RunInput(reader, input, i < seeds.size(), options.nBudgetMs);
        if (verdict.nKind >= 0 && bAfterHang) {
            // The input before was interrupted where it stood: what it left
            // (blocks it still held, a reader state it broke off) shows in
            // this one.  Counted only when it fails again alone, with the
            // reader started afresh.
            const Verdict first = verdict;
            reader.TearDown();
            reader.SetUp();
            WarmUp(reader, seeds, options.nBudgetMs);
            verdict = RunInput(reader, input, i < seeds.size(), options.nBudgetMs);
            if (verdict.nKind < 0 && !options.bQuiet) {
                std::fprintf(out, "fuzz: note %s seed %u mutant %u: %s (%s) after an interrupted input, sound alone\n",
                             reader.Name(), reader.SeedNumber(), i, KindName(first.nKind), first.detail.c_str());
                std::fflush(out);
            }
        }
        bAfterHang = verdict.nKind == kindHang;
        ++tally.nInputs;
        if (verdict.nKind >= 0) {
            ++tally.nFailures[verdict.nKind];
            if (!options.bQuiet)
                std::fprintf(out, "fuzz: FAIL %s seed %u mutant %u: %s (%s) [%s]\n", reader.Name(), reader.SeedNumber(), i,
                         KindName(verdict.nKind), verdict.detail.c_str(), description.c_str());
            if (!options.dumpFolder.empty()) {
                const std::wstring path = options.dumpFolder + L"\\" + std::wstring(tally.name.begin(), tally.name.end()) +
                                          L"-" + std::to_wstring(i) + L".bin";
                HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
                if (h != INVALID_HANDLE_VALUE) {
                    DWORD n = 0;
                    ::WriteFile(h, input.data(), static_cast<DWORD>(input.size()), &n, nullptr);
                    ::CloseHandle(h);
                }
            }
            std::fflush(out);
        }
        if (options.nProgress != 0 && (i + 1) % options.nProgress == 0) {
            std::fprintf(out, "fuzz: %s %u inputs, %u failures, %.1f s\n", reader.Name(), i + 1, tally.Total(),
                         Seconds() - start);
            std::fflush(out);
        }
    }
    tally.seconds = Seconds() - start;
    reader.TearDown();
    return tally;
}

void PrintTable(const std::vector<Tally> &tallies, std::FILE *out)
{
    std::fprintf(out, "%-22s %9s", "reader", "inputs");
    for (int k = 0; k < kindCount; ++k)
        std::fprintf(out, " %7s", KindName(k));
    std::fprintf(out, " %9s\n", "seconds");
    Tally total;
    total.name = "all";
    for (const Tally &t : tallies) {
        std::fprintf(out, "%-22s %9u", t.name.c_str(), t.nInputs);
        for (int k = 0; k < kindCount; ++k) {
            std::fprintf(out, " %7u", t.nFailures[k]);
            total.nFailures[k] += t.nFailures[k];
        }
        std::fprintf(out, " %9.1f\n", t.seconds);
        total.nInputs += t.nInputs;
        total.seconds += t.seconds;
    }
    std::fprintf(out, "%-22s %9u", total.name.c_str(), total.nInputs);
    for (int k = 0; k < kindCount; ++k)
        std::fprintf(out, " %7u", total.nFailures[k]);
    std::fprintf(out, " %9.1f\n", total.seconds);
    std::fflush(out);
}

namespace {

void Collect(const std::wstring &folder, const std::wstring &prefix, std::vector<std::wstring> &names)
{
    WIN32_FIND_DATAW data;
    HANDLE h = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..")
            continue;
        names.push_back(prefix + name);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            Collect(folder + L"\\" + name, prefix + name + L"\\", names);
    } while (::FindNextFileW(h, &data));
    ::FindClose(h);
}

} // namespace

std::vector<std::wstring> FolderNames(const std::wstring &folder)
{
    std::vector<std::wstring> names;
    Collect(folder, std::wstring(), names);
    std::sort(names.begin(), names.end());
    return names;
}

void RemoveTree(const std::wstring &folder)
{
    WIN32_FIND_DATAW data;
    HANDLE h = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = folder + L"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(path);
            } else {
                ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(path.c_str());
            }
        } while (::FindNextFileW(h, &data));
        ::FindClose(h);
    }
    ::RemoveDirectoryW(folder.c_str());
}

std::wstring MakeScratchFolder(const wchar_t *pszTag)
{
    // Under Wine, Z:\tmp is the host's /tmp, often a memory file system and
    // much faster than the prefix's own temporary folder.
    std::wstring folder = L"Z:\\tmp";
    const DWORD nAttributes = ::GetFileAttributesW(folder.c_str());
    if (nAttributes == INVALID_FILE_ATTRIBUTES || (nAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        wchar_t temp[MAX_PATH + 1];
        const DWORD n = ::GetTempPathW(MAX_PATH, temp);
        folder.assign(temp, n);
        if (!folder.empty() && folder.back() == L'\\')
            folder.pop_back();
    }
    folder += L"\\nolvix-fuzz-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + pszTag;
    RemoveTree(folder);
    ::CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

} // namespace Fuzz
