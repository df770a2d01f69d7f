// The checksum values of the script classes CRC32Context and
// MD5DigestContext with their class objects.  Both feed bytes from a
// Uint8Pointer window and keep their running state in the script value.
#pragma once

#include "codec/kcl_md5_context.h"
#include "velnor/vn_class.h"

namespace Velnor {

// The CRC-32 register (reflected 0xEDB88320), preset to all ones; the
// checksum is its complement.
class NSL_EXPORT VNCRC32Context : public VNObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNCRC32Context)

public:
    explicit VNCRC32Context(VNClass *pClass);
    virtual ~VNCRC32Context();
    // A new context of the class carrying the same register.
    VNObject *CloneDeep(VNContext *pContext) override;

    uint32_t m_nRegister;
};

// A running MD5 digest.
class NSL_EXPORT VNMD5DigestContext : public VNObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNMD5DigestContext)

public:
    explicit VNMD5DigestContext(VNClass *pClass);
    virtual ~VNMD5DigestContext();
    // A new context of the class in the initial state: a digest in progress
    // is not copied.
    VNObject *CloneDeep(VNContext *pContext) override;

    KovaraCL::MD5Context m_context;
};

class NSL_EXPORT VNCRC32ContextClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNCRC32ContextClass)

public:
    explicit VNCRC32ContextClass(VNClass *pMetaclass);
    virtual ~VNCRC32ContextClass();
    void DefineMembers(VNContext *pContext) override;
};

class NSL_EXPORT VNMD5DigestContextClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNMD5DigestContextClass)

public:
    explicit VNMD5DigestContextClass(VNClass *pMetaclass);
    virtual ~VNMD5DigestContextClass();
    void DefineMembers(VNContext *pContext) override;
};

} // namespace Velnor
