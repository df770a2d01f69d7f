// Shared fixtures of the scene-graph tests: a recording context that keeps
// its transformation stack and logs the scene's calls with their values, a
// listener that logs its events by name, an independent 4 x 4 composition
// of placements, and a saving mapper attached for a scope.
#pragma once

#include "../threed/support/recording_render_context.h"

#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "threed/scene/k3d_scene.h"
#include "win32/kovara/ksys_startup.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace scene_test {

using namespace KovaraGL;

// Turns what a scene does into text lines and numbers that a test can compare with expected ones.
// SceneContext and LogListener append to string logs; a listener given the context's m_log puts
// both into one sequence, so their relative order can be checked. Homogeneous works placements out
// a second time in plain arithmetic, as a yardstick for the scene's own results. BodyOf and
// BodyStream carry an object's saved bytes out of a buffer and back into one.
inline std::string Text(const char *pszFormat, double a = 0, double b = 0, double c = 0)
{
    // Text beyond 159 characters is cut. The values arrive as doubles, so formats must use %g or
    // its kin even for integers, and %g keeps six digits: 1234567 prints as 1.23457e+06.
    char text[160];
    std::snprintf(text, sizeof(text), pszFormat, a, b, c);
    return text;
}

inline std::string Narrow(const wchar_t *pwsz)
{
    // Each wide character is cut down to a char, so only ASCII names come through unchanged. A
    // null pointer gives an empty string.
    std::string s;
    for (; pwsz != nullptr && *pwsz != 0; ++pwsz)
        s += (char)*pwsz;
    return s;
}

// Keeps the current transformation (composed as the render buffers do) and
// logs the calls of the scene's walks with their values.
class SceneContext : public threed_test::RecordingRenderContext
{
public:
    struct State
    {
        K3DMatrix m{1, 1, 1};
        K3DVector p;
    };
    std::vector<std::string> m_log;
    // Starts with one state, and PopTransformation keeps the last one, so back() is valid in the
    // methods below.
    std::vector<State> m_stack{State()};
    uint64_t m_nShading = 0;
    K3DCustomShader *m_pShader = nullptr;

    int PushTransformation() override
    {
        m_log.push_back("push");
        // The new level starts as a copy of the current one; later adds change the copy, and the
        // matching pop brings the earlier transformation back.
        m_stack.push_back(m_stack.back());
        return 0;
    }
    int PopTransformation() override
    {
        m_log.push_back("pop");
        // A pop without a push is still logged, so a test can see it, but the base state stays.
        if (m_stack.size() > 1)
            m_stack.pop_back();
        return 0;
    }
    int32_t AddMatrixTransformation(const K3DMatrix &m, const K3DVector &p, const Color3D *pColor,
                                    int32_t nTransparency) override
    {
        m_log.push_back(Describe("add", p, pColor, nTransparency));
        State &s = m_stack.back();
        // The current state is both the result and the first operand, so this relies on Compose
        // reading its inputs before it overwrites them.
        K3DScenePlacement::Compose(s.m, s.p, s.m, s.p, m, p);
        return 0;
    }
    int32_t SetMatrixTransformation(const K3DMatrix &m, const K3DVector &p, const Color3D *pColor,
                                    int32_t nTransparency) override
    {
        m_log.push_back(Describe("set", p, pColor, nTransparency));
        // Replaces the top state instead of composing with it; the levels below keep theirs for
        // later pops.
        m_stack.back().m = m;
        m_stack.back().p = p;
        return 0;
    }
    int32_t GetMatrixTransformation(K3DMatrix &m, K3DVector &p, Color3D *, int32_t *) override
    {
        m = m_stack.back().m;
        p = m_stack.back().p;
        return 0;
    }
    int32_t SetOptionalFeature(int32_t nFeature, int32_t nParam, const void *, uint32_t) override
    {
        m_log.push_back(Text("feature %g %g", nFeature, nParam));
        return 0;
    }
    uint64_t GetShadingFlag() override { return m_nShading; }
    void SetShadingFlag(uint32_t nLow, uint32_t nHigh) override
    {
        m_log.push_back(Text("shading %g %g", nLow, nHigh));
        // High 1 and low 2 are kept as 0x100000002, which GetShadingFlag then returns whole.
        m_nShading = ((uint64_t)nHigh << 32) | nLow;
    }
    K3DCustomShader *GetCustomShader() override { return m_pShader; }
    int32_t AttachCustomShader(K3DCustomShader *pShader) override
    {
        m_log.push_back(pShader != nullptr ? "shader on" : "shader off");
        // The pointer is stored without taking a reference here, so the shader must outlive its
        // use through GetCustomShader. Null detaches.
        m_pShader = pShader;
        return 0;
    }
    int32_t SetCustomShaderUniform(const wchar_t *pwszName, int32_t nType, const void *, uint32_t nCount) override
    {
        // Name, type and count are logged, but not the uniform's data.
        m_log.push_back("uniform " + Narrow(pwszName) + Text(" %g %g", nType, nCount));
        return 0;
    }
    int DrawImage(const KGLPaintParam &param, KGLImageObject *, const KGLImageRect *) override
    {
        m_log.push_back(Text("image %g", param.nTransparency));
        return 0;
    }

