// The pieces shared by the libraries that fall back on a parent library and
// on linked libraries (textures, materials): the guard that every walk over
// them carries, and the split of a name "library#item".
//
// Libraries can be linked into loops (a library linked to itself, parents
// that lead back), and libraries reachable along many paths would be walked
// a number of times that doubles with each level.  A walk therefore carries
// the short chain of libraries it is inside: entering one that is already
// on it, one more than MaxChainDepth deep, or any after the walk's first
// MaxWalkVisits entries fails, and the caller then treats that library as
// absent.
#pragma once

#include "common/kovara/ksys_string.h"

#include <cstdint>

namespace KovaraGL {

struct K3DLibraryChain
{
    enum : uint32_t
    {
        MaxChainDepth = 32,
        MaxWalkVisits = 0x10000,
    };

    const void *m_pLibraries[MaxChainDepth];
    uint32_t m_nDepth = 0;
    uint32_t m_nVisits = 0;

    bool Enter(const void *pLibrary)
    {
        if (m_nDepth >= MaxChainDepth || m_nVisits >= MaxWalkVisits)
            return false;
        ++m_nVisits;
        for (uint32_t i = 0; i < m_nDepth; ++i)
            if (m_pLibraries[i] == pLibrary)
                return false;
        m_pLibraries[m_nDepth++] = pLibrary;
        return true;
    }
    void Leave() { --m_nDepth; }
};

// Holds a library on a walk's chain for a scope; Entered says whether the
// library may be walked.
class K3DLibraryChainStep
{
public:
    K3DLibraryChainStep(K3DLibraryChain &chain, const void *pLibrary)
        : m_chain(chain), m_fEntered(chain.Enter(pLibrary))
    {}
    ~K3DLibraryChainStep()
    {
        if (m_fEntered)
            m_chain.Leave();
    }
    K3DLibraryChainStep(const K3DLibraryChainStep &) = delete;
    K3DLibraryChainStep &operator=(const K3DLibraryChainStep &) = delete;
    bool Entered() const { return m_fEntered; }

private:
    K3DLibraryChain &m_chain;
    bool m_fEntered;
};

// A name split at its first '#': the prefix before it names one linked
// library, the rest is asked of it.  Without a '#' the prefix is empty and
// the rest is the whole name.
struct K3DLibraryName
{
    const wchar_t *m_pwszText;
    const wchar_t *m_pwszRest;
    int m_nPrefix;

    explicit K3DLibraryName(const wchar_t *pwszName)
        : m_pwszText(pwszName != nullptr ? pwszName : L""), m_pwszRest(m_pwszText), m_nPrefix(0)
    {
        for (const wchar_t *p = m_pwszText; *p != 0; ++p)
            if (*p == L'#')
            {
                m_nPrefix = (int)(p - m_pwszText);
                m_pwszRest = p + 1;
                break;
            }
    }

    bool HasHash() const { return m_pwszRest != m_pwszText; }
    // Whether a linked library of that name is asked for the rest: every
    // one when the prefix is empty, else the one whose name is exactly the
    // prefix (same length, same code units).
    bool Selects(const KSystem::KString &strLibraryName) const
    {
        if (m_nPrefix == 0)
            return true;
        if ((int)strLibraryName.GetLength() != m_nPrefix)
            return false;
        const wchar_t *pName = strLibraryName.GetBuffer();
        for (int i = 0; i < m_nPrefix; ++i)
            if (pName[i] != m_pwszText[i])
                return false;
        return true;
    }
};

} // namespace KovaraGL
