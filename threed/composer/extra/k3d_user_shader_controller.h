// The user shader: an item drawn with a shader the composition's author
// supplies as a shader-definition asset, its uniforms shown as ordinary
// controller parameters (edited, stored in the document and animated by
// sequencers like any other).
//
// K3DUserShaderSerializer holds the uniform parameters of one shader for
// the controller that embeds it: one row per scalar uniform or per element
// of an array uniform, keyed "ufid_NAME" or "ufeid_NAME_INDEX", the
// descriptors appended to the controller's own from a first index on, the
// typed access by descriptor index, and the upload of every value before a
// draw.  The "user_shader" controller embeds it, and so can any controller
// that draws with a user shader (a level-of-detail shader passes its own
// descriptor flag word).
//
// K3DUserShaderController ("user_shader"): parameter 0 "shader_id" names
// the asset, 1 is "target_class", 2 and up the uniforms.  Before each draw
// of its item (not in the shadow pass) it selects the shader's program for
// the context's render device (built once per device by the asset) and
// uploads the uniforms.  A program that does not build is reported and
// traced once per device and uniform build, not on every draw.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/extra/k3d_common_shader_controller.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_user_shader.h"

#include <cstdint>

namespace KovaraGL {

class KGLImageObject;
class K3DCustomShader;
class K3DRenderBufferInterface;
class K3DRenderContextInterface;
class K3DRenderDevice;

class NSL_EXPORT K3DUserShaderSerializer
{
public:
    // Uniform types of a shader definition.
    enum : int32_t
    {
        uniformInt = 0,
        uniformFloat = 1,
        uniformVec2 = 2,
        uniformVec3 = 3,
        uniformVec4 = 4,
        uniformMat2 = 5,
        uniformMat3 = 6,
        uniformMat4 = 7,
        uniformSampler = 8,
    };
    // Descriptor flags added to the caller's flag word.
    enum : uint32_t
    {
        flagsSelector = 0x0C,
        flagsSampler = 0x04,
        // The flag word of the user_shader controller: group 1.
        userShaderFlags = 0x1000,
    };
    // The size of a row's value block: 16 doubles.
    enum : uint32_t
    {
        valueDoubles = 16,
    };

    struct Option
    {
        KSystem::KString strName;
        int64_t nNumber;
    };

    // One scalar uniform, or one element of an array uniform.
    struct UniformRow
    {
        UniformRow();
        ~UniformRow();

        KSystem::KString key;
        KSystem::KString displayName;
        int32_t parameterType;
        int32_t uniformType;
        int32_t timerDriven;
        int32_t uniformIndex;
        int32_t elementIndex;
        // Doubles (matrix 9, vector 3, 4-vector 4, 2-vector 2, 4x4 matrix
        // 16, real 1), or a 32-bit integer at the start.
        double value[valueDoubles];
        KSystem::KString textureName;
        // The texture of a sampler row; the reference keeps the asset it
        // came from alive.
        KGLImageObject *texture;
        KSystem::KSyncReference textureHolder;
        KSystem::KObjectArray<Option> options;
        // The descriptor's texts (the "name" and "desc" children).
        KSystem::KString label;
        KSystem::KString help;
        uint32_t flags;
        double minimum;
        double maximum;

        int32_t GetInteger() const;
        void SetInteger(int32_t n);
    };

    explicit K3DUserShaderSerializer(int nFirstIndex);
    K3DUserShaderSerializer(const K3DUserShaderSerializer &) = delete;
    K3DUserShaderSerializer &operator=(const K3DUserShaderSerializer &) = delete;
    ~K3DUserShaderSerializer();

    // Rebuilds the uniform parameters of the controller from the shader
    // (none without one): the descriptors and sequencers from the first
    // index on go, every uniform gets its rows and descriptors (flags from
    // nFlags), and the values start from the definition's defaults, or,
    // without reset, from the rows that stood at the same places for the
    // same uniforms.  The program is obtained again at the next draw.
    void BuildUniformParameters(K3DSceneComposer::Controller *pController, K3DSceneComposer *pComposer,
                                const wchar_t *pwszShaderId, K3DSceneComposer::UserShader *pShader, uint32_t nFlags,
                                bool bReset);

    // The uniform parameters' value texts and sequencers by key, kept across
    // a rebuild.
    struct SavedValue
    {
        SavedValue() : pSequencer(nullptr) {}
        ~SavedValue();
        KSystem::KString strKey;
        KSystem::KString strValue;
        K3DSceneComposer::Sequencer *pSequencer;
    };
    typedef KSystem::KObjectArray<SavedValue> SavedValues;
    void SaveUniformValues(K3DSceneComposer::Controller *pController, SavedValues &saved);
    // Writes the saved values back to the keys that exist again and moves
    // their sequencers there; the list is emptied.
    void RestoreUniformValues(K3DSceneComposer::Controller *pController, SavedValues &saved);

