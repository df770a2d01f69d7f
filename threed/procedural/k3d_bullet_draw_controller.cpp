// The bullet drawer: its parameters, the target lookup and the instances it
// hands to the target for every live bullet.
#include "threed/procedural/k3d_bullet_draw_controller.h"

#include "threed/composer/extra/k3d_particle_serializer.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"

#include <cmath>
#include <cwchar>

// Once per render pass the live bullets are turned into parallel arrays of points, frame numbers,
// colours and either matrices or sizes, which are handed to the render target in one call. The
// target is found by name in the owner's composition, when the name changes or the composition is
// attached, and it decides which of two forms is used: instances with a matrix and a trail of
// points, or plain sprites. The arrays are scratch members that keep their storage between passes,
// and they must be reserved for the worst case before the loop writes to them unchecked.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DBulletDrawController, KovaraGL::K3DBulletItemInterface::BulletController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef K3DBulletItemInterface::Bullet Bullet;

const double kPi = 3.14159265358979323846;

const Desc kDrawerParameters[] = {
    {L"render_target", K3DSceneComposer::typeCommand, 5, L"描画ターゲット", L"描画ターゲットアイテムを指定します", 0,
     0.0, 1.0},
    {L"render_position", K3DSceneComposer::typeReal, 1, L"描画位置", L"軌道上の描画位置を指定します", 0, 0.0, 1.0},
    {L"render_zoom", K3DSceneComposer::typeReal, 1, L"描画拡大率", L"拡大比率を指定します", 0, 0.0, 1.0},
    {L"enable_rot", K3DSceneComposer::typeBool, 1, L"回転有効", L"回転処理を有効にします", 0, 0.0, 1.0},
    {L"rot_for_dir", K3DSceneComposer::typeBool, 1, L"進行方向へ回転", nullptr, 0, 0.0, 1.0},
    {L"rot_for_angle", K3DSceneComposer::typeDirection, 1, L"回転基準方向", L"基準となる回転方向", 0, 0.0, 1.0},
    {L"rot_axis", K3DSceneComposer::typeString, 0xD, L"回転軸", L"回転速度で動的に回転させる場合の回転軸", 0, 0.0, 1.0},
    {L"rot_speed", K3DSceneComposer::typeReal, 1, L"回転速度", L"回転速度 [deg/sec]", 0, 0.0, 1.0},
};

K3DFloatVector ToFloat(const K3DVector &v)
{
    return K3DFloatVector((float)v.x, (float)v.y, (float)v.z);
}

// Mt·q + Tt in floats.
K3DFloatVector4 ToTarget(const K3DMatrix &Mt, const K3DVector &Tt, const K3DVector &q)
{
    K3DVector r;
    Mt.TransformVector(r, q);
    K3DFloatVector4 p;
    p.x = (float)(r.x + Tt.x);
    p.y = (float)(r.y + Tt.y);
    p.z = (float)(r.z + Tt.z);
    p.w = 0;
    return p;
}

// Column c of a float matrix, read and written as a vector.
K3DFloatVector Column(const K3DFloatMatrix &m, int c)
{
    // The elements are addressed as one run from m00 with four floats to a row, so column 1 is
    // elements 1, 5 and 9. SetColumn and the size scaling in OnRenderScene rely on the same
    // layout.
    const float *p = &m.m00;
    return K3DFloatVector(p[c], p[4 + c], p[8 + c]);
}

void SetColumn(K3DFloatMatrix &m, int c, const K3DFloatVector &v)
{
    float *p = &m.m00;
    p[c] = v.x;
    p[4 + c] = v.y;
    p[8 + c] = v.z;
}

// Turns the columns a and b by the angle: a ← cos·a − sin·b,
// b ← cos·b + sin·a.
void Spin(K3DFloatMatrix &m, int a, int b, float s, float c)
{
    // Both columns are copied before either is written, because the new b needs the old a. A
    // quarter turn with s = 1 and c = 0 makes a the old -b and b the old a.
    const K3DFloatVector ca = Column(m, a), cb = Column(m, b);
    SetColumn(m, a, K3DFloatVector(c * ca.x - s * cb.x, c * ca.y - s * cb.y, c * ca.z - s * cb.z));
    SetColumn(m, b, K3DFloatVector(c * cb.x + s * ca.x, c * cb.y + s * ca.y, c * cb.z + s * ca.z));
}

} // namespace

