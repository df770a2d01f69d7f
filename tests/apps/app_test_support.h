// Support of the application shell tests: files in the process's own
// temporary folder and a fixed Crypt32 multiplier.
#pragma once

#include "base/nsl_prompt.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct HWND__;

namespace AppsTest {

typedef std::vector<uint8_t> Bytes;

// The text in UTF-8, for documents and messages.
std::string Utf8(const std::wstring &text);
// The bytes of a narrow text.
Bytes TextBytes(const std::string &text);
bool Exists(const std::wstring &path);

// The message boxes a run asked through the prompt seam, with the answers a
// test gives (IDOK when it gives none).
struct Boxes
{
    std::vector<std::wstring> m_texts;
    std::vector<std::wstring> m_captions;
    std::function<int32_t(const std::wstring &)> m_answer;
};
// The prompt hook that records into the Boxes given as its context.
int32_t AnswerBox(NSLPromptRequest *pRequest, void *pContext);

// The text of the first message box another process shows, which is then
// answered with OK; empty when none came within the time (milliseconds).
std::wstring AnswerProcessBox(uint32_t nProcess, uint32_t nTimeout);

// Runs the program with the folder as its current folder, answers its first
// message box (its text into strBox) and waits for its end: its exit code,
// or -1 when it did not start or end within the time (it is then ended).
int RunProgramAnsweringBox(const std::wstring &program, const std::wstring &folder, std::wstring &strBox,
                           uint32_t nTimeout);

// Runs the program as above and hands each visible dialog or message box it
// shows to the routine, once per window, until the program ends: its exit
// code, or -1 as above.
int RunProgramDriven(const std::wstring &program, const std::wstring &folder, uint32_t nTimeout,
                     const std::function<void(HWND__ *)> &drive);

// The application of class T that reads the environment document at a
// path of the test's.
template <class T> class AtEnvironment : public T
{
public:
    explicit AtEnvironment(const std::wstring &environment) : m_environment(environment) {}
    KSystem::KString &GetEnvironmentFileName(KSystem::KString &strName) override
    {
        strName = m_environment.c_str();
        return strName;
    }
    std::wstring m_environment;
};

// A path in the process's private temporary folder.
std::wstring TempPath(const std::wstring &name);
Bytes ReadBytes(const std::wstring &path);
void WriteBytes(const std::wstring &path, const Bytes &bytes);
void RemoveFile(const std::wstring &path);
// Deletes the folder with everything in it.
void RemoveTree(const std::wstring &path);
// The UTF-8 form of a text.
std::string Utf8(const std::wstring &text);
// A whole HTTP answer (status 200, its length) with the body, for the
// loopback server's raw paths.
std::string HttpAnswer(const std::string &body);

// The system's pending renames as (old, new) pairs; a deletion has an empty
// new name.
std::vector<std::pair<std::wstring, std::wstring>> PendingRenames();
// Writes the pending renames back without the ones of the file.
void DropPendingRenamesOf(const std::wstring &path);
// Appends the deletion of the file at the next restart, as the system
// records it ("\??\" and the path).
void AddPendingDeletion(const std::wstring &path);

// While it lives, every new Crypt32 multiplier is the given one.
class FixedMultiplier
{
public:
    explicit FixedMultiplier(uint32_t nValue);
    ~FixedMultiplier();
    FixedMultiplier(const FixedMultiplier &) = delete;
    FixedMultiplier &operator=(const FixedMultiplier &) = delete;

private:
    typedef bool (*Hook)(uint32_t *);
    Hook m_pfnOld;
};

} // namespace AppsTest
