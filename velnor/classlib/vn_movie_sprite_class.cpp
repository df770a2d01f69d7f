/*
 * Binds the script class MovieSprite to the engine's KGLSpriteMovie. Calls without arguments
 * mostly go through three small templates that wrap a status, a boolean or a 64-bit answer, while
 * calls with arguments have functions of their own that convert them first. Engine status codes
 * become script booleans, with 0 read as success and turned into true. DefineMembers builds the
 * native template, then registers the constants and the methods from two tables. Where no movie
 * sprite stands behind the script object, the functions return null and make no engine call.
 */
#include "velnor/classlib/vn_movie_sprite_class.h"

#include "common/kovaraglx/sprite/kglx_sprite_movie.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNMovieSpriteClass, Velnor::VNSpriteSubclass)

namespace Velnor {

using KovaraGL::KGLSpriteMovie;

namespace {

using ClassLib::MemberRow;

// Used both as the script class name and as the name for checking the this object, so the two
// cannot drift apart.
const wchar_t c_wszMovieSprite[] = L"MovieSprite";

// Callers must test the result for null before they use it; the constructor does not come here,
// since its object has no sprite yet.
KGLSpriteMovie *ThisMovie(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<KGLSpriteMovie>(pContext, pThis, c_wszMovieSprite);
}

VNObject *ConstructMovie(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // The sprite is created only when there is a native object to attach it to. The cast picks the
    // KGLSprite base, so that base's pointer is what AttachObject receives.
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszMovieSprite);
    if (pNative != nullptr)
        pNative->AttachObject(static_cast<KovaraGL::KGLSprite *>(new KGLSpriteMovie()));
    return nullptr;
}

// An argument that is there and converts to an integer, else the default.
int64_t IntegerOr(const VNContext::KArgList &args, uint32_t nIndex, int64_t nDefault)
{
    // A null argument and a failed conversion both end in the default, even if AsInteger has
    // written to nValue before failing. The result keeps all 64 bits; callers that need fewer must
    // check the range first.
    VNObject *pValue = args.GetObjectAt(nIndex);
    int64_t nValue = 0;
    return pValue != nullptr && pValue->AsInteger(nValue) ? nValue : nDefault;
}

// The methods whose answer is the status of one engine operation.
template <int (KGLSpriteMovie::*Operation)()>
VNObject *StatusOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // The operation is a template argument, so each engine method gives a separate plain function
    // whose address can stand in the member table. Only engine methods that take nothing and
    // return int fit.
    KGLSpriteMovie *pSprite = ThisMovie(pContext, pThis);
    return pSprite != nullptr ? pContext->NewBoolean((pSprite->*Operation)() == 0) : nullptr;
}

// The counterpart of StatusOf for methods that already answer with a bool: the value passes
// through as it is, not compared with 0.
template <bool (KGLSpriteMovie::*Query)()>
VNObject *BooleanOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLSpriteMovie *pSprite = ThisMovie(pContext, pThis);
    return pSprite != nullptr ? pContext->NewBoolean((pSprite->*Query)()) : nullptr;
}

// For 64-bit answers such as length and position, which are handed to the script without
// narrowing.
template <int64_t (KGLSpriteMovie::*Query)()>
VNObject *LongOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLSpriteMovie *pSprite = ThisMovie(pContext, pThis);
    return pSprite != nullptr ? pContext->NewInteger((pSprite->*Query)(), VNInteger::kindInt64) : nullptr;
}

VNObject *OpenMovieFile(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSpriteMovie *pSprite = ThisMovie(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    KSystem::KString strPath;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strPath, 0, L"");
    // A missing path is passed on as empty text, and the engine's status decides the answer.
    // Failure to open shows only as false; no exception is raised here.
    return pContext->NewBoolean(pSprite->OpenMovieFile(strPath.GetTerminatedText()) == 0);
}

