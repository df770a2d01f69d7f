// Owned object pointers: KObjectPtr<T> holds one object it deletes when a new
// one is stored and with itself; DeleteAndClear empties a plain pointer slot
// the same way.
#pragma once

namespace KSystem {

// Deletes the object in the slot (through its deleting destructor) and
// clears the slot; an empty slot stays empty.  The slot is cleared before the
// destructor runs, so code reached from it never sees the dying object.
template <class T> inline void DeleteAndClear(T *&pObject)
{
    T *pOld = pObject;
    pObject = nullptr;
    if (pOld != nullptr)
        delete pOld;
}

// Owning pointer of one object with a flag that records whether it holds
// one.  Storing another object deletes the previous one; storing the object
// it already holds changes nothing.  Not copyable: two owners would delete
// the object twice.
template <class T> class KObjectPtr
{
public:
    KObjectPtr() : m_pObject(nullptr), m_bOwned(false) {}
    explicit KObjectPtr(T *pObject) : m_pObject(pObject), m_bOwned(pObject != nullptr) {}
    KObjectPtr(const KObjectPtr &) = delete;
    KObjectPtr &operator=(const KObjectPtr &) = delete;
    ~KObjectPtr() { SetObject(nullptr); }

    // Deletes the held object (unless it is pObject) and takes pObject; the
    // flag is true when pObject is not null.  Returns pObject.
    T *SetObject(T *pObject)
    {
        if (pObject != m_pObject)
        {
            T *pOld = m_bOwned ? m_pObject : nullptr;
            m_pObject = pObject;
            m_bOwned = pObject != nullptr;
            if (pOld != nullptr)
                delete pOld;
        }
        return pObject;
    }
    T *operator=(T *pObject) { return SetObject(pObject); }

    // Gives the object up without deleting it; the caller owns it then.
    T *Detach()
    {
        T *pObject = m_pObject;
        m_pObject = nullptr;
        m_bOwned = false;
        return pObject;
    }

    T *Get() const { return m_pObject; }
    bool IsOwned() const { return m_bOwned; }
    operator T *() const { return m_pObject; }
    T *operator->() const { return m_pObject; }

private:
    T *m_pObject;
    bool m_bOwned;
};

} // namespace KSystem
