/*
 * Implements a sprite layer that carries a style, a queue of keyframed moves and, for buffered
 * layers, a picture that cross-fades to the next one. A move is built by PrepareMove, extended
 * with points in m_arrayMoves and launched by StartMove, which hands a copy of the points to a
 * LayerMoveAction whose Apply interpolates them. m_paramStored holds the place where the last
 * absolute move will end, so that a following move can start there while the first is still
 * running. LoadLayerImage swaps the child pictures, and UpdateFrame removes the old one when its
 * fade has ended. Saving and loading use explicit little-endian records.
 */
#include "common/calvoria/cgl_graphics_layer.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace CalvoriaGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(CalvoriaGL::CGLGraphicsLayer, KovaraGL::KGLSprite)
NSL_IMPLEMENT_DYNCREATE_CLASS(CalvoriaGL::CGLGraphicsLayer::LayerMoveAction, KovaraGL::KGLSprite::Action)

CGLBufferProvider::~CGLBufferProvider() {}

namespace {

using KovaraGL::KGLSprite;

// LoadLayerImage gives these IDs to the current picture and to the one fading out. LoadObject
// finds both children again by them, so changing either text would leave the references empty for
// states saved earlier.
const wchar_t kSubID[] = L"@sub";
const wchar_t kFadeOutID[] = L"$<fadeout>";

using KovaraGL::SavedBody::GetWord;
using KovaraGL::SavedBody::PutWord;

// Float bits, little-endian through the words.
uint32_t FloatBits(float r)
{
    uint32_t n;
    std::memcpy(&n, &r, 4);
    return n;
}

float BitsFloat(uint32_t n)
{
    float r;
    std::memcpy(&r, &n, 4);
    return r;
}

void PutStyle(uint8_t *p, const CGLGraphicsLayer::LayerStyle &s)
{
    // The order of this list is the saved layout, four bytes a field. GetStyle has to list the
    // same fields in the same order.
    const int32_t fields[9] = {s.reserved, s.layer_type, s.priority, s.layer_width, s.layer_height,
                               s.offset_x, s.offset_y,   s.pivot_x,  s.pivot_y};
    for (int i = 0; i < 9; ++i)
        PutWord(p + 4 * i, (uint32_t)fields[i]);
}

// The first nBytes of a style record over the style.
void GetStyle(const uint8_t *p, uint32_t nBytes, CGLGraphicsLayer::LayerStyle &s)
{
    int32_t *fields[9] = {&s.reserved, &s.layer_type, &s.priority, &s.layer_width, &s.layer_height,
                          &s.offset_x, &s.offset_y,   &s.pivot_x,  &s.pivot_y};
    // Only fields that lie wholly within nBytes are taken and the rest keep their values. With 14
    // bytes the first three fields are read and the two odd bytes ignored.
    for (uint32_t i = 0; i < 9 && 4 * i + 4 <= nBytes; ++i)
        *fields[i] = (int32_t)GetWord(p + 4 * i);
}

void PutParam(uint8_t *p, const CGLGraphicsLayer::LayerParam &r)
{
    // Five floats and three integers at fixed offsets, 32 bytes in all. PutPoint places its own
    // fields from offset 32, so a field added here would run into them.
    PutWord(p, FloatBits(r.x));
    PutWord(p + 4, FloatBits(r.y));
    PutWord(p + 8, FloatBits(r.sx));
    PutWord(p + 12, FloatBits(r.sy));
    PutWord(p + 16, FloatBits(r.rz));
    PutWord(p + 20, (uint32_t)r.tr);
    PutWord(p + 24, (uint32_t)r.fp);
    PutWord(p + 28, (uint32_t)r.fp2);
}

void GetParam(const uint8_t *p, uint32_t nBytes, CGLGraphicsLayer::LayerParam &r)
{
    float *floats[5] = {&r.x, &r.y, &r.sx, &r.sy, &r.rz};
    int32_t *ints[3] = {&r.tr, &r.fp, &r.fp2};
    for (uint32_t i = 0; i < 8 && 4 * i + 4 <= nBytes; ++i)
    {
        if (i < 5)
            *floats[i] = BitsFloat(GetWord(p + 4 * i));
        else
            *ints[i - 5] = (int32_t)GetWord(p + 4 * i);
    }
}

void PutPoint(uint8_t *p, const CGLGraphicsLayer::MovePoint &point)
{
    PutParam(p, point.param);
    PutWord(p + 32, point.time);
    PutWord(p + 36, FloatBits(point.v0));
    PutWord(p + 40, FloatBits(point.v1));
}

void GetPoint(const uint8_t *p, CGLGraphicsLayer::MovePoint &point)
{
    // The parameter is always read in full, since ReadPoints passes on a point only after its
    // whole record has arrived.
    GetParam(p, CGLGraphicsLayer::paramBytes, point.param);
    point.time = GetWord(p + 32);
    point.v0 = BitsFloat(GetWord(p + 36));
    point.v1 = BitsFloat(GetWord(p + 40));
}

bool WriteBytes(KSystem::KFileInterface *pStream, const uint8_t *p, uint32_t n)
{
    return pStream->Write(p, n) == n;
}

bool WriteWord(KSystem::KFileInterface *pStream, uint32_t n)
{
    return KovaraGL::SavedBody::WriteWord(pStream, n) == 0;
}

bool ReadWord(KSystem::KFileInterface *pStream, uint32_t &n)
{
    return KovaraGL::SavedBody::ReadWord(pStream, n) == 0;
}

// Reads a sized record: min(size, nBytes) bytes into p, the rest skipped;
// the bytes read.  A size that cannot be read whole gives 0.
uint32_t ReadSized(KSystem::KFileInterface *pStream, uint8_t *p, uint32_t nBytes, bool &fOk)
{
    uint32_t nSize = 0;
    // fOk tells only whether the size word was read. A body that ends early shows in the returned
    // count, which the Get functions use to leave the missing fields alone.
    fOk = ReadWord(pStream, nSize);
    if (!fOk)
        return 0;
    const uint32_t nTake = std::min(nSize, nBytes);
    const uint32_t nRead = pStream->Read(p, nTake);
    // Skips what a longer record holds beyond nBytes, so that the next read starts at the right
    // place. A size of 100 with nBytes 36 reads 36 bytes and skips 64 in one step. Nothing is
    // skipped after a short read, as the stream has already run out.
    for (uint32_t nSkip = nSize - nTake; nSkip > 0 && nRead == nTake;)
    {
        uint8_t scratch[64];
        const uint32_t nStep = std::min<uint32_t>(nSkip, sizeof scratch);
        if (pStream->Read(scratch, nStep) != nStep)
            break;
        nSkip -= nStep;
    }
    return nRead;
}

// Points of a saved list: the count, then the points when it was read whole
// and the stream can hold them.
bool ReadPoints(KSystem::KFileInterface *pStream, KSystem::KArray<CGLGraphicsLayer::MovePoint> &points)
{
    uint32_t nCount = 0;
    if (!ReadWord(pStream, nCount))
        return false;
    // A stream that cannot seek gives no length, so there only maxMovePoints limits the count.
    uint64_t nLeft = UINT64_MAX;
    if (pStream->IsSeekable())
    {
        const uint64_t nLength = pStream->GetLength(), nPosition = pStream->GetPosition();
        nLeft = nPosition <= nLength ? nLength - nPosition : 0;
    }
    // The product is formed in 64 bits, so a huge count cannot wrap round to a small size and
    // pass. The check comes before any point is read.
    if (nCount > CGLGraphicsLayer::maxMovePoints || (uint64_t)nCount * CGLGraphicsLayer::pointBytes > nLeft)
    {
        KSystem::Trace("CGLGraphicsLayer: a saved move list of %u points is refused\n", nCount);
        return false;
    }
    // The points gather in a local array and replace the caller's list only when complete, so a
    // failed read leaves that list as it was.
    KSystem::KArray<CGLGraphicsLayer::MovePoint> read;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        uint8_t bytes[CGLGraphicsLayer::pointBytes];
        if (pStream->Read(bytes, sizeof bytes) != sizeof bytes)
            return false;
        CGLGraphicsLayer::MovePoint point;
        GetPoint(bytes, point);
        read.Add(point);
    }
    points = read;
    return true;
}

