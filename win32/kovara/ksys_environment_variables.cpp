/*
 * Reads the process environment through the wide system calls: one function copies a single value
 * into the caller's string and hands back that string's text, the other lists the names found in
 * the environment block.
 */
#include "win32/kovara/ksys_environment_variables.h"

#include "base/nsl_win32.h"

namespace KSystem {

const wchar_t *GetEnvironmentVariable(const wchar_t *pwszName, KString &strOut)
{
    strOut.FreeString();
    if (pwszName == nullptr || pwszName[0] == 0)
        return nullptr;
    // The size first, then a buffer with room to spare: a value that grew
    // in between is read again rather than cut.
    for (int nTry = 0; nTry < 4; nTry++)
    {
        DWORD nNeeded = ::GetEnvironmentVariableW(pwszName, nullptr, 0);
        if (nNeeded == 0)
            return nullptr;
        KArray<wchar_t> buffer;
        const DWORD nRoom = nNeeded + 256;
        if (buffer.Resize(nRoom) != 0)
            return nullptr;
        DWORD nLength = ::GetEnvironmentVariableW(pwszName, buffer.GetBuffer(), nRoom);
        if (nLength == 0)
            return nullptr;
        // The return value counts the characters without the terminator when the value fitted, and
        // gives the size needed when it did not. A value of 10 characters gives nNeeded 11, nRoom
        // 267 and nLength 10, so it is taken.
        if (nLength < nRoom)
        {
            strOut.InitString(buffer.GetBuffer(), (int)nLength);
            return strOut.GetTerminatedText();
        }
    }
    return nullptr;
}

void GetEnvironmentVariableNames(KObjectArray<KString> &arrayNames)
{
    arrayNames.RemoveAll();
    wchar_t *pBlock = ::GetEnvironmentStringsW();
    if (pBlock == nullptr)
        return;
    for (const wchar_t *p = pBlock; *p != 0;)
    {
        const wchar_t *pEnd = p;
        while (*pEnd != 0)
            pEnd++;
        // Starting at p + 1 steps over a leading '='; *p is not 0, so p + 1 is at most pEnd.
        const wchar_t *pEqual = p + 1;
        while (pEqual < pEnd && *pEqual != L'=')
            pEqual++;
        if (pEqual < pEnd)
        {
            KString *pName = new KString(p, (int)(pEqual - p));
            if (pName != nullptr)
                arrayNames.Add(pName);
        }
        p = pEnd + 1;
    }
    ::FreeEnvironmentStringsW(pBlock);
}

} // namespace KSystem
