// KovaraGL::K3DSceneComposer: the composition document, and the scope of
// the composer's nested classes (parameters, sequencers, controllers, item
// serializers...).  Each nested class is declared here and defined in its
// own header as `class K3DSceneComposer::Name`, so that a user includes the
// headers of the classes it needs and the document need not hold their
// definitions.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_object.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace KSystem {
class KXMLDocument;
} // namespace KSystem

namespace KovaraGL {

class K3DCompositionManager;
class K3DModelPose;
class K3DModelPoseLibrary;

class NSL_EXPORT K3DSceneComposer : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DSceneComposer)

public:
    // Parameters and value texts (k3d_composer_parameter.h).
    struct ParameterDesc;
    struct PoseValue;
    class Parameter;
    class ParameterProperty;
    // Keyframe sequencers (k3d_composer_sequencer.h) and the typed ones
    // (k3d_composer_typed_sequencers.h).
    struct KeyframeRecord;
    class Sequencer;
    class MatrixSequencer;
    class RotationSequencer;
    class VectorSequencer;
    class ScalarSequencer;
    class IntegerSequencer;
    class BooleanSequencer;
    class VectorXSequencer;
    class CommandSequencer;
    class PoseSequencer;
    // Controllers and item serializers.
    class Controller;
    class ItemSerializer;
    class CommonSerializer;
    class ItemCommonSerializer;
    class ItemBasicSerializer;
    class SpaceSerializer;
    class ResourceProcedure;
    class ImageRsrcProcedure;
    // Compositions and their settings (k3d_composition.h,
    // k3d_composition_info.h); the face of an item that holds a
    // composition, and of an editor that takes the tree's reports.
    class Composition;
    class CompositionInfo;
    class CompositionHolder;
    class HostInterface;
    // The asset tree and its records (k3d_composer_assets.h), shader assets
    // (k3d_composer_user_shader.h), scenario modules
    // (k3d_composer_sub_manager.h).
    class ResourceContainer;
    class ResourceAssets;
    class ImportEntry;
    class UserShader;
    class CGLSubManager;
    class ScriptInstanceFace;

    // Value type codes of parameters; they also index the sequencer
    // factory and the raw-data sizes.
    enum : int
    {
        typeNone = -1,
        typeMatrix = 0,
        typeVector = 1,
        typeDirection = 2,
        typeScale = 3,
        typeRotation = 4,
        typeColor = 5,
        typeReal = 6,
        typeInteger = 7,
        typeBool = 8,
        typeString = 9,
        typeCommand = 10,
        typePose = 11,
        typeData = 12,
        typeMatrix4 = 13,
        typeVector4 = 14,
        typeVector2 = 15,
    };

    // The sequencer class of the type code with its starting interpolation
    // kind; null for 12, -1 and unknown codes.
    static Sequencer *CreateSequencer(int nType);
    // Whether the sequencer's class fits the type code (false for null).
    static bool IsSequencerOfType(int nType, const Sequencer *pSequencer);
    // Writes the sequencer's value at the frame into the target's parameter.
    static void ApplySequencerValue(ParameterProperty *pTarget, int nType, int nIndex, Sequencer *pSequencer, int nMode,
                                    double frame);

    explicit K3DSceneComposer(K3DCompositionManager *pManager = nullptr);
    K3DSceneComposer(const K3DSceneComposer &) = delete;
    K3DSceneComposer &operator=(const K3DSceneComposer &) = delete;
    virtual ~K3DSceneComposer();

    K3DCompositionManager *GetManager() const { return m_pManager; }
    // Through the manager's registries; null without manager.
    ItemSerializer *CreateItem(const wchar_t *pwszTypeWord);
    Controller *CreateController(const wchar_t *pwszTypeWord);

    // Styles: copies of style elements keyed by their "style_id"; a later
    // element of the same id replaces the earlier copy.  False, nothing
    // stored, for an element without id.
    bool SetStyle(KSystem::KXMLDocument *pElement);
    KSystem::KXMLDocument *FindStyle(const wchar_t *pwszStyleId) const;
    uint32_t GetStyleCount() const { return (uint32_t)m_styles.size(); }

    // A load problem: "file(line):error:message" or "error:message", and
    // ">>extra" when given, each line to the debugger output.
    virtual void ReportError(const wchar_t *pwszMessage, const wchar_t *pwszFile, int nLine, const wchar_t *pwszExtra);
    // Free text to the debugger output, as it stands.
    virtual void TraceText(const wchar_t *pwszText);

private:
    K3DCompositionManager *m_pManager;
    std::map<std::wstring, std::unique_ptr<KSystem::KXMLDocument>> m_styles;
};

// A colour parameter's components (0-255) packed as 0x00RRGGBB: each one
// rounded in single precision to the nearest integer (half to even) and
// clamped, a component that is not finite giving 0; the inverse unpacks the
// three bytes.
NSL_EXPORT uint32_t k3dVectorToRGB(const K3DVector &v);
NSL_EXPORT K3DVector k3dRGBToVector(uint32_t rgb);
// An item's transparency (0 opaque, 1 fully transparent) as its record's
// alpha: x * 256 rounded in single precision, clamped to 0..256; a value
// that is not finite gives 0.
NSL_EXPORT int32_t k3dTransparencyToAlpha(double rTransparency);

} // namespace KovaraGL
