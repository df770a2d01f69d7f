// The instance_entry controller: one instance from its parameters.
#include "threed/composer/extra/k3d_instance_entry_controller.h"

#include <cmath>

// Keeps one instance record ready for the instancing serializer. Position, rotation and zoom are
// held apart and combined into the record's matrix by RebuildInstance whenever a setter changes
// one of them; the colours are written straight into the record's colour pair, with the
// transparency in the top byte of the multiplier. GetInstanceEntries then lends out pointers to
// the finished record, so a collection does no computing here.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DInstanceEntryController, KovaraGL::K3DSceneComposer::Controller)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;
typedef SC::ParameterDesc Desc;

// The order must follow the param enum, since the getters and setters switch on the index of these
// descriptors.
const Desc kEntryParameters[] = {
    {L"position", SC::typeVector, 2, L"位置", nullptr, 0, 0, 0},
    {L"rotation", SC::typeRotation, 0, L"回転", nullptr, 0, 0, 0},
    {L"zoom", SC::typeScale, 0, L"拡大", nullptr, 0, 0, 0},
    {L"transparency", SC::typeReal, Desc::flagRange, L"透明度", nullptr, 0, 0.0, 1.0},
    {L"color_mul", SC::typeColor, 0, L"乗算色", nullptr, 0, 0, 0},
    {L"color_add", SC::typeColor, 0, L"加算色", nullptr, 0, 0, 0},
};

// Components come out in 0 to 255, without the top byte: 0x80FF4000 gives (255, 64, 0).
K3DVector RGBOf(uint32_t c)
{
    return K3DVector((double)((c >> 16) & 0xFF), (double)((c >> 8) & 0xFF), (double)(c & 0xFF));
}

} // namespace

// RebuildInstance is not called here, so the starting matrix has to agree with the starting
// position, rotation and zoom. The starting colour is opaque white with nothing added.
K3DInstanceEntryController::K3DInstanceEntryController()
    : Controller(L"instance_entry"), m_position(0, 0, 0), m_rotation(1, 1, 1), m_zoom(1, 1, 1), m_instance(1, 1, 1, 1),
      m_color(0xFFFFFFFFu, 0)
{
    for (const Desc &desc : kEntryParameters)
        AddParameter(desc);
}

K3DInstanceEntryController::~K3DInstanceEntryController() {}

NSLObject *K3DInstanceEntryController::CreateObject()
{
    return static_cast<SC::Controller *>(new K3DInstanceEntryController);
}

void K3DInstanceEntryController::RebuildInstance()
{
    const float *rows[3] = {&m_rotation.m00, &m_rotation.m10, &m_rotation.m20};
    const float zoom[3] = {m_zoom.x, m_zoom.y, m_zoom.z};
    const float position[3] = {m_position.x, m_position.y, m_position.z};
    for (int i = 0; i < 3; ++i)
    {
        // Zoom j scales column j, so an instance is zoomed along its own axes first and then
        // rotated. Scaling the rows would instead stretch it along the axes of the item.
        for (int j = 0; j < 3; ++j)
            m_instance.m[i][j] = zoom[j] * rows[i][j];
        m_instance.m[i][3] = position[i];
    }
    m_instance.m[3][0] = m_instance.m[3][1] = m_instance.m[3][2] = 0.0f;
    m_instance.m[3][3] = 1.0f;
}

void K3DInstanceEntryController::SetPosition(const K3DFloatVector &v)
{
    m_position = v;
    RebuildInstance();
}

void K3DInstanceEntryController::SetRotation(const K3DFloatMatrix &m)
{
    m_rotation = m;
    // The padding is no part of the rotation; zeroing it keeps whatever the caller's copy held
    // there out of this one.
    m_rotation.pad0 = m_rotation.pad1 = m_rotation.pad2 = 0.0f;
    RebuildInstance();
}

void K3DInstanceEntryController::SetZoom(const K3DFloatVector &v)
{
    m_zoom = v;
    RebuildInstance();
}

void K3DInstanceEntryController::GetInstance(K4DFloatMatrix &matrix, Color3D &color) const
{
    matrix = m_instance;
    color = m_color;
}

void K3DInstanceEntryController::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    if (nIndex != paramRotation)
    {
        Controller::GetParameterMatrix(m, nIndex);
        return;
    }
    m = K3DMatrix(m_rotation.m00, m_rotation.m01, m_rotation.m02, m_rotation.m10, m_rotation.m11, m_rotation.m12,
                  m_rotation.m20, m_rotation.m21, m_rotation.m22);
}

void K3DInstanceEntryController::GetParameterVector(K3DVector &v, int nIndex)
{
    switch (nIndex)
    {
    case paramPosition:
        v = K3DVector(m_position.x, m_position.y, m_position.z);
        break;
    case paramZoom:
        v = K3DVector(m_zoom.x, m_zoom.y, m_zoom.z);
        break;
    case paramColorMul:
        v = RGBOf(m_color.rgbMul);
        break;
    case paramColorAdd:
        v = RGBOf(m_color.rgbAdd);
        break;
    default:
        Controller::GetParameterVector(v, nIndex);
        break;
    }
}

double K3DInstanceEntryController::GetParameterReal(int nIndex)
{
    // The opacity is stored in one byte, so values come back in steps of 1/255: 0.5 is stored as
    // 128 and read as about 0.498.
    if (nIndex == paramTransparency)
        return 1.0 - (double)(m_color.rgbMul >> 24) / 255.0;
    return Controller::GetParameterReal(nIndex);
}

void K3DInstanceEntryController::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex != paramRotation)
    {
        Controller::SetParameterMatrix(nIndex, m);
        return;
    }
    SetRotation(K3DFloatMatrix(m));
}

void K3DInstanceEntryController::SetParameterVector(int nIndex, const K3DVector &v)
{
    switch (nIndex)
    {
    case paramPosition:
        SetPosition(K3DFloatVector((float)v.x, (float)v.y, (float)v.z));
        break;
    case paramZoom:
        SetZoom(K3DFloatVector((float)v.x, (float)v.y, (float)v.z));
        break;
    case paramColorMul:
        // The top byte belongs to the transparency parameter and must survive a change of colour.
        m_color.rgbMul = (m_color.rgbMul & 0xFF000000u) | (k3dVectorToRGB(v) & 0x00FFFFFFu);
        break;
    case paramColorAdd:
        m_color.rgbAdd = k3dVectorToRGB(v) & 0x00FFFFFFu;
        break;
    default:
        Controller::SetParameterVector(nIndex, v);
        break;
    }
}

void K3DInstanceEntryController::SetParameterReal(int nIndex, double r)
{
    if (nIndex != paramTransparency)
    {
        Controller::SetParameterReal(nIndex, r);
        return;
    }
    // NaN counts as opaque.
    const double x = r > 0.0 ? (r < 1.0 ? r : 1.0) : 0.0;
    // With x held to 0 to 1 the result lies in 0 to 255 and fits the top byte. For 0.5, 127.5 is
    // rounded away from zero to 128.
    const uint32_t nOpacity = (uint32_t)std::lround(255.0 - 255.0 * x);
    m_color.rgbMul = (m_color.rgbMul & 0x00FFFFFFu) | (nOpacity << 24);
}

// The pointers lead into this controller and are good only while it lives; later parameter changes
// show through them. CollectInstances has the entry copied at once.
int32_t K3DInstanceEntryController::GetInstanceEntries(const K4DFloatMatrix *&pMatrices, const Color3D *&pColors)
{
    pMatrices = &m_instance;
    pColors = &m_color;
    return 1;
}

} // namespace KovaraGL