bool WritePoints(KSystem::KFileInterface *pStream, const KSystem::KArray<CGLGraphicsLayer::MovePoint> &points)
{
    if (!WriteWord(pStream, points.GetLength()))
        return false;
    for (uint32_t i = 0; i < points.GetLength(); ++i)
    {
        uint8_t bytes[CGLGraphicsLayer::pointBytes];
        PutPoint(bytes, points[i]);
        if (!WriteBytes(pStream, bytes, sizeof bytes))
            return false;
    }
    return true;
}

int32_t Rounded(double r)
{
    // The clamp comes first because lround has no defined result for values outside the range of
    // long. Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
    return (int32_t)std::lround(std::clamp(r, -2147483648.0, 2147483647.0));
}

} // namespace

bool CGLGraphicsLayer::LayerStyle::HasSaneSize() const
{
    // The signs are tested before the casts, since a negative side would turn into a large
    // unsigned one. The byte count, at four bytes a pixel, is worked out in 64 bits and has its
    // own limit besides the one on each side. A zero side is accepted.
    return layer_width >= 0 && layer_height >= 0 && (uint32_t)layer_width <= maxLayerSide &&
           (uint32_t)layer_height <= maxLayerSide &&
           (uint64_t)layer_width * (uint64_t)layer_height * 4u <= maxLayerBytes;
}