const wchar_t *const K3DBulletDrawController::s_axisNames[axisCount] = {L"x", L"y", L"z", L"w"};

// With these defaults a bullet is drawn at its current position and, in the instance form, faces
// the camera. Axis w has no spin branch in OnRenderScene, so a speed has no effect until x, y or z
// is chosen.
K3DBulletDrawController::K3DBulletDrawController()
    : BulletController(L"bullet_drawer"), m_renderPosition(0.0), m_renderZoom(1.0), m_rotForAngle(0, 0, 1),
      m_rotSpeed(0.0), m_rotAxis(axisW), m_enableRot(false), m_rotForDir(false)
{
    for (const Desc &desc : kDrawerParameters)
        AddParameter(desc);
}

K3DBulletDrawController::~K3DBulletDrawController() = default;

NSLObject *K3DBulletDrawController::CreateObject()
{
    return static_cast<K3DSceneComposer::Controller *>(new K3DBulletDrawController);
}

K3DSceneComposer::Composition *K3DBulletDrawController::GetOwnerComposition() const
{
    // Null while the owner is not an item or has no composition. ResolveTarget takes that as no
    // target, and GetParameterOptions then lists nothing.
    K3DSceneComposer::ItemSerializer *pItem = KSystem::TypedCast<K3DSceneComposer::ItemSerializer>(GetOwner());
    return pItem != nullptr ? pItem->GetComposition() : nullptr;
}

K3DParticleRenderTarget *K3DBulletDrawController::GetRenderTarget() const
{
    // The reference keeps the item as a plain object, so dynamic_cast is needed to cross to the
    // render target interface.
    return dynamic_cast<K3DParticleRenderTarget *>(m_renderTarget.GetReference());
}

// The reference ends up as an item that implements the render target interface or as null, so a
// failed lookup also drops the previous target. The name is left as it is, and a later attach can
// try again.
void K3DBulletDrawController::ResolveTarget(K3DSceneComposer::Composition *pComposition)
{
    KSystem::KObject *pTarget = nullptr;
    if (pComposition != nullptr && m_renderTargetName.GetLength() != 0)
    {
        K3DSceneComposer::ItemSerializer *pItem = pComposition->FindItemInScope(m_renderTargetName.GetTerminatedText());
        if (dynamic_cast<K3DParticleRenderTarget *>(pItem) != nullptr)
            pTarget = pItem;
    }
    m_renderTarget.SetReference(pTarget);
}

void K3DBulletDrawController::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex == paramRotForAngle)
        v = m_rotForAngle;
    else
        BulletController::GetParameterVector(v, nIndex);
}

void K3DBulletDrawController::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramRotForAngle)
        m_rotForAngle = v;
    else
        BulletController::SetParameterVector(nIndex, v);
}

double K3DBulletDrawController::GetParameterReal(int nIndex)
{
    if (nIndex == paramRenderPosition)
        return m_renderPosition;
    if (nIndex == paramRenderZoom)
        return m_renderZoom;
    if (nIndex == paramRotSpeed)
        return m_rotSpeed;
    return BulletController::GetParameterReal(nIndex);
}

void K3DBulletDrawController::SetParameterReal(int nIndex, double r)
{
    if (nIndex == paramRenderPosition)
        m_renderPosition = r;
    else if (nIndex == paramRenderZoom)
        m_renderZoom = r;
    else if (nIndex == paramRotSpeed)
        m_rotSpeed = r;
    else
        BulletController::SetParameterReal(nIndex, r);
}

bool K3DBulletDrawController::GetParameterBool(int nIndex)
{
    if (nIndex == paramEnableRot)
        return m_enableRot;
    if (nIndex == paramRotForDir)
        return m_rotForDir;
    return BulletController::GetParameterBool(nIndex);
}

void K3DBulletDrawController::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramEnableRot)
        m_enableRot = f;
    else if (nIndex == paramRotForDir)
        m_rotForDir = f;
    else
        BulletController::SetParameterBool(nIndex, f);
}