    // The transparency is logged only together with a colour. Position (1, 2, 3), colour 0xFF8040
    // and transparency 0 give "add (1 2 3) 00FF8040 0"; without a colour the text ends at the
    // bracket.
    static std::string Describe(const char *pszKind, const K3DVector &p, const Color3D *pColor, int32_t nTransparency)
    {
        std::string s = std::string(pszKind) + Text(" (%g %g %g)", p.x, p.y, p.z);
        if (pColor != nullptr)
        {
            char text[40];
            std::snprintf(text, sizeof(text), " %08X %u", (unsigned)pColor->rgbMul, (unsigned)nTransparency);
            s += text;
        }
        return s;
    }
};

// Logs every event with the name of the object it belongs to.
class LogListener : public K3DSceneItemEventListener
{
public:
    LogListener(std::vector<std::string> &log, const char *pszName) : m_log(log), m_name(pszName) {}
    int32_t OnAttachRenderDevice(K3DRenderDevice *) override
    {
        m_log.push_back(m_name + " attach");
        return m_nAttachResult;
    }
    void OnPostUpdate(K3DScene *, int32_t nClass) override { m_log.push_back(m_name + Text(" prepare %g", nClass)); }
    void OnItemCollision(K3DScene *, K3DCollision *) override { m_log.push_back(m_name + " collision"); }
    void OnItemRender(K3DScene *, K3DRenderContextInterface *, uint32_t, uint32_t) override
    {
        m_log.push_back(m_name + " render");
    }
    void OnBeginRender(K3DScene *, K3DRenderContextInterface *, uint32_t, uint32_t) override
    {
        m_log.push_back(m_name + " begin");
    }
    void OnEndRender(K3DScene *, K3DRenderContextInterface *, uint32_t, uint32_t) override
    {
        m_log.push_back(m_name + " end");
    }
    // The answer of OnAttachRenderDevice; a test can change it to see how the scene reacts.
    int32_t m_nAttachResult = 0;

private:
    // A reference, so the log must outlive the listener.
    std::vector<std::string> &m_log;
    std::string m_name;
};

// A 4 x 4 homogeneous matrix, composed independently of the scene's code.
struct Homogeneous
{
    double a[4][4] = {};