// Move action ----------------------------------------------------------------------

CGLGraphicsLayer::LayerMoveAction::LayerMoveAction() : m_fOffset(0) {}

CGLGraphicsLayer::LayerMoveAction::~LayerMoveAction() {}

NSLObject *CGLGraphicsLayer::LayerMoveAction::CreateObject()
{
    return new LayerMoveAction;
}

KovaraGL::KGLObject *CGLGraphicsLayer::LayerMoveAction::Duplicate()
{
    LayerMoveAction *pCopy = new LayerMoveAction;
    // The copy takes the timing, the offset flag and its own list of points, so later changes to
    // one action's points do not reach the other.
    pCopy->CopyTiming(*this);
    pCopy->m_fOffset = m_fOffset;
    pCopy->m_points = m_points;
    return pCopy;
}

void CGLGraphicsLayer::LayerMoveAction::SetMovePoints(const KSystem::KArray<MovePoint> &points, bool bOffset)
{
    m_points = points;
    m_fOffset = bOffset ? 1 : 0;
    // An absolute move claims the moveMask parameters as absolute and an offset move claims them
    // as relative; the other set of flags is cleared so that the action is not both.
    m_absoluteFlags = bOffset ? 0 : (uint32_t)moveMask;
    m_relativeFlags = bOffset ? (uint32_t)moveMask : 0;
    // A point's time is the length of the stretch that leads to it, so the sum gives the total. It
    // is added up in 64 bits and capped at the largest 32-bit value instead of wrapping to a short
    // duration.
    uint64_t nDuration = 0;
    for (uint32_t i = 0; i < points.GetLength(); ++i)
        nDuration += points[i].time;
    m_duration = (uint32_t)std::min<uint64_t>(nDuration, UINT32_MAX);
}

int CGLGraphicsLayer::LayerMoveAction::SaveObject(KSystem::KFileInterface *pStream)
{
    // The base part comes first, then the offset flag, then the points; LoadObject must read them
    // in this same order.
    if (Action::SaveObject(pStream) != 0)
        return KSystem::statusFailed;
    return WriteWord(pStream, m_fOffset) && WritePoints(pStream, m_points) ? KSystem::statusSuccess
                                                                           : KSystem::statusFailed;
}

int CGLGraphicsLayer::LayerMoveAction::LoadObject(KSystem::KFileInterface *pStream)
{
    if (Action::LoadObject(pStream) != 0)
        return KSystem::statusFailed;
    uint32_t nFlag = 0;
    if (!ReadWord(pStream, nFlag))
        return KSystem::statusFailed;
    m_fOffset = (uint8_t)(nFlag & 1);
    return ReadPoints(pStream, m_points) ? KSystem::statusSuccess : KSystem::statusFailed;
}

