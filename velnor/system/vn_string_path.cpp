// The String members that read a String as a file path: its name,
// extension, directory, title and drive parts, joining a relative path,
// making a path relative to a base and removing "." and ".." segments.
// '/' and '\' always separate; the optional sep adds a third separator.
// Nothing here touches the file system.
#include "velnor/system/vn_string.h"

#include "velnor/vn_context.h"
#include "velnor/vn_function.h"

namespace Velnor {

namespace {

// The argument as a 16-bit unit, the backslash by default.
wchar_t SeparatorAt(VNObject **ppArguments, uint32_t nArguments, uint32_t nIndex)
{
    // The integer is cut to 16 bits before it becomes a wchar_t, so 65583 (65536 + 47) acts as 47,
    // the '/'. The default has to agree with the one the script signatures in DefinePathMembers
    // declare.
    return (wchar_t)(uint16_t)VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(nIndex, L'\\');
}

// sep is tested in addition to the two slashes: with ':' the colon separates too, while '/' and
// '\' go on doing so. With the default sep the third test merely repeats the second.
bool IsSeparator(wchar_t c, wchar_t sep)
{
    return c == L'/' || c == L'\\' || c == sep;
}

// this as a String, then the part made from its text and the separator.
template <typename Part>
VNObject *PathPartNative(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMember, VNObject **ppArguments,
                         uint32_t nArguments, Part part)
{
    // When CastThis gives no String, the member ends with null before it reads an argument or
    // calls the part function.
    VNString *pString = VNString::CastThis(pContext, pThis, pwszMember);
    if (pString == nullptr)
        return nullptr;
    // The separator is read from argument 0, so this helper fits members whose one parameter is
    // sep. offsetFilePath and relativeFilePath take sep at positions 1 and 2 and therefore do
    // these steps themselves. The part function sees the String's text by const reference and
    // returns its result by value.
    return VNString::NewOfText(pContext, part(pString->GetText(), SeparatorAt(ppArguments, nArguments, 0)));
}

VNObject *GetFileNamePartNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                uint32_t nArguments)
{
    return PathPartNative(
        pContext, pThis, L"getFileNamePart", ppArguments, nArguments,
        [](const KSystem::KString &strPath, wchar_t sep) { return strPath.Middle(strPath.GetFileNameIndex(sep)); });
}

VNObject *GetFileExtensionPartNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                     uint32_t nArguments)
{
    return PathPartNative(pContext, pThis, L"getFileExtensionPart", ppArguments, nArguments,
                          [](const KSystem::KString &strPath, wchar_t sep) {
                              return strPath.Middle(strPath.GetFileExtensionIndex(sep));
                          });
}

// Up to the last separator, then without the separators it ends with.
VNObject *GetFileDirectoryPartNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                     uint32_t nArguments)
{
    return PathPartNative(pContext, pThis, L"getFileDirectoryPart", ppArguments, nArguments,
                          [](const KSystem::KString &strPath, wchar_t sep) {
                              KSystem::KString strDirectory = strPath.GetFileDirectoryPart(sep);
                              int n = (int)strDirectory.GetLength();
                              // Whole runs of separators go, not just one: "a/b//" becomes "a/b".
                              // A root loses its separator as well, "C:\" becoming "C:" and "/"
                              // the empty text; the test n > 0 stops the loop there before it
                              // reads unit -1.
                              while (n > 0 && IsSeparator(strDirectory.CharCodeAt(n - 1), sep))
                                  n--;
                              return strDirectory.Left(n);
                          });
}

VNObject *GetFileTitlePartNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                 uint32_t nArguments)
{
    return PathPartNative(pContext, pThis, L"getFileTitlePart", ppArguments, nArguments,
                          [](const KSystem::KString &strPath, wchar_t sep) { return strPath.GetFileTitlePart(sep); });
}

VNObject *GetFileDrivePartNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                 uint32_t nArguments)
{
    return PathPartNative(pContext, pThis, L"getFileDrivePart", ppArguments, nArguments,
                          [](const KSystem::KString &strPath, wchar_t sep) { return strPath.GetFileDrivePart(sep); });
}