    static Homogeneous Identity()
    {
        Homogeneous h;
        for (int i = 0; i < 4; ++i)
            h.a[i][i] = 1;
        return h;
    }
    static Homogeneous Of(const K3DMatrix &m, const K3DVector &p)
    {
        Homogeneous h = Identity();
        // Reads the nine elements as one array in row order, which needs them to lie next to each
        // other as doubles: row 1, column 2 is pm[5].
        const double *pm = &m.m00;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                h.a[i][j] = pm[3 * i + j];
        // The position goes into the last column, so points are column vectors and in a product A
        // * B the right-hand B acts first.
        h.a[0][3] = p.x;
        h.a[1][3] = p.y;
        h.a[2][3] = p.z;
        return h;
    }
    Homogeneous operator*(const Homogeneous &b) const
    {
        // The sums below rely on the zeros that the member initializer gives r.
        Homogeneous r;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                for (int k = 0; k < 4; ++k)
                    r.a[i][j] += a[i][k] * b.a[k][j];
        return r;
    }
    // The inverse by Gauss-Jordan elimination with partial pivoting.
    Homogeneous Inverse() const
    {
        double m[4][8];
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 8; ++j)
                m[i][j] = j < 4 ? a[i][j] : (j - 4 == i ? 1 : 0);
        for (int c = 0; c < 4; ++c)
        {
            // Only rows from c down may be swapped in, because those above already hold finished
            // pivots. The matrix must be invertible, or d below becomes zero.
            int pivot = c;
            for (int r = c + 1; r < 4; ++r)
                if (std::fabs(m[r][c]) > std::fabs(m[pivot][c]))
                    pivot = r;
            for (int j = 0; j < 8; ++j)
                std::swap(m[c][j], m[pivot][j]);
            const double d = m[c][c];
            for (int j = 0; j < 8; ++j)
                m[c][j] /= d;
            for (int r = 0; r < 4; ++r)
                if (r != c)
                {
                    // Copied first, because the loop sets m[r][c] itself to zero while later
                    // columns still need the factor.
                    const double f = m[r][c];
                    for (int j = 0; j < 8; ++j)
                        m[r][j] -= f * m[c][j];
                }
        }
        Homogeneous r;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                r.a[i][j] = m[i][j + 4];
        return r;
    }
    // The largest difference from the pair.
    double Distance(const K3DMatrix &m, const K3DVector &p) const
    {
        const Homogeneous h = Of(m, p);
        double d = 0;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                d = std::max(d, std::fabs(h.a[i][j] - a[i][j]));
        return d;
    }
};

// A rotation about an axis by an angle, scaled per axis afterwards.
inline K3DMatrix RotationScale(double ax, double ay, double az, double angle, double sx, double sy, double sz)
{
    // The formula below needs an axis of length one; a zero axis would divide by zero.
    const double n = std::sqrt(ax * ax + ay * ay + az * az);
    ax /= n, ay /= n, az /= n;
    const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    // A quarter turn about z has c = 0, s = 1, t = 1 and gives the rows (0 -1 0), (1 0 0), (0 0
    // 1), which take x to y.
    K3DMatrix r(t * ax * ax + c, t * ax * ay - s * az, t * ax * az + s * ay, t * ax * ay + s * az, t * ay * ay + c,
                t * ay * az - s * ax, t * ax * az - s * ay, t * ay * az + s * ax, t * az * az + c);
    return K3DMatrix(sx, sy, sz) * r;
}

// The system library started for a scope (thread storage, stock threads).
struct SystemScope
{
    SystemScope() { KSystem::Initialize(); }
    ~SystemScope() { KSystem::Finalize(); }
    // A copy would call Finalize a second time for one Initialize.
    SystemScope(const SystemScope &) = delete;
    SystemScope &operator=(const SystemScope &) = delete;
};

// A saving mapper attached to the calling thread for a scope.
class AttachedMapper : private SystemScope, public KGLObjectSavingMapper
{
public:
    // SystemScope is the first base, so the library is running before the mapper is built and is
    // finalized after the mapper is gone.
    AttachedMapper() { Attach(); }
};

// The bytes of a body written into a fresh buffer.
inline std::vector<uint8_t> BodyOf(KGLObject &object, int &nResult)
{
    KSystem::KSmartBuffer buffer;
    // The bytes are returned whatever the result is, so the caller has to check nResult as well.
    nResult = object.SaveObject(&buffer);
    std::vector<uint8_t> bytes((size_t)buffer.GetLength());
    if (!bytes.empty())
        buffer.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    return bytes;
}

// A stream over the bytes, from their start.
class BodyStream : public KSystem::KSmartBuffer
{
public:
    explicit BodyStream(const std::vector<uint8_t> &bytes)
    {
        if (!bytes.empty())
            Write(bytes.data(), (uint32_t)bytes.size());
        // Writing leaves the position behind the last byte; without the rewind a reader would
        // start at the end.
        Seek(0, 0);
    }
};

} // namespace scene_test