void CGLGraphicsLayer::LayerMoveAction::Apply(Parameter &param, double rProgress)
{
    const uint32_t n = m_points.GetLength();
    // One point alone has no stretch to interpolate, so the parameters stay as they came in.
    if (n < 2)
        return;
    double rTime = (double)m_duration * rProgress;
    // The bounds are tested before the cast, because converting a double outside the range of
    // uint32_t is undefined.
    uint32_t t = rTime <= 0 ? 0u : rTime >= 4294967295.0 ? UINT32_MAX : (uint32_t)rTime;
    uint32_t i = 1;
    // Finds the stretch that holds t and leaves t relative to its start. With stretches of 100 and
    // 300, progress 0.5 gives t = 200; 100 is taken off, i becomes 2 and t is 100. The test is t >
    // time, so a time exactly on a boundary stays in the earlier stretch at its end, and progress
    // 1 lands on the last point.
    while (i < n && t > m_points[i].time)
    {
        t -= m_points[i].time;
        ++i;
    }
    if (i >= n)
        return;
    const MovePoint &from = m_points[i - 1], &to = m_points[i];
    // A stretch of no length would divide by zero, so it counts as being at its start.
    const double b = to.time != 0 ? (double)t / to.time : 0.0;
    const double s = to.v0, e = to.v1;
    // A cubic easing curve from 0 to 1 whose slope is v0 at the start and v1 at the end. With both
    // slopes 1 it reduces to c = b, a steady move. With both 0 it is 3b^2 - 2b^3, a soft start and
    // stop: b = 0.25 gives about 0.156.
    const double c = s * b * (1 - b) * (1 - b) + (3 - e) * b * b * (1 - b) + b * b * b;
    const auto Mix = [c](double a, double z) { return a * (1 - c) + z * c; };
    const double x = Mix(from.param.x, to.param.x), y = Mix(from.param.y, to.param.y);
    const double sx = Mix(from.param.sx, to.param.sx), sy = Mix(from.param.sy, to.param.sy);
    const double rz = Mix(from.param.rz, to.param.rz);
    const int32_t tr = Rounded(Mix(from.param.tr, to.param.tr));
    // An absolute move overwrites the block, the two filter parameters included. An offset move
    // leaves the filter parameters alone.
    if (m_fOffset == 0)
    {
        param.vDst.x = x;
        param.vDst.y = y;
        param.vZoom.x = sx;
        param.vZoom.y = sy;
        param.zAngle = rz;
        param.nTransparency = tr;
        param.paramFilter = Rounded(Mix(from.param.fp, to.param.fp));
        param.paramFilter2 = Rounded(Mix(from.param.fp2, to.param.fp2));
        return;
    }
    // An offset move builds on the incoming values: position and angle are added, while zoom is
    // multiplied, so a zoom of 1 changes nothing.
    param.vDst.x += x;
    param.vDst.y += y;
    param.vZoom.x *= sx;
    param.vZoom.y *= sy;
    param.zAngle += rz;
    // Transparencies combine as opacities.
    const int32_t f = std::clamp(tr, 0, 256), old = std::clamp(param.nTransparency, 0, 256);
    // Transparency runs from 0, opaque, to 256, invisible, and the opacities 256 - f and 256 - old
    // are multiplied. Two values of 128 give 256 - 128 x 128 / 256 = 192. The clamps above keep
    // the result within 0 to 256.
    param.nTransparency = 256 - (256 - f) * (256 - old) / 256;
}

// Layer ------------------------------------------------------------------------------

CGLGraphicsLayer::CGLGraphicsLayer() : m_fStoredParam(0) {}

// The references m_refSub and m_refFadeOut are not taken over, because they refer to children of
// the source layer.
CGLGraphicsLayer::CGLGraphicsLayer(const CGLGraphicsLayer &layer)
    : KGLSprite(layer), m_style(layer.m_style), m_fStoredParam(layer.m_fStoredParam),
      m_paramStored(layer.m_paramStored), m_arrayMoves(layer.m_arrayMoves)
{}

CGLGraphicsLayer::~CGLGraphicsLayer() {}

NSLObject *CGLGraphicsLayer::CreateObject()
{
    return new CGLGraphicsLayer;
}

KovaraGL::KGLObject *CGLGraphicsLayer::Duplicate()
{
    return new CGLGraphicsLayer(*this);
}

int CGLGraphicsLayer::SaveObject(KSystem::KFileInterface *pStream)
{
    if (KGLSprite::SaveObject(pStream) != 0)
        return KSystem::statusFailed;
    uint8_t style[styleBytes], param[paramBytes];
    PutStyle(style, m_style);
    PutParam(param, m_paramStored);
    // The && chain stops at the first failed write. Style and parameter are each preceded by their
    // size, which lets LoadObject accept shorter or longer records; the flag between them is a
    // bare word.
    const bool fOk = WriteWord(pStream, styleBytes) && WriteBytes(pStream, style, styleBytes) &&
                     WriteWord(pStream, m_fStoredParam != 0 ? 1 : 0) && WriteWord(pStream, paramBytes) &&
                     WriteBytes(pStream, param, paramBytes) && WritePoints(pStream, m_arrayMoves);
    return fOk ? KSystem::statusSuccess : KSystem::statusFailed;
}

