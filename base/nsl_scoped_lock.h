// NSLScopedLock: holds an object's lock (its Lock and Unlock members) for a
// scope.
#pragma once

template <class T> class NSLScopedLock
{
public:
    explicit NSLScopedLock(T &object) : m_object(object) { m_object.Lock(); }
    ~NSLScopedLock() { m_object.Unlock(); }
    NSLScopedLock(const NSLScopedLock &) = delete;
    NSLScopedLock &operator=(const NSLScopedLock &) = delete;

private:
    T &m_object;
};