VNObject *NormalizeFilePathNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                  uint32_t nArguments)
{
    return PathPartNative(pContext, pThis, L"normalizeFilePath", ppArguments, nArguments,
                          [](const KSystem::KString &strPath, wchar_t sep) {
                              // NormalizeFilePath rewrites the string it is called on, and the
                              // member is registered as const, so the work is done on a copy.
                              KSystem::KString strNormal(strPath);
                              strNormal.NormalizeFilePath(sep);
                              return strNormal;
                          });
}

// An empty offset gives a copy of the base.
VNObject *OffsetFilePathNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                               uint32_t nArguments)
{
    VNString *pString = VNString::CastThis(pContext, pThis, L"offsetFilePath");
    if (pString == nullptr)
        return nullptr;
    KSystem::KString strOffset;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strOffset, 0, nullptr);
    // This case is settled before the separator is read, so sep has no influence on the result for
    // an empty offset.
    if (strOffset.GetLength() == 0)
        return VNString::NewOfText(pContext, pString->GetText());
    return VNString::NewOfText(pContext,
                               pString->GetText().OffsetFilePath(strOffset, SeparatorAt(ppArguments, nArguments, 1)));
}

// An empty full path gives the empty String.
VNObject *RelativeFilePathNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                 uint32_t nArguments)
{
    VNString *pString = VNString::CastThis(pContext, pThis, L"relativeFilePath");
    if (pString == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    KSystem::KString strFull;
    args.GetStringAt(strFull, 0, nullptr);
    // RelativeFilePath takes a plain pointer. It points into strFull, so strFull must stay alive
    // and unchanged until the call below has returned.
    const wchar_t *pwszFull = strFull.GetTerminatedText();
    if (pwszFull == nullptr || strFull.GetLength() == 0)
        return pContext->NewString(L"");
    // this is the base and argument 0 the full path. The ascend limit 5 stands here and again in
    // the script signature in DefinePathMembers; the two must be kept equal.
    return VNString::NewOfText(pContext, pString->GetText().RelativeFilePath(pwszFull, args.GetIntegerAt(1, 5),
                                                                             SeparatorAt(ppArguments, nArguments, 2)));
}

} // namespace

void VNStringClass::DefinePathMembers(VNContext *pContext, KSystem::KParserErrorInterface *pTracer)
{
    // The parameter texts are script source: the four backslashes in the C++ literal reach the
    // script parser as '\\', which is one backslash character. The position of each parameter must
    // match the index its native reads, for instance sep at 2 in relativeFilePath.
    static const VNNativeMethodEntry c_aMethods[] = {
        {L"getFileNamePart", L"String", L"char sep = '\\\\'", &GetFileNamePartNative},
        {L"getFileExtensionPart", L"String", L"char sep = '\\\\'", &GetFileExtensionPartNative},
        {L"getFileDirectoryPart", L"String", L"char sep = '\\\\'", &GetFileDirectoryPartNative},
        {L"getFileTitlePart", L"String", L"char sep = '\\\\'", &GetFileTitlePartNative},
        {L"getFileDrivePart", L"String", L"char sep = '\\\\'", &GetFileDrivePartNative},
        {L"offsetFilePath", L"String", L"String sOffsetPath, char sep = '\\\\'", &OffsetFilePathNative},
        {L"relativeFilePath", L"String", L"String sFullPath, int nAscendLimit = 5, char sep = '\\\\'",
         &RelativeFilePathNative},
        {L"normalizeFilePath", L"String", L"char sep = '\\\\'", &NormalizeFilePathNative},
    };
    // Each member is registered as const: the natives build a new String and leave this as it was.
    for (const auto &method : c_aMethods)
        AddNativeMethod(pContext, pTracer, method.m_pwszName, method.m_pwszReturnType, method.m_pwszParameters,
                        method.m_pfnNative, VNFunctionPrototype::flagConst);
}

} // namespace Velnor