int CGLGraphicsLayer::LoadObject(KSystem::KFileInterface *pStream)
{
    // A failure of the base part is remembered, but reading goes on, so the result can be a
    // failure even though the layer's own fields were filled.
    int nResult = KGLSprite::LoadObject(pStream);
    uint8_t style[styleBytes], param[paramBytes];
    bool fOk = false;
    const uint32_t nStyle = ReadSized(pStream, style, styleBytes, fOk);
    // Starting from the present style keeps the fields that a short record lacks. If the size is
    // refused the whole record is dropped, its offsets and pivot too, so m_style is not left half
    // replaced.
    LayerStyle read = m_style;
    GetStyle(style, nStyle, read);
    if (read.HasSaneSize())
        m_style = read;
    else
        KSystem::Trace("CGLGraphicsLayer: a saved layer size of %d x %d is refused\n", read.layer_width,
                       read.layer_height);
    uint32_t nFlag = 0;
    if (fOk && ReadWord(pStream, nFlag))
        m_fStoredParam = (uint8_t)(nFlag & 1);
    const uint32_t nParam = ReadSized(pStream, param, paramBytes, fOk);
    GetParam(param, nParam, m_paramStored);
    if (!fOk || !ReadPoints(pStream, m_arrayMoves))
        nResult = 1;
    // The two references are not in the stream. They are looked up by ID among the children, which
    // is why this follows the base class load; a missing child or one that is no layer gives null.
    m_refSub = dynamic_cast<CGLGraphicsLayer *>(FindSpriteByPath(this, kSubID));
    m_refFadeOut = dynamic_cast<CGLGraphicsLayer *>(FindSpriteByPath(this, kFadeOutID));
    return nResult;
}

void CGLGraphicsLayer::UpdateFrame(uint32_t nElapsed)
{
    KGLSprite::UpdateFrame(nElapsed);
    CGLGraphicsLayer *pFadeOut = m_refFadeOut.Get();
    // The old picture goes once neither it nor its children have an action left. The reference is
    // cleared before the removal, so that it does not name a child that is already gone.
    if (pFadeOut != nullptr && !pFadeOut->IsMoving(true))
    {
        m_refFadeOut = nullptr;
        RemoveChild(pFadeOut);
    }
}

void CGLGraphicsLayer::SetLayerStyle(const LayerStyle &style)
{
    KovaraGL::SpriteLockHold hold(this, __FILE__, __LINE__);
    // The old offsets are needed because only the difference is applied to the position. With x at
    // 110, changing the offset from 10 to 25 moves x to 125, and setting the same style again
    // moves nothing.
    const int32_t nOldX = m_style.offset_x, nOldY = m_style.offset_y;
    m_style = style;
    Parameter param = GetParameter();
    param.vCenter.x = style.pivot_x;
    param.vCenter.y = style.pivot_y;
    param.vDst.x += (double)style.offset_x - nOldX;
    param.vDst.y += (double)style.offset_y - nOldY;
    if (param.vCenter.x != GetParameter().vCenter.x || param.vCenter.y != GetParameter().vCenter.y)
        SetCenter(param.vCenter.x, param.vCenter.y);
    if (param.vDst.x != GetParameter().vDst.x || param.vDst.y != GetParameter().vDst.y)
        SetPosition(param.vDst.x, param.vDst.y);
    // The stored end position follows the style change. Otherwise the next absolute move would
    // start from the place before it.
    m_paramStored.x = (float)param.vDst.x;
    m_paramStored.y = (float)param.vDst.y;
}

void CGLGraphicsLayer::SetSpriteStyle(KovaraGL::KGLSprite *pSprite, const LayerStyle &style)
{
    if (pSprite == nullptr)
        return;
    KovaraGL::SpriteLockHold hold(pSprite, __FILE__, __LINE__);
    const Parameter &param = pSprite->GetParameter();
    // The position shifts by the change of centre plus the whole offset: position 100, centre 0,
    // pivot 50 and offset 10 give 160. Both values are worked out before the setters run, since
    // they need the old centre and position. No earlier offset is remembered, so unlike
    // SetLayerStyle a second call adds the offset again.
    const double x = param.vDst.x + (style.pivot_x - param.vCenter.x) + style.offset_x;
    const double y = param.vDst.y + (style.pivot_y - param.vCenter.y) + style.offset_y;
    pSprite->SetCenter(style.pivot_x, style.pivot_y);
    pSprite->SetPosition(x, y);
}