const wchar_t *K3DBulletDrawController::GetParameterString(int nIndex)
{
    if (nIndex == paramRenderTarget)
        return m_renderTargetName.GetTerminatedText();
    if (nIndex == paramRotAxis)
        return m_rotAxis >= 0 && m_rotAxis < axisCount ? s_axisNames[m_rotAxis] : nullptr;
    return BulletController::GetParameterString(nIndex);
}

void K3DBulletDrawController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramRenderTarget)
    {
        const wchar_t *pwszName = pwszText != nullptr ? pwszText : L"";
        const wchar_t *pwszStored = m_renderTargetName.GetTerminatedText();
        // An unchanged name skips the lookup and keeps the resolved target. Null text is compared
        // and stored as an empty name, which leaves the drawer without a target.
        if (std::wcscmp(pwszName, pwszStored != nullptr ? pwszStored : L"") != 0)
        {
            m_renderTargetName = pwszName;
            ResolveTarget(GetOwnerComposition());
        }
    }
    else if (nIndex == paramRotAxis)
    {
        // Null or a name not in the table leaves the axis as it was. The index found is the stored
        // value, so the table must follow the axis enum.
        for (int32_t i = 0; pwszText != nullptr && i < axisCount; ++i)
            if (std::wcscmp(s_axisNames[i], pwszText) == 0)
            {
                m_rotAxis = i;
                break;
            }
    }
    else
        BulletController::SetParameterString(nIndex, pwszText);
}

bool K3DBulletDrawController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramRenderTarget)
    {
        if (K3DSceneComposer::Composition *pComposition = GetOwnerComposition())
        {
            KSystem::KObjectArray<KSystem::KString> names;
            pComposition->EnumerateAllNames(names, nullptr);
            // Names are filtered with the same lookup and cast as in ResolveTarget, so a name
            // offered here is one that can be resolved as a target.
            for (uint32_t i = 0; i < names.GetLength(); ++i)
                if (dynamic_cast<K3DParticleRenderTarget *>(
                        pComposition->FindItemInScope(names.GetAt(i)->GetTerminatedText())) != nullptr)
                    options.Add(new KSystem::KString(*names.GetAt(i)));
        }
        return true;
    }
    if (nIndex == paramRotAxis)
    {
        for (int32_t i = 0; i < axisCount; ++i)
            options.Add(new KSystem::KString(s_axisNames[i]));
        return true;
    }
    return false;
}

uint32_t K3DBulletDrawController::AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer,
                                                    uint32_t nMask)
{
    uint32_t nResult = BulletController::AttachComposition(pComposition, pSerializer, nMask);
    // An empty name is not a failure and skips the lookup. The composition passed in is used, not
    // the owner's.
    if ((nMask & 0x2) != 0 && m_renderTargetName.GetLength() != 0)
    {
        ResolveTarget(KSystem::TypedCast<K3DSceneComposer::Composition>(pComposition));
        if (GetRenderTarget() == nullptr)
            nResult |= 0x2;
    }
    return nResult;
}

K3DVector K3DBulletDrawController::CameraViewDirection(K3DScene *pScene)
{
    return K3DParticleSerializer::CameraViewDirection(pScene);
}

bool K3DBulletDrawController::ReserveScratch(uint64_t nBullets, uint64_t nPoints, bool bMatrixForm)
{
    // Counts in 64 bits: a store of many bullets with long tracks must not
    // wrap into a small request.
    const uint64_t nLimit = 0x7FFFFFFFull / sizeof(K3DFloatMatrix);
    // The limit is taken from the size of a matrix and applied to points as well. Past this test
    // both counts fit in 32 bits, so the casts below lose nothing.
    if (nBullets > nLimit || nPoints > nLimit)
        return false;
    const uint32_t n = (uint32_t)nBullets, p = (uint32_t)nPoints;
    // A null buffer is a failure only when something was asked for; a request for zero elements is
    // allowed to return null.
    if (m_points.EnsureLength(p) == nullptr && p != 0)
        return false;
    if ((m_frameIndices.EnsureLength(n) == nullptr || m_colours.EnsureLength(n) == nullptr) && n != 0)
        return false;
    // Instances need a matrix and an index record per bullet, sprites a single size, so just the
    // arrays of the form in use are grown.
    if (bMatrixForm)
        return n == 0 || (m_matrices.EnsureLength(n) != nullptr && m_indexRecords.EnsureLength(n) != nullptr);
    return n == 0 || m_sizes.EnsureLength(n) != nullptr;
}