VNObject *PlayMovie(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSpriteMovie *pSprite = ThisMovie(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    // The default of 0 repeats the one in the prototype row for playMovie, so both have to change
    // together.
    return pContext->NewBoolean(pSprite->PlayMovie(IntegerOr(VNContext::KArgList(ppArguments, nArguments), 0, 0)) == 0);
}

VNObject *SetMovieLoop(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSpriteMovie *pSprite = ThisMovie(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    const bool bLoop = args.GetBooleanAt(0, true);
    // Each bound falls back to -1 by itself: setMovieLoop(true, 100) calls the engine with true,
    // 100 and -1. These defaults, and true for the flag, match the prototype row.
    return pContext->NewBoolean(pSprite->SetMovieLoop(bLoop, IntegerOr(args, 1, -1), IntegerOr(args, 2, -1)) == 0);
}

// The channel count of a volume call: false (and no player call) for an
// array that is missing or a count outside 0 to 32, so that a script count
// never sizes a buffer or a player's channel table.
bool ReadChannels(const VNContext::KArgList &args, uint32_t *pnChannels)
{
    // The range is tested on the 64-bit value, before the cast. Cast first, 4294967297 would turn
    // into 1 and pass; tested first, it is refused. A missing count gives 0, which is accepted,
    // while 33 and -1 are not.
    const int64_t nChannels = IntegerOr(args, 1, 0);
    if (args.GetObjectAt(0) == nullptr || nChannels < 0 || nChannels > VNMovieSpriteClass::kMaxChannels)
        return false;
    *pnChannels = (uint32_t)nChannels;
    return true;
}

VNObject *GetVolume(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSpriteMovie *pSprite = ThisMovie(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    uint32_t nChannels = 0;
    if (!ReadChannels(args, &nChannels))
        return pContext->NewBoolean(false);
    // The buffer has its full size whatever the script asks for, which is why ReadChannels must
    // have passed before nChannels is used with it.
    float aVolumes[VNMovieSpriteClass::kMaxChannels] = {};
    const int nStatus = pSprite->GetVolume(aVolumes, nChannels);
    // The script's array is touched only after the engine has succeeded, so a failed call leaves
    // its elements as they were. With a count of 2, elements 0 and 1 are written and later ones
    // stay.
    if (nStatus == 0)
    {
        VNObject *pArray = args.GetObjectAt(0);
        for (uint32_t i = 0; i < nChannels; i++)
            pArray->SetNumberElement(pContext, i, (double)aVolumes[i]);
    }
    return pContext->NewBoolean(nStatus == 0);
}

// Elements past the array's end and null ones give 0.0.
VNObject *SetVolume(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSpriteMovie *pSprite = ThisMovie(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    uint32_t nChannels = 0;
    if (!ReadChannels(args, &nChannels))
        return pContext->NewBoolean(false);
    float aVolumes[VNMovieSpriteClass::kMaxChannels] = {};
    VNObject *pArray = args.GetObjectAt(0);
    // Exactly nChannels values are collected, whatever the array's length. An array holding only
    // 0.5 with a count of 2 sends 0.5 and 0.0, so a short array silences the remaining channels
    // instead of leaving them alone.
    for (uint32_t i = 0; i < nChannels; i++)
        aVolumes[i] = (float)pArray->GetNumberElement(pContext, i, 0.0);
    return pContext->NewBoolean(pSprite->SetVolume(aVolumes, nChannels) == 0);
}

// Declared boolean, yields no value.
VNObject *SetVolumeLine(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    if (KGLSpriteMovie *pSprite = ThisMovie(pContext, pThis))
        pSprite->SetVolumeLine((uint32_t)VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0));
    return nullptr;
}

VNObject *GetMovieFrequency(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLSpriteMovie *pSprite = ThisMovie(pContext, pThis);
    return pSprite != nullptr ? pContext->NewInteger(pSprite->GetMovieFrequency(), VNInteger::kindInt64) : nullptr;
}

VNObject *SeekMovie(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    // A missing or inconvertible position seeks to 0. The script gets no result, in line with the
    // procedure row in the table.
    if (KGLSpriteMovie *pSprite = ThisMovie(pContext, pThis))
        pSprite->SeekMovie(IntegerOr(VNContext::KArgList(ppArguments, nArguments), 0, 0));
    return nullptr;
}

VNObject *GetMovieSize(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLSpriteMovie *pSprite = ThisMovie(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    // The size is taken by value before the Size object is made, so both members come from one
    // engine answer. If the object cannot be made, the null is returned as it is.
    const KovaraGL::KGLSize size = pSprite->GetMovieSize();
    VNObject *pResult = pContext->NewInstanceByName(L"Size");
    if (VNObject *pSize = pResult != nullptr ? pResult->Dereference() : nullptr)
    {
        pSize->SetIntegerMember(pContext, L"w", size.w);
        pSize->SetIntegerMember(pContext, L"h", size.h);
    }
    return pResult;
}

VNObject *HasEndedOfDuration(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLSpriteMovie *pSprite = ThisMovie(pContext, pThis);
    return pSprite != nullptr ? pContext->NewBoolean(pSprite->HasEndedOfDuration()) : nullptr;
}

VNObject *ResetEndOfDuration(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (KGLSpriteMovie *pSprite = ThisMovie(pContext, pThis))
        pSprite->ResetEndOfDuration();
    return nullptr;
}

constexpr uint32_t kConst = VNFunctionPrototype::flagConst;

// Constants take their value from the engine's own enumerator, so the script sees the same number
// the engine tests. They have no function and no prototype.
const MemberRow s_aMovieConstants[] = {
    {ClassLib::memberInteger, L"playDrawDirect", nullptr, nullptr, nullptr, 0, KGLSpriteMovie::playDrawDirect, 0,
     nullptr},
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

// Default values written in the parameter lists are repeated in the functions, which fill in
// missing arguments themselves. Template rows name the engine method directly; a new call without
// arguments that returns int, bool or int64_t needs just a row here. The memberEnd row must stay
// last, as it marks the end.
const MemberRow s_aMovieMembers[] = {
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructMovie, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"openMovieFile", L"boolean", L"String path", &OpenMovieFile, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"closeMovieFile", L"boolean", L"", &StatusOf<&KGLSpriteMovie::CloseMovieFile>, 0, 0, 0,
     nullptr},
    {ClassLib::memberMethod, L"playMovie", L"boolean", L"long nFlags = 0", &PlayMovie, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"stopMovie", L"boolean", L"", &StatusOf<&KGLSpriteMovie::StopMovie>, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"setMovieLoop", L"boolean", L"boolean flagLoop = true, long nStart = -1, long nEnd = -1",
     &SetMovieLoop, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"pauseMovie", L"boolean", L"", &StatusOf<&KGLSpriteMovie::PauseMovie>, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"restartMovie", L"boolean", L"", &StatusOf<&KGLSpriteMovie::RestartMovie>, 0, 0, 0,
     nullptr},
    {ClassLib::memberMethod, L"getVolume", L"boolean", L"float[] pVolumes, int nChannels", &GetVolume, kConst, 0, 0,
     nullptr},
    {ClassLib::memberMethod, L"setVolume", L"boolean", L"float[] pVolumes, int nChannels", &SetVolume, 0, 0, 0,
     nullptr},
    {ClassLib::memberMethod, L"setVolumeLine", L"boolean", L"int iLine", &SetVolumeLine, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"isMoviePlaying", L"boolean", L"", &BooleanOf<&KGLSpriteMovie::IsMoviePlaying>, kConst, 0,
     0, nullptr},
    {ClassLib::memberMethod, L"isMoviePaused", L"boolean", L"", &BooleanOf<&KGLSpriteMovie::IsMoviePaused>, kConst, 0,
     0, nullptr},
    {ClassLib::memberMethod, L"getMovieFrequency", L"int", L"", &GetMovieFrequency, kConst, 0, 0, nullptr},
    {ClassLib::memberMethod, L"getMovieLength", L"long", L"", &LongOf<&KGLSpriteMovie::GetMovieLength>, kConst, 0, 0,
     nullptr},
    {ClassLib::memberMethod, L"getMoviePosition", L"long", L"", &LongOf<&KGLSpriteMovie::GetMoviePosition>, kConst, 0,
     0, nullptr},
    {ClassLib::memberProcedure, L"seekMovie", nullptr, L"long nPos", &SeekMovie, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"getMovieSize", L"Size", L"", &GetMovieSize, kConst, 0, 0, nullptr},
    {ClassLib::memberMethod, L"hasEndedOfDuration", L"boolean", L"", &HasEndedOfDuration, kConst, 0, 0, nullptr},
    {ClassLib::memberProcedure, L"resetEndOfDuration", nullptr, L"", &ResetEndOfDuration, kConst, 0, 0, nullptr},
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

} // namespace

VNMovieSpriteClass::VNMovieSpriteClass(VNClass *pMetaclass) : VNSpriteSubclass(pMetaclass, c_wszMovieSprite) {}

VNMovieSpriteClass::~VNMovieSpriteClass() {}

void VNMovieSpriteClass::DefineMembers(VNContext *pContext)
{
    // The template is made before the rows are registered, and the constants and methods are then
    // added to this same class.
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aMovieConstants);
    ClassLib::DefineMemberRows(pContext, this, s_aMovieMembers);
}

bool VNMovieSpriteClass::IsNativeOfClass(NSLObject *pObject)
{
    // Only an engine object that casts to KGLSpriteMovie may stand behind a MovieSprite, which is
    // the type ThisMovie asks for.
    return KSystem::TypedCast<KGLSpriteMovie>(pObject) != nullptr;
}

VNClass *MakeMovieSpriteClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNMovieSpriteClass(pMetaclass);
}

} // namespace Velnor
