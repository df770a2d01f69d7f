/*
 * Gives scripts an InputStream: constructing one opens a file for reading and attaches it to the
 * native object, and the members then work on the file held by the object they are called on.
 * Opening, reading, marking and closing are left to VNStreamNatives; the code here binds those
 * functions to the script class and fixes the order in which the members are added.
 */
#include "velnor/vn_internal.h"
#include "velnor/system/vn_input_stream_class.h"

#include "velnor/system/vn_stream_natives.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"
#include "velnor/vn_object_classes.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNInputStreamClass, Velnor::VNClass)

namespace Velnor {

namespace {

// Serves both constructors: argument 0 is read as text whether it was declared as a String or a
// File.
VNObject *InitNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, L"InputStream");
    if (pNative == nullptr)
        return nullptr;
    KSystem::KString strPath;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strPath, 0, nullptr);
    // Points into strPath, which therefore has to outlive the calls below. When it is null an
    // empty path is opened, while AttachOpened still receives the null.
    const wchar_t *pwszPath = strPath.GetTerminatedText();
    VNStreamNatives::AttachOpened(pContext, pNative,
                                  VNStreamNatives::OpenForReading(pwszPath != nullptr ? pwszPath : L""), pwszPath);
    return nullptr;
}

VNObject *CloseNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (!VNStreamNatives::CloseThis(pThis))
        pContext->ThrowException(L"this が InputStream ではありません");
    return nullptr;
}

} // namespace

VNInputStreamClass::VNInputStreamClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"InputStream", 0) {}

VNInputStreamClass::~VNInputStreamClass() {}

bool VNInputStreamClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<KSystem::KFileInterface>(pObject) != nullptr;
}

KSystem::KFileInterface *VNInputStreamClass::GetFileInterface(VNObject *pValue)
{
    return VNStreamNatives::GetFileInterface(pValue);
}

void VNInputStreamClass::DefineMembers(VNContext *pContext)
{
    SetPrototypeInstance(new VNNativeObject(nullptr, this));
    AddDirectMethod(this, pContext, L"<init>", L"String path", &InitNative);
    AddDirectMethod(this, pContext, L"<init>", L"File file", &InitNative);
    const VNNativeMethodEntry *pReaders = VNStreamNatives::s_aReaders;
    // The five read forms, then skip to reset, then the fixed-width readers.
    for (int i = 0; i < 5; i++)
        AddNativeMethod(pContext, nullptr, pReaders[i].m_pwszName, pReaders[i].m_pwszReturnType,
                        pReaders[i].m_pwszParameters, pReaders[i].m_pfnNative);
    AddNativeMethod(pContext, nullptr, L"skip", L"long", L"long n", &VNStreamNatives::Skip);
    AddNativeMethod(pContext, nullptr, L"available", L"int", L"", &VNStreamNatives::Available);
    AddDirectMethod(this, pContext, L"close", L"", &CloseNative);
    AddDirectMethod(this, pContext, L"mark", L"int readlimit", &VNStreamNatives::Mark);
    AddDirectMethod(this, pContext, L"reset", L"", &VNStreamNatives::Reset);
    AddNativeMethod(pContext, nullptr, L"markSupported", L"boolean", L"", &VNStreamNatives::MarkSupported);
    // Resumes after the five read forms and stops at the null name that ends the table, so the
    // read forms must stay the first five entries.
    for (int i = 5; pReaders[i].m_pwszName != nullptr; i++)
    {
        // readLine is slotted in just before the entry whose function is ReadUTF; without that
        // entry it would not be added at all.
        if (pReaders[i].m_pfnNative == &VNStreamNatives::ReadUTF)
            AddNativeMethod(pContext, nullptr, L"readLine", L"String", L"", &VNStreamNatives::ReadLine);
        AddNativeMethod(pContext, nullptr, pReaders[i].m_pwszName, pReaders[i].m_pwszReturnType,
                        pReaders[i].m_pwszParameters, pReaders[i].m_pfnNative);
    }
}

} // namespace Velnor