    // Selects the program for the context's device and uploads every
    // uniform; a failed build is reported through the composer once per
    // device and build.
    void ApplyUniforms(K3DRenderContextInterface *pContext, K3DSceneComposer *pComposer);

    // Typed access by descriptor index (from the first index on); an index
    // without a row answers zero, null or false and is ignored by setters.
    bool IsUniformIndex(int nIndex) const { return RowAt(nIndex) != nullptr; }
    void GetUniformMatrix(K3DMatrix &m, int nIndex) const;
    void GetUniformVector(K3DVector &v, int nIndex) const;
    double GetUniformReal(int nIndex) const;
    int32_t GetUniformInteger(int nIndex) const;
    const wchar_t *GetUniformString(int nIndex);
    uint32_t GetUniformData(void *pBuffer, uint32_t nSize, int nIndex) const;
    void SetUniformMatrix(int nIndex, const K3DMatrix &m);
    void SetUniformVector(int nIndex, const K3DVector &v);
    void SetUniformReal(int nIndex, double r);
    void SetUniformInteger(int nIndex, int32_t n);
    // A sampler's new texture name is looked up in the composer's assets.
    void SetUniformString(int nIndex, const wchar_t *pwszText, K3DSceneComposer *pComposer);
    uint32_t SetUniformData(int nIndex, const void *pData, uint32_t nSize);
    // A selector's option names (true with more than one), a sampler's
    // texture names of the composer's assets.
    bool GetUniformOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options, K3DSceneComposer *pComposer);

    // The timer of timer-driven uniforms: elapsed milliseconds.
    void Advance(int32_t nElapsed);

    int GetFirstIndex() const { return m_nFirstIndex; }
    uint32_t GetRowCount() const { return m_rows.GetLength(); }
    const UniformRow *GetRow(uint32_t nRow) const { return m_rows.GetAt(nRow); }
    K3DSceneComposer::UserShader *GetShader() const { return m_pShader; }
    K3DCustomShader *GetProgram() const { return m_pProgram; }
    double GetTimer() const { return m_timer; }

private:
    UniformRow *RowAt(int nIndex) const;
    // The row of one element of the uniform, its descriptor appended.
    UniformRow *MakeRow(const K3DRenderDevice::ShaderDescriptor::UniformDeclaration &uniform, uint32_t nUniform,
                        uint32_t nElement, uint32_t nFlags);
    void SetDefaultValue(UniformRow &row);
    // A "default" child's text in the row's text form (strings as given).
    void ParseDefault(UniformRow &row, int nIndex, const wchar_t *pwszText, K3DSceneComposer *pComposer);
    void ResolveTexture(UniformRow &row, K3DSceneComposer *pComposer);
    // False when the build failed (reported once per device and build).
    bool SelectProgram(K3DRenderBufferInterface *pBuffer, K3DRenderDevice *pDevice, K3DSceneComposer *pComposer);
    void UploadUniform(K3DRenderBufferInterface *pBuffer, uint32_t nUniform);

    int m_nFirstIndex;
    KSystem::KString m_strShaderName;
    K3DSceneComposer::UserShader *m_pShader;
    K3DRenderDevice *m_pDevice;
    K3DCustomShader *m_pProgram;
    KSystem::KObjectArray<UniformRow> m_rows;
    KSystem::KArray<uint32_t> m_uniformFirstRow;
    double m_timer;
    // The devices whose failed build was reported since the last build of
    // the uniforms (no further report for them).
    KSystem::KArray<K3DRenderDevice *> m_reportedDevices;
};

class NSL_EXPORT K3DUserShaderController : public K3DCommonShaderController, public K3DUserShaderSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DUserShaderController)

public:
    enum : int
    {
        paramShaderId = 0,
        paramTargetClass = 1,
        firstUniformIndex = 2,
    };

    K3DUserShaderController();
    ~K3DUserShaderController() override;
    static NSLObject *CreateObject();

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    // "shader_id": a new id finds its asset and rebuilds the uniforms from
    // their defaults.
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;
    // The composer of the document being read finds the shader of a
    // "shader_id" read before the controller reaches its composition.
    int ReadXML(K3DSceneComposer *pComposer, K3DSceneComposer::Composition *pComposition,
                KSystem::KXMLDocument *pElement) override;
    // Mask bit 0 rebuilds the uniforms, keeping the values and sequencers
    // of the keys that survive.
    uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask) override;
    void Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer, int32_t nUpdate) override;
    void Apply(K3DScene *pScene, int32_t nRenderClass, K3DRenderContextInterface *pContext) override;

    const KSystem::KString &GetShaderId() const { return m_strShaderId; }

private:
    // The owner's composer, else the one of the document being read.
    K3DSceneComposer *FindComposer();

    KSystem::KString m_strShaderId;
    K3DSceneComposer *m_pReadingComposer;
};

} // namespace KovaraGL
