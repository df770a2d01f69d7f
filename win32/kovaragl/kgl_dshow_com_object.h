// The COM shell the engine's DirectShow objects share: KGLDSUnknown gives
// one interface its QueryInterface (IUnknown and the interface itself),
// AddRef and Release over an interlocked count that starts at 1, the last
// Release deleting the object; KGLDSEnumerator adds what every enumerator
// of pins or media types does alike: a reference held on its owner for its
// whole life, the position, Reset and Clone.  Next and Skip stay with each
// enumerator, whose owner decides what there is to list.
#pragma once

#include "common/kovara/ksys_interlocked.h"
#include "win32/kovaragl/kgl_media_win32.h"

#include <cstdint>
#include <limits>

namespace KovaraGL {

template <class Interface, const IID &riidInterface> class KGLDSUnknown : public Interface
{
public:
    KGLDSUnknown() : m_nRef(1) {}
    virtual ~KGLDSUnknown() = default;
    KGLDSUnknown(const KGLDSUnknown &) = delete;
    KGLDSUnknown &operator=(const KGLDSUnknown &) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != riidInterface)
            return E_NOINTERFACE;
        *ppv = static_cast<Interface *>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(KSystem::InterlockedAdd(&m_nRef, 1)); }
    STDMETHODIMP_(ULONG) Release() override
    {
        const int32_t n = KSystem::InterlockedSubtract(&m_nRef, 1);
        if (n == 0)
            delete this;
        return static_cast<ULONG>(n);
    }

private:
    volatile int32_t m_nRef;
};

// Self is the enumerator class (a clone is a new Self on the same owner);
// Position the type its owner's Next and Skip count in.
template <class Interface, const IID &riidInterface, class Self, class Owner, class Position>
class KGLDSEnumerator : public KGLDSUnknown<Interface, riidInterface>
{
public:
    explicit KGLDSEnumerator(Owner *pOwner) : m_pOwner(pOwner), m_nPosition(0) { m_pOwner->AddRef(); }
    ~KGLDSEnumerator() override { m_pOwner->Release(); }

    STDMETHODIMP Reset() override
    {
        m_nPosition = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(Interface **ppEnum) override
    {
        if (ppEnum == nullptr)
            return E_POINTER;
        try
        {
            *ppEnum = new Self(m_pOwner);
            return S_OK;
        }
        catch (...)
        {
            *ppEnum = nullptr;
            return E_OUTOFMEMORY;
        }
    }

protected:
    // Moves the position on by n, stopping at half the position type's
    // range: a huge count leaves the enumeration past its end instead of
    // wrapping back to its start, and later steps of Next still count on.
    void SkipPositions(ULONG n)
    {
        const uint64_t nMost = static_cast<uint64_t>(std::numeric_limits<Position>::max()) / 2;
        const uint64_t nNext = static_cast<uint64_t>(m_nPosition) + n;
        m_nPosition = static_cast<Position>(nNext < nMost ? nNext : nMost);
    }

    Owner *m_pOwner;
    Position m_nPosition;
};

} // namespace KovaraGL
