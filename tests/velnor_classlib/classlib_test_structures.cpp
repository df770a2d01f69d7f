// The structure natives of the class library's programs.
#include "classlib_test_natives.h"

#include "common/kovara/ksys_parser_error.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/system/vn_typed_memory.h"

#include <cstdio>

namespace ClassLibTest {

using namespace Velnor;

namespace {

// Gives script programs a way to build structured memory and to see what came of it. Two natives
// make the objects, one by class name and element count, the other over a window of an ArrayBuffer
// the script already holds. The remaining ones turn results into text or a byte count that a
// program can print and compare. Text goes through one helper that widens a char buffer and cuts
// it at 63 characters. SetUpStructureNatives binds them to script names on the given machine and
// context.
VNObject *NewText(VNContext *pContext, const char *pszText)
{
    wchar_t wszText[64];
    int i = 0;
    for (; pszText[i] != 0 && i < 63; i++)
        wszText[i] = (wchar_t)pszText[i];
    wszText[i] = 0;
    return pContext->NewString(wszText);
}

VNObject *Significant(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    char szText[64];
    // Seven significant digits hide the noise of a float widened to double: 0.1f arrives as
    // 0.100000001490116 and prints as 0.1.
    snprintf(szText, sizeof(szText), "%.7g", args.GetNumberAt(0, 0.0));
    return NewText(pContext, szText);
}

VNObject *Structures(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KSystem::KString strName;
    args.GetStringAt(strName, 0, L"");
    // Without a count one element is asked for; a negative count would wrap to a huge unsigned
    // one.
    return pContext->NewStructure(strName.GetTerminatedText(), (uint64_t)args.GetIntegerAt(1, 1));
}

VNObject *StructureOver(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KSystem::KString strName;
    args.GetStringAt(strName, 0, L"");
    // The class has to be a structured pointer class and argument 1 an ArrayBuffer; anything else
    // gives the script null.
    auto *pClass = KSystem::TypedCast<VNStructuredPointerClass>(pContext->FindClass(strName.GetTerminatedText()));
    auto *pBuffer = KSystem::TypedCast<VNArrayBuffer>(args.GetObjectAt(1));
    if (pClass == nullptr || pBuffer == nullptr)
        return nullptr;
    // The buffer is borrowed from the argument list, so a reference is added for the new pointer
    // before it is handed over.
    pBuffer->AddRef();
    // The -1 matches the default in the script declaration of structureOver.
    return pContext->NewStructuredPointer(pClass, pBuffer, (uint32_t)args.GetIntegerAt(2, 0), args.GetIntegerAt(3, -1));
}

// The shared Vector2D reader on any value, as "x y" (or "none").
VNObject *ReadVector(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    float xy[2];
    // A call without arguments reaches the reader as null.
    if (!ClassLib::ReadVector2D(pContext, nArguments > 0 ? ppArguments[0] : nullptr, xy))
        return pContext->NewString(L"none");
    char szText[64];
    snprintf(szText, sizeof(szText), "%.7g %.7g", xy[0], xy[1]);
    return NewText(pContext, szText);
}

VNObject *WindowBytes(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    uint32_t nBytes = 0;
    // The data pointer is dropped, as the byte count alone is reported; it starts at 0.
    args.GetTypedArrayAt(0, &nBytes);
    return pContext->NewInteger(nBytes, 7);
}

} // namespace

void SetUpStructureNatives(VNVirtualMachine *pMachine, VNContext *pContext)
{
    KSystem::KParserErrorTracer tracer;
    pMachine->DefineNativeFunction(pContext, &tracer, L"sig", L"String", L"double x", &Significant);
    pMachine->DefineNativeFunction(pContext, &tracer, L"structures", L"Structure", L"String name, int n", &Structures);
    pMachine->DefineNativeFunction(pContext, &tracer, L"structureOver", L"Structure",
                                   L"String name, ArrayBuffer buffer, int offset, int length = -1", &StructureOver);
    pMachine->DefineNativeFunction(pContext, &tracer, L"readVector2D", L"String", L"Object v", &ReadVector);
    pMachine->DefineNativeFunction(pContext, &tracer, L"windowBytes", L"int", L"Object p", &WindowBytes);
}

} // namespace ClassLibTest