int CGLGraphicsLayer::SetupBuffer(CGLBufferProvider *pProvider)
{
    return SetupLayerBuffer(m_style, this, pProvider);
}

int CGLGraphicsLayer::SetupLayerBuffer(const LayerStyle &style, KovaraGL::KGLSprite *pSprite,
                                       CGLBufferProvider *pProvider)
{
    if (pSprite == nullptr)
        return KSystem::statusFailed;
    KovaraGL::SpriteLockHold hold(pSprite, __FILE__, __LINE__);
    const int32_t nType = style.layer_type;
    // Layer types outside these four have no buffer of their own. Dropping an existing one counts
    // as success.
    if (nType != typeBufLayer && nType != typeFbVram && nType != typeFbRam && nType != typeFbCpu)
    {
        pSprite->ReleaseBuffer();
        return 0;
    }
    if (!style.HasSaneSize())
    {
        KSystem::Trace("CGLGraphicsLayer: a layer size of %d x %d is refused\n", style.layer_width, style.layer_height);
        return KSystem::statusFailed;
    }
    int32_t nWidth = 0, nHeight = 0;
    pSprite->GetImageSize(&nWidth, &nHeight);
    // A buffer that already has the right size is kept, so repeated calls do not create it anew.
    if (!pSprite->IsBuffered() || nWidth != style.layer_width || nHeight != style.layer_height)
    {
        pSprite->ReleaseBuffer();
        pSprite->CreateBuffer(style.layer_width, style.layer_height, 0, 32, nType == typeFbVram ? 256u : 0u, false,
                              false, 1);
    }
    // The provider's object is attached on each call, also when the buffer was kept. A typeFbCpu
    // layer goes without it.
    if (pProvider != nullptr && nType != typeFbCpu)
    {
        if (KovaraGL::KGLObject *pObject = pProvider->GetBufferObject(1))
            pSprite->AttachBufferObject(pObject, false);
    }
    return 0;
}

CGLGraphicsLayer::LayerParam CGLGraphicsLayer::ReadSpriteParam(KovaraGL::KGLSprite *pSprite)
{
    LayerParam param;
    if (pSprite == nullptr)
        return param;
    // The block holds doubles and LayerParam holds floats, so a value such as 0.1 is rounded here.
    // ApplySpriteParam compares in double and may therefore still call a setter for a value that
    // was just read.
    const Parameter &block = pSprite->GetParameter();
    param.x = (float)block.vDst.x;
    param.y = (float)block.vDst.y;
    param.sx = (float)block.vZoom.x;
    param.sy = (float)block.vZoom.y;
    param.rz = (float)block.zAngle;
    param.tr = block.nTransparency;
    param.fp = block.paramFilter;
    param.fp2 = block.paramFilter2;
    return param;
}

// Each setter changes only a value that differs, under the lock, with its
// invalidation.
void CGLGraphicsLayer::ApplySpriteParam(KovaraGL::KGLSprite *pSprite, const LayerParam &param)
{
    if (pSprite == nullptr)
        return;
    const Parameter &block = pSprite->GetParameter();
    if ((double)param.x != block.vDst.x || (double)param.y != block.vDst.y)
        pSprite->SetPosition(param.x, param.y);
    if ((double)param.sx != block.vZoom.x || (double)param.sy != block.vZoom.y)
        pSprite->SetZoom(param.sx, param.sy);
    if ((double)param.rz != block.zAngle)
        pSprite->SetAngle(param.rz);
    pSprite->SetTransparency(param.tr);
    pSprite->SetFilterParam(param.fp);
    pSprite->SetFilter2Param(param.fp2);
}

CGLGraphicsLayer::LayerParam CGLGraphicsLayer::GetCurrentParam()
{
    return ReadSpriteParam(this);
}

