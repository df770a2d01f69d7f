/*
 * Lets scripts write to a file through an object of the class OutputStream. Construction opens the
 * path by way of VNStreamNatives and attaches the result to the native object, where the shared
 * writers, flush, printf and close then find it. RandomAccessFile registers the same writer table
 * and printf, so a change there shows in both classes.
 */
#include "velnor/vn_internal.h"
#include "velnor/system/vn_output_stream_class.h"

#include "velnor/system/vn_stream_natives.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"
#include "velnor/vn_object_classes.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNOutputStreamClass, Velnor::VNClass)

namespace Velnor {

namespace {

VNObject *InitNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, L"OutputStream");
    if (pNative == nullptr)
        return nullptr;
    VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString strPath;
    arguments.GetStringAt(strPath, 0, nullptr);
    // Both <init> forms end up here; the one without the flag gets false, so it does not append.
    const bool bAppend = arguments.GetBooleanAt(1, false);
    const wchar_t *pwszPath = strPath.GetTerminatedText();
    VNStreamNatives::AttachOpened(
        pContext, pNative, VNStreamNatives::OpenForWriting(pwszPath != nullptr ? pwszPath : L"", bAppend), pwszPath);
    return nullptr;
}

VNObject *CloseNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (!VNStreamNatives::CloseThis(pThis))
        pContext->ThrowException(L"this が OutputStream ではありません");
    return nullptr;
}

} // namespace

VNOutputStreamClass::VNOutputStreamClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"OutputStream", 0) {}

VNOutputStreamClass::~VNOutputStreamClass() {}

bool VNOutputStreamClass::IsNativeOfClass(NSLObject *pObject)
{
    // The test is on the file interface alone and does not ask whether the file can be written.
    return KSystem::TypedCast<KSystem::KFileInterface>(pObject) != nullptr;
}

KSystem::KFileInterface *VNOutputStreamClass::GetFileInterface(VNObject *pValue)
{
    return VNStreamNatives::GetFileInterface(pValue);
}

void VNOutputStreamClass::DefineMembers(VNContext *pContext)
{
    SetPrototypeInstance(new VNNativeObject(nullptr, this));
    AddDirectMethod(this, pContext, L"<init>", L"String path", &InitNative);
    AddDirectMethod(this, pContext, L"<init>", L"String path, boolean append", &InitNative);
    const VNNativeMethodEntry *pWriters = VNStreamNatives::s_aWriters;
    // The five write forms, flush and close, then the typed writers.
    for (int i = 0; pWriters[i].m_pwszName != nullptr; i++)
    {
        // Entries 0 to 4 go in before flush and close, entry 5 and later after them. The table
        // must keep at least six named entries, because with five the loop ends before this test
        // is true and neither flush nor close is registered.
        if (i == 5)
        {
            AddDirectMethod(this, pContext, L"flush", L"", &VNStreamNatives::Flush);
            AddDirectMethod(this, pContext, L"close", L"", &CloseNative);
        }
        AddDirectMethod(this, pContext, pWriters[i].m_pwszName, pWriters[i].m_pwszParameters, pWriters[i].m_pfnNative);
    }
    AddNativeMethod(pContext, nullptr, L"printf", L"OutputStream", L"String fmt, ...", &VNStreamNatives::Printf);
}

} // namespace Velnor