// Builds the arrays in one pass over the bullets. ppBullets may hold null entries, and a pass
// without a target or an interface draws nothing.
void K3DBulletDrawController::OnRenderScene(K3DScene *pScene, K3DBulletItemInterface *pInterface,
                                            Bullet *const *ppBullets, uint32_t n)
{
    K3DParticleRenderTarget *pTarget = GetRenderTarget();
    if (pTarget == nullptr || pInterface == nullptr)
        return;
    const bool bMatrixForm = pTarget->IsInstanceTarget();
    // An instance can take one point for its head and one for each step of its track, hence k + 1
    // per bullet: 1000 bullets with tracks of up to 99 need 100000 points. The loop does not check
    // again, so no bullet's track count may exceed this maximum.
    const uint64_t k = bMatrixForm ? pInterface->GetMaxTrackCount() : 0;
    // Growth that fails draws nothing this pass.
    if (!ReserveScratch(n, (uint64_t)n * (k + 1), bMatrixForm))
        return;

    K3DMatrix Mt(1, 1, 1);
    K3DVector Tt(0, 0, 0);
    pTarget->GetParticleTransform(Mt, Tt);
    double d = 0;
    int32_t frames = 1;
    if (pTarget->GetAnimationLength(d))
    {
        frames = pTarget->GetAnimationFrameCount();
        // A target that reports an animation but no frames is treated as a single still frame,
        // which also keeps 0 out of the modulo below.
        if (frames == 0)
            frames = 1;
    }
    const float zoom = (float)m_renderZoom;
    K3DFloatMatrix S(zoom, zoom, zoom);
    if (bMatrixForm && !m_enableRot)
    {
        // Without rotation all instances share one facing, so it is worked out once before the
        // loop. The view direction is first taken into the target's space, where the matrices are
        // used.
        K3DVector view;
        Mt.TransformVector(view, CameraViewDirection(pScene));
        S.RotateForDirection(ToFloat(view));
    }
    const double fade = pInterface->GetBulletFadeout();
    const int32_t iPosition = (int32_t)m_renderPosition;
    const double fFraction = m_renderPosition - std::floor(m_renderPosition);

    // j counts the bullets written and p the points. They run apart in the instance form, where
    // one bullet may own several points. Both move on only for bullets that are drawn, so skipped
    // ones leave no gaps.
    uint32_t j = 0, p = 0;
    for (uint32_t b = 0; b < n; ++b)
    {
        const Bullet *pBullet = ppBullets[b];
        if (pBullet == nullptr || (pBullet->m_flags & K3DBulletItemInterface::stateStopped) != 0)
            continue;
        const K3DVector *track = pBullet->Track();
        const uint32_t c = pBullet->m_trackCount;
        K3DVector q = pBullet->m_position;
        // Positions below 1e-5 mean the bullet's current position; larger ones are looked up along
        // its track.
        if (m_renderPosition >= 1e-5)
        {
            const uint32_t i = (uint32_t)m_renderPosition;
            if ((uint64_t)i < c)
            {
                // The whole part picks the track segment and the fraction blends its ends: 2.25
                // gives 0.75 of point 2 plus 0.25 of point 3. A track of count c must hold points
                // 0 to c, since the segment's end and the fallback below can both read point c.
                const K3DVector &a = track[i], &e = track[i + 1];
                q = K3DVector((1 - fFraction) * a.x + fFraction * e.x, (1 - fFraction) * a.y + fFraction * e.y,
                              (1 - fFraction) * a.z + fFraction * e.z);
            }
            else
                q = track[c];
        }
        uint32_t frame = 0;
        // The age is scaled to frames and rounded to nearest, then wrapped so the animation
        // repeats. With length 2 and 8 frames, age 1.5 gives frame 6, while age 1.9 rounds to 8
        // and wraps to frame 0.
        if (frames > 1 && d > 0)
            frame = (uint32_t)((int64_t)std::floor(pBullet->m_age / d * frames + 0.5) % frames);
        Color3D colour;
        colour.rgbMul = 0xFFFFFFFFu;
        colour.rgbAdd = 0;
        if ((pBullet->m_flags & K3DBulletItemInterface::stateEnding) != 0)
        {
            // An ending bullet fades linearly to transparent. With a fade time of 2, a state time
            // of 0.5 leaves 0.75 of 255, stored as 191. Testing for the end first also avoids
            // dividing by a fade time of 0.
            const uint32_t alpha =
                pBullet->m_stateTime >= fade ? 0u : (uint32_t)((1 - pBullet->m_stateTime / fade) * 255);
            colour.rgbMul = (colour.rgbMul & 0x00FFFFFFu) | (alpha << 24);
        }
        m_points.GetBuffer()[p] = ToTarget(Mt, Tt, q);
        m_frameIndices.GetBuffer()[j] = frame;
        m_colours.GetBuffer()[j] = colour;
        if (bMatrixForm)
        {
            // Starts from the shared camera-facing matrix. With rotation enabled it is replaced by
            // a plain zoom matrix and turned per bullet.
            K3DFloatMatrix R = S;
            if (m_enableRot)
            {
                R = K3DFloatMatrix(zoom, zoom, zoom);
                if (m_rotForDir)
                    R.RotateForDirection(ToFloat(pBullet->m_velocity));
                // The angle grows with the bullet's age, so bullets fired at different times are
                // at different points of their spin. Age 2 at a speed of 90 gives 180 degrees.
                const double a = pBullet->m_age * m_rotSpeed * kPi / 180.0;
                const float s = (float)std::sin(a), co = (float)std::cos(a);
                // Each branch mixes the two columns other than the axis itself, and z passes the
                // sine negated. Any other axis value leaves the matrix without spin.
                if (m_rotAxis == axisX)
                    Spin(R, 1, 2, s, co);
                else if (m_rotAxis == axisY)
                    Spin(R, 0, 2, s, co);
                else if (m_rotAxis == axisZ)
                    Spin(R, 0, 1, -s, co);
                // The turn to the reference direction comes after the travel direction and the
                // spin. Rotations do not commute, so changing this order changes how the bullets
                // stand.
                R.RotateForDirection(ToFloat(m_rotForAngle));
            }
            // Zoom is already in the matrix, so the product is zoom times bullet size, as in the
            // sprite form. Only the 3 by 3 part is scaled; the fourth element of each row is
            // skipped.
            const float size = pBullet->m_size;
            for (int row = 0; row < 3; ++row)
                for (int col = 0; col < 3; ++col)
                    (&R.m00)[row * 4 + col] *= size;
            m_matrices.GetBuffer()[j] = R;
            uint32_t nPoints = 1;
            // The trail runs from the drawn position to the end of the track. At position 2.25 on
            // a track of count 5 there are 4 points: the blended head, then track points 3, 4 and
            // 5. At or past the end only the head remains.
            if (iPosition >= 0 && (uint32_t)iPosition < c)
                nPoints = c - (uint32_t)iPosition + 1;
            // The record ties this instance to its run in the shared point array, from index p for
            // nPoints entries. It has to be written before p moves on.
            m_indexRecords.GetBuffer()[j] = K3DParticleRenderTarget::Range{p, nPoints, 0};
            // The trail goes into target space as the first point does.
            for (uint32_t t = 1; t < nPoints; ++t)
                m_points.GetBuffer()[p + t] = ToTarget(Mt, Tt, track[(uint32_t)iPosition + t]);
            p += nPoints;
        }
        else
        {
            m_sizes.GetBuffer()[j] = (float)(m_renderZoom * pBullet->m_size);
            ++p;
        }
        ++j;
    }
    // When every bullet was skipped the target is not called at all.
    if (j == 0)
        return;
    // Entry i of each per-bullet array belongs to the same bullet, and j is the number of bullets
    // rather than of points. The pointers lead into the scratch arrays, which the next pass
    // overwrites.
    if (bMatrixForm)
        pTarget->SetParticleInstances(j, m_points.GetBuffer(), m_indexRecords.GetBuffer(), m_frameIndices.GetBuffer(),
                                      m_colours.GetBuffer(), m_matrices.GetBuffer());
    else
        pTarget->SetParticleSprites(j, m_points.GetBuffer(), m_frameIndices.GetBuffer(), m_colours.GetBuffer(),
                                    m_sizes.GetBuffer(), nullptr, nullptr);
}

} // namespace KovaraGL