CGLGraphicsLayer::LayerParam CGLGraphicsLayer::GetLastParam()
{
    // The order matters: the end of the last absolute move comes first, since the current block
    // may be halfway there. Next comes the last point of the list being built, and only then what
    // the sprite shows now.
    if (m_fStoredParam != 0)
        return m_paramStored;
    if (m_arrayMoves.GetLength() != 0)
        return m_arrayMoves[m_arrayMoves.GetLength() - 1].param;
    return GetCurrentParam();
}

void CGLGraphicsLayer::SetLayerParam(const LayerParam &param)
{
    ApplySpriteParam(this, param);
    // The stored parameter is refreshed only when it is in use. StartMove therefore sets the flag
    // before it calls this method.
    if (m_fStoredParam != 0)
        m_paramStored = param;
}

void CGLGraphicsLayer::PrepareMove(bool bOffset)
{
    MovePoint start;
    // This has to be read before RemoveAll, because GetLastParam may answer from the last point of
    // the old list. An offset move starts from a default parameter instead, as its points are
    // relative.
    if (!bOffset)
        start.param = GetLastParam();
    m_arrayMoves.RemoveAll();
    m_arrayMoves.Add(start);
}

void CGLGraphicsLayer::StartMove(uint32_t nLoop, bool bOffset)
{
    KovaraGL::SpriteLockHold hold(this, __FILE__, __LINE__);
    const uint32_t n = m_arrayMoves.GetLength();
    // A list with a single point is an absolute jump without an action. A single point of an
    // offset move has no effect, and the list is just cleared.
    if (n == 1 && !bOffset)
    {
        FlushOnceActions();
        m_fStoredParam = 1;
        SetLayerParam(m_arrayMoves[0].param);
    }
    else if (n >= 2)
    {
        FlushOnceActions();
        LayerMoveAction *pAction = new LayerMoveAction;
        pAction->SetActionType(nLoop);
        pAction->SetMovePoints(m_arrayMoves, bOffset);
        pAction->SetDuration(pAction->GetDuration(), 0);
        if (!bOffset)
        {
            // The queue starts from the current block when it was empty.
            InsertAction(pAction);
            RunActions(0);
            m_fStoredParam = 1;
            // Records the target while the action is still under way, so the next PrepareMove
            // continues from there. An offset move leaves the stored parameter alone, because it
            // has no fixed end place.
            m_paramStored = m_arrayMoves[n - 1].param;
        }
        else
            AddAction(pAction);
    }
    // The action has its own copy of the points by now. Clearing the list means that each move
    // needs a new PrepareMove, and that a second StartMove does nothing.
    m_arrayMoves.RemoveAll();
}

int CGLGraphicsLayer::LoadLayerImage(const wchar_t *pwszPath, int32_t nFadeTime)
{
    const int32_t nType = m_style.layer_type;
    if (nType == typeLayer || nType == typeSubLayer)
        return LoadImage(pwszPath);
    if (nType != typeBufLayer)
        return KSystem::statusFailed;
    LayerStyle style = m_style;
    style.layer_type = typeSubLayer;
    CGLGraphicsLayer *pNew = new CGLGraphicsLayer;
    pNew->SetLayerStyle(style);
    pNew->SetID(kSubID);
    // The image is loaded before the present pictures are touched, so a failure leaves the layer
    // as it was. The new layer is not yet a child at that point and must be deleted here.
    if (pNew->LoadImage(pwszPath) != 0)
    {
        delete pNew;
        return KSystem::statusFailed;
    }
    const uint32_t nFade = (uint32_t)std::max<int32_t>(nFadeTime, 0);
    KovaraGL::SpriteLockHold hold(this, __FILE__, __LINE__);
    // Only one picture fades out at a time. One still fading from an earlier call is removed at
    // once, before the current picture takes its place.
    if (CGLGraphicsLayer *pOldFade = m_refFadeOut.Get())
    {
        m_refFadeOut = nullptr;
        RemoveChild(pOldFade);
    }
    CGLGraphicsLayer *pPrevious = m_refSub.Get();
    if (pPrevious != nullptr)
    {
        // The old picture gives up its ID so that a search for it finds only the new one. Its
        // actions are flushed before GetLastParam is read, and the new picture takes over that
        // placement.
        pPrevious->SetID(kFadeOutID);
        pPrevious->ChangePriority(0);
        pPrevious->ClearPaintFlagsHighByte();
        pPrevious->FlushActions();
        pNew->SetLayerParam(pPrevious->GetLastParam());
    }
    m_refFadeOut = pPrevious;
    m_refSub = pNew;
    pNew->ChangePriority(1);
    // This must follow SetLayerParam, which copied the old picture's transparency. The new picture
    // starts invisible and its action brings it to 0, fully opaque.
    pNew->SetTransparency(256);
    pNew->SetVisible(true);
    KovaraGL::KGLSpriteAction *pIn = new KovaraGL::KGLSpriteAction;
    pIn->SetTransparencyTo(pNew, 0);
    pIn->SetDuration(nFade, 0);
    pNew->AddAction(pIn);
    AddChild(pNew);
    if (pPrevious != nullptr)
    {
        KovaraGL::KGLSpriteAction *pOut = new KovaraGL::KGLSpriteAction;
        // The old picture fades over the same time as the new one appears. UpdateFrame removes it
        // when this action is over.
        pOut->SetTransparencyTo(pPrevious, 256);
        pOut->SetDuration(nFade, 0);
        pPrevious->AddAction(pOut);
    }
    return 0;
}

bool CGLGraphicsLayer::IsMoving(bool bAll)
{
    if (IsAction())
        return true;
    if (!bAll)
        return false;
    KovaraGL::SpriteLockHold hold(this, __FILE__, __LINE__);
    for (uint32_t i = 0; i < GetChildCount(); ++i)
    {
        KGLSprite *pChild = GetChildAt(i);
        if (pChild == nullptr)
            continue;
        // Child layers are asked with their own children included; other sprites answer only for
        // themselves, so actions deeper below a plain sprite are not seen.
        CGLGraphicsLayer *pLayer = dynamic_cast<CGLGraphicsLayer *>(pChild);
        if (pLayer != nullptr ? pLayer->IsMoving(true) : pChild->IsAction())
            return true;
    }
    return false;
}

void CGLGraphicsLayer::FinishMove(bool bAll, bool bFlush)
{
    KovaraGL::SpriteLockHold hold(this, __FILE__, __LINE__);
    if (bFlush)
        FlushActions();
    else
        FlushOnceActions();
    if (!bAll)
        return;
    for (uint32_t i = 0; i < GetChildCount(); ++i)
    {
        KGLSprite *pChild = GetChildAt(i);
        if (pChild == nullptr)
            continue;
        // The choice made by bFlush is passed down to child layers and their children. For a plain
        // sprite only its own actions are flushed.
        if (CGLGraphicsLayer *pLayer = dynamic_cast<CGLGraphicsLayer *>(pChild))
            pLayer->FinishMove(true, bFlush);
        else if (bFlush)
            pChild->FlushActions();
        else
            pChild->FlushOnceActions();
    }
}

KovaraGL::KGLSprite *CGLGraphicsLayer::FindSpriteByPath(KovaraGL::KGLSprite *pSprite, const wchar_t *pwszPath)
{
    if (pSprite == nullptr)
        return nullptr;
    const std::wstring strPath = pwszPath != nullptr ? pwszPath : L"";
    if (strPath.empty())
        return pSprite;
    // A path is a list of IDs joined by dots. For "a.b.c" the sprite a is looked up first, and if
    // it is a layer the search goes on in it with "b.c". An empty path gives the sprite itself, so
    // "a." finds the layer a.
    const size_t nDot = strPath.find(L'.');
    if (nDot == std::wstring::npos)
        return pSprite->FindSpriteByID(strPath.c_str());
    KGLSprite *pChild = pSprite->FindSpriteByID(strPath.substr(0, nDot).c_str());
    if (pChild == nullptr)
        return nullptr;
    const std::wstring strRest = strPath.substr(nDot + 1);
    if (dynamic_cast<CGLGraphicsLayer *>(pChild) != nullptr)
        return FindSpriteByPath(pChild, strRest.c_str());
    // A child that is no layer gets the rest as one ID, dots included, and not as a further path.
    return pChild->FindSpriteByID(strRest.c_str());
}

CGLGraphicsLayer *CGLGraphicsLayer::FindLayerByPath(const wchar_t *pwszPath)
{
    // A null or empty path gives this layer itself. A sprite that is found but is no layer gives
    // null, just like a missing one.
    return dynamic_cast<CGLGraphicsLayer *>(FindSpriteByPath(this, pwszPath));
}

} // namespace CalvoriaGL
