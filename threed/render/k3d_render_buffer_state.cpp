// The render state of a render buffer: shading flags, custom shader, the
// transformation stack, uniforms, optional features and the freezing of
// that state into the stack buffer for each new entry.
#include "threed/render/k3d_render_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace KovaraGL {

namespace {

// Writes just the diagonal, so the other elements keep what the default constructor of K3DMatrix
// gives them.
K3DMatrix IdentityMatrix()
{
    K3DMatrix m;
    m.m00 = m.m11 = m.m22 = 1.0;
    return m;
}

} // namespace

// The bit of value 4 is tested first and, with bit 8, picks 2 or 3; bit 2 counts when bit 4 is
// clear. So 12 gives 3, 6 gives 2, 2 gives 1 and 8 alone gives 0. These results take up 0 to 3,
// which is why AttachCustomShader numbers its shaders from 4.
uint32_t K3DRenderBuffer::BuiltInShaderIndex(uint64_t nFlags)
{
    if (nFlags & 4)
        return (nFlags & 8) ? 3 : 2;
    return (nFlags & 2) ? 1 : 0;
}

// Drops the top node's frozen options so that the next FreezeState asks NewOptionState for a state
// matching m_options. Entries frozen earlier keep the state they point to. With an empty stack
// there is nothing to drop, because FreezeState then calls NewOptionState for each entry.
void K3DRenderBuffer::MarkStale()
{
    if (m_pTop != nullptr)
        m_pTop->pFrozenOptions = nullptr;
}

void K3DRenderBuffer::SetShadingFlag(uint32_t nFlagsLow, uint32_t nFlagsHigh)
{
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // A low half of 2 and a high half of 1 give 0x100000002.
    const uint64_t nFlags = ((uint64_t)nFlagsHigh << 32) | nFlagsLow;
    if (nFlags == m_nShadingFlags)
        return;
    m_nShadingFlags = nFlags;
    m_options.nShadingFlags = nFlags;
    // While a custom shader is attached it keeps its own index; detaching it later derives the
    // built-in index from the flags stored here.
    if (m_options.pShader == nullptr)
    {
        m_nShaderIndex = BuiltInShaderIndex(nFlags);
        MarkStale();
    }
}

uint64_t K3DRenderBuffer::GetShadingFlag()
{
    return m_nShadingFlags;
}

// m_shaderTable and m_shaderIndices run in parallel, so an insertion must hit both at the same
// offset. A shader seen before gets its old index back. If a shader at address 0x30 comes first
// and one at 0x10 second, the table becomes {0x10, 0x30} and the indices {5, 4}.
int32_t K3DRenderBuffer::AttachCustomShader(K3DCustomShader *pShader)
{
    if (pShader == m_options.pShader)
        return 0;
    m_options.pShader = pShader;
    if (pShader != nullptr)
    {
        auto it = std::lower_bound(m_shaderTable.begin(), m_shaderTable.end(), pShader);
        // The index is kept in the table's order of first use: the table is
        // sorted by pointer, the index is 4 + the count before insertion.
        if (it == m_shaderTable.end() || *it != pShader)
        {
            // Has to run before the table insertion, which changes the size counted here and may
            // invalidate the iterator that the offset comes from.
            m_shaderIndices.insert(m_shaderIndices.begin() + (it - m_shaderTable.begin()),
                                   4 + (uint32_t)m_shaderTable.size());
            // The insertion may move the storage, so the returned iterator replaces the old one
            // for the lookup below.
            it = m_shaderTable.insert(it, pShader);
        }
        m_nShaderIndex = m_shaderIndices[it - m_shaderTable.begin()];
    }
    else
        m_nShaderIndex = BuiltInShaderIndex(m_nShadingFlags);
    MarkStale();
    return 0;
}

K3DCustomShader *K3DRenderBuffer::GetCustomShader()
{
    return m_options.pShader;
}

void K3DRenderBuffer::SetOffsetBorderColor(uint32_t rgbColor)
{
    // An unchanged value leaves the frozen options in place, so later entries go on sharing one
    // OptionState.
    if (m_options.opbBorder.rgbBorder == rgbColor)
        return;
    m_options.opbBorder.rgbBorder = rgbColor;
    MarkStale();
}

void K3DRenderBuffer::SetOffsetBorderCoefficient(float fpCoefficient1, float fpCoefficient2)
{
    if (m_options.opbBorder.fpCoefficient[0] == fpCoefficient1 &&
        m_options.opbBorder.fpCoefficient[1] == fpCoefficient2)
        return;
    m_options.opbBorder.fpCoefficient[0] = fpCoefficient1;
    m_options.opbBorder.fpCoefficient[1] = fpCoefficient2;
    MarkStale();
}

int32_t K3DRenderBuffer::SetOptionalFeature(int32_t nFeature, int32_t nParam, const void *pBlock, uint32_t nBlockSize)
{
    switch (nFeature)
    {
    case featureOffsetBorder: {
        if (nBlockSize < featureOffsetBorderBlockSize || pBlock == nullptr)
            return 3;
        uint32_t rgb;
        float f[2];
        // The block may be unaligned, so its fields are copied out: the colour from bytes 0 to 3,
        // the two coefficients from bytes 4 to 11.
        std::memcpy(&rgb, pBlock, 4);
        std::memcpy(f, static_cast<const uint8_t *>(pBlock) + 4, 8);
        SetOffsetBorderColor(rgb);
        SetOffsetBorderCoefficient(f[0], f[1]);
        return 0;
    }
    case featureFaceCulling:
    case featureDepthMask:
    case featureBlendOperation: {
        // The three integer options share one path through a reference to the chosen field.
        int32_t &field = nFeature == featureFaceCulling  ? m_options.faceCulling
                         : nFeature == featureDepthMask ? m_options.depthMask
                                                        : m_options.blendOp;
        if (field != nParam)
        {
            field = nParam;
            MarkStale();
        }
        return 0;
    }
    case featureContextSet: {
        if (nBlockSize < featureContextSetBlockSize || pBlock == nullptr)
            return 3;
        OptionalContextSet set;
        std::memcpy(&set, pBlock, sizeof set);
        bool bChanged = false;
        // A field is taken when its bit in the mask is set and is otherwise ignored. Changes are
        // gathered in bChanged, so the whole set costs at most one MarkStale.
        const uint32_t m = set.nOptionMask;
        if ((m & optionShadingFlag) && set.nShadingFlags != m_options.nShadingFlags)
        {
            m_options.nShadingFlags = m_nShadingFlags = set.nShadingFlags;
            bChanged = true;
        }
        if ((m & optionCustomShader) && set.pShader != m_options.pShader)
        {
            m_options.pShader = set.pShader;
            bChanged = true;
        }
        if (m & optionBorderParam)
        {
            // The border is compared as raw bytes and stored either way, but a difference counts
            // as a change only while bit 0x80000 of the flags is set. Flags from the same block
            // were applied above, so the new ones decide.
            const bool bDiffers = std::memcmp(&set.opbBorder, &m_options.opbBorder, sizeof set.opbBorder) != 0;
            m_options.opbBorder = set.opbBorder;
            if (bDiffers && (m_options.nShadingFlags & 0x80000))
                bChanged = true;
        }
        auto take = [&](uint32_t bit, auto &dst, const auto &src) {
            if ((m & bit) && dst != src)
            {
                dst = src;
                bChanged = true;
            }
        };
        take(optionFaceCulling, m_options.faceCulling, set.faceCulling);
        take(optionDepthMask, m_options.depthMask, set.depthMask);
        take(optionBlendOperation, m_options.blendOp, set.blendOp);
        take(optionPointSize, m_options.pointSize, set.pointSize);
        take(optionLineWidth, m_options.lineWidth, set.lineWidth);
        if (bChanged)
            MarkStale();
        return 0;
    }
    // The order priority is not part of m_options, so it is kept on the buffer and on the top
    // node, from where PushTransformation and PopTransformation carry it.
    case featureOrderPriority:
        m_nOrderPriority = nParam;
        if (m_pTop != nullptr)
            m_pTop->nOrderPriority = nParam;
        return 0;
    case featurePointSize:
    case featureLineWidth: {
        if (nBlockSize != featurePointSizeBlockSize || pBlock == nullptr)
            return 0;
        float f;
        std::memcpy(&f, pBlock, 4);
        float &field = nFeature == featurePointSize ? m_options.pointSize : m_options.lineWidth;
        if (field != f)
        {
            field = f;
            MarkStale();
        }
        return 0;
    }
    default:
        return 1;
    }
}

int32_t K3DRenderBuffer::GetOptionalFeature(int32_t nFeature, int32_t, void *pBlock, uint32_t nBlockSize)
{
    // Copies exactly n bytes; a larger block keeps its remaining bytes, and a short or null one is
    // refused with 3 before anything is written.
    auto put = [&](const void *p, uint32_t n) -> int32_t {
        if (nBlockSize < n || pBlock == nullptr)
            return 3;
        std::memcpy(pBlock, p, n);
        return 0;
    };
    switch (nFeature)
    {
    case featureOffsetBorder:
        return put(&m_options.opbBorder, featureOffsetBorderBlockSize);
    case featureFaceCulling:
        return put(&m_options.faceCulling, 4);
    case featureDepthMask:
        return put(&m_options.depthMask, 4);
    case featureBlendOperation:
        return put(&m_options.blendOp, 4);
    case featureOrderPriority:
        return put(&m_nOrderPriority, 4);
    case featurePointSize:
        return put(&m_options.pointSize, 4);
    case featureLineWidth:
        return put(&m_options.lineWidth, 4);
    default:
        return 1;
    }
}

// Takes a node from the free list before allocating one. A recycled node still holds its former
// values, so its fields are set again here. The current options go into saved, which
// ResetTransformation puts back unless a later push has overwritten them.
K3DRenderBuffer::TransformationNode *K3DRenderBuffer::NewNode()
{
    TransformationNode *pNode = m_pFreeNodes;
    if (pNode != nullptr)
        m_pFreeNodes = pNode->pNext;
    else
        pNode = new TransformationNode;
    pNode->matrix = IdentityMatrix();
    pNode->vPosition = K3DVector();
    pNode->color = Color3D(0xFFFFFF, 0);
    pNode->nTransparency = 0;
    pNode->nOrderPriority = 4;
    pNode->saved = m_options;
    pNode->pNext = nullptr;
    pNode->pFrozen = nullptr;
    pNode->pUniforms = nullptr;
    pNode->pFrozenOptions = nullptr;
    pNode->pFrozenUniforms = nullptr;
    pNode->nFrozenUniforms = 0;
    return pNode;
}

// The uniform list belongs to the node and is deleted. The frozen pointers are left alone, because
// they refer to AllocateArray blocks that entries may still use. The node itself is kept for
// NewNode.
void K3DRenderBuffer::FreeNode(TransformationNode *pNode)
{
    delete pNode->pUniforms;
    pNode->pUniforms = nullptr;
    pNode->pNext = m_pFreeNodes;
    m_pFreeNodes = pNode;
}

// Creates the first node on demand, so the setters also work on an empty stack. Callers hold
// m_lock.
K3DRenderBuffer::TransformationNode *K3DRenderBuffer::TopNode()
{
    if (m_pTop == nullptr)
        m_pTop = NewNode();
    return m_pTop;
}

// Replaces the top node's transformation instead of combining with it; a null pColor keeps the
// node's present colour.
int32_t K3DRenderBuffer::SetMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation,
                                                 const Color3D *pColor, int32_t nTransparency)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    TransformationNode *pNode = TopNode();
    pNode->matrix = matrix;
    pNode->vPosition = vTranslation;
    if (pColor != nullptr)
        pNode->color = *pColor;
    pNode->nTransparency = (uint32_t)std::clamp(nTransparency, 0, 256);
    // Forces the next FreezeState to make a new TransformationState; entries already frozen keep
    // the old one.
    pNode->pFrozen = nullptr;
    return 0;
}

int32_t K3DRenderBuffer::AddMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation,
                                                 const Color3D *pColor, int32_t nTransparency)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    // SetMatrixTransformation takes m_lock again while it is held here, so the lock must allow
    // re-entry by the same thread.
    if (m_pTop == nullptr)
        return SetMatrixTransformation(matrix, vTranslation, pColor, nTransparency);
    TransformationNode *pNode = m_pTop;
    K3DVector v = vTranslation;
    // The added translation is given in the node's present coordinates, so it must pass through
    // the matrix before that matrix is multiplied below. With a scale of 2 and a position of (10,
    // 0, 0), adding (3, 0, 0) moves the position to (16, 0, 0).
    pNode->matrix.TransformVector(v);
    pNode->vPosition = K3DVector(pNode->vPosition.x + v.x, pNode->vPosition.y + v.y, pNode->vPosition.z + v.z);
    pNode->matrix = pNode->matrix * matrix;
    if (pColor != nullptr)
        pNode->color.Combine(*pColor);
    pNode->pFrozen = nullptr;
    const uint32_t t = (uint32_t)std::clamp(nTransparency, 0, 256);
    // Multiplies the opacities, which are 256 minus the transparency. Two values of 128 give 256 -
    // ((128 * 128) >> 8) = 192; adding 0 changes nothing and adding 256 gives 256.
    pNode->nTransparency = 256 - (((256 - t) * (256 - pNode->nTransparency)) >> 8);
    return 0;
}

// An empty stack reads as the identity with neutral colour and no transparency, and still returns
// 0.
int32_t K3DRenderBuffer::GetMatrixTransformation(K3DMatrix &matrix, K3DVector &vTranslation, Color3D *pColor,
                                                 int32_t *pTransparency)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    if (m_pTop != nullptr)
    {
        matrix = m_pTop->matrix;
        vTranslation = m_pTop->vPosition;
        if (pColor != nullptr)
            *pColor = m_pTop->color;
        if (pTransparency != nullptr)
            *pTransparency = (int32_t)m_pTop->nTransparency;
    }
    else
    {
        matrix = IdentityMatrix();
        vTranslation = K3DVector();
        if (pColor != nullptr)
            *pColor = Color3D(0xFFFFFF, 0);
        if (pTransparency != nullptr)
            *pTransparency = 0;
    }
    return 0;
}

int32_t K3DRenderBuffer::PushTransformation()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    TransformationNode *pNode = NewNode();
    if (TransformationNode *pTop = m_pTop)
    {
        // Records the options and priority on the node being covered, because PopTransformation
        // restores them from there.
        pTop->saved = m_options;
        pTop->nOrderPriority = m_nOrderPriority;
        pNode->matrix = pTop->matrix;
        pNode->vPosition = pTop->vPosition;
        pNode->color = pTop->color;
        pNode->nTransparency = pTop->nTransparency;
        pNode->nOrderPriority = pTop->nOrderPriority;
        // Sharing the frozen state means that a push without changes costs no new block in the
        // stack buffer; a setter on the new node clears just that node's pointer.
        pNode->pFrozen = pTop->pFrozen;
        // The list is copied because FreeNode deletes it with its node; a shared pointer would be
        // deleted twice.
        if (pTop->pUniforms != nullptr)
            pNode->pUniforms = new std::vector<std::pair<std::wstring, K3DCustomShader::UniformValue>>(*pTop->pUniforms);
        pNode->pFrozenOptions = pTop->pFrozenOptions;
        pNode->pFrozenUniforms = pTop->pFrozenUniforms;
        pNode->nFrozenUniforms = pTop->nFrozenUniforms;
    }
    pNode->pNext = m_pTop;
    m_pTop = pNode;
    return 0;
}

// Returns 1 on an empty stack. Popping the last node leaves m_options and the priority as they
// are, since no node below holds saved values.
int32_t K3DRenderBuffer::PopTransformation()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    TransformationNode *pNode = m_pTop;
    if (pNode == nullptr)
        return 1;
    m_pTop = pNode->pNext;
    FreeNode(pNode);
    if (m_pTop != nullptr)
    {
        m_options = m_pTop->saved;
        m_nShadingFlags = m_options.nShadingFlags;
        m_nOrderPriority = m_pTop->nOrderPriority;
    }
    return 0;
}

int32_t K3DRenderBuffer::ResetTransformation()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    if (m_pTop == nullptr)
        return 0;
    while (m_pTop != nullptr)
    {
        TransformationNode *pNode = m_pTop;
        m_pTop = pNode->pNext;
        // Only the bottom node's saved state is put back; what the nodes above it saved is
        // dropped. An empty stack returns earlier and changes nothing.
        if (m_pTop == nullptr)
        {
            m_options = pNode->saved;
            m_nShadingFlags = m_options.nShadingFlags;
            m_nOrderPriority = pNode->nOrderPriority;
        }
        FreeNode(pNode);
    }
    return 0;
}

int32_t K3DRenderBuffer::SetCustomShaderUniform(const wchar_t *pwszName, int32_t nType, const void *pData,
                                                uint32_t nCount)
{
    if (pwszName == nullptr)
        return 3;
    KSystem::KCriticalSectionLock lock(&m_lock);
    TransformationNode *pNode = TopNode();
    if (pNode->pUniforms == nullptr)
        pNode->pUniforms = new std::vector<std::pair<std::wstring, K3DCustomShader::UniformValue>>;
    auto &map = *pNode->pUniforms;
    // The list is kept sorted by name, which this search relies on, and a new name is inserted at
    // the position found. Setting a name again reuses its element.
    auto it = std::lower_bound(map.begin(), map.end(), pwszName,
                               [](const auto &a, const wchar_t *b) { return a.first < b; });
    if (it == map.end() || it->first != pwszName)
        it = map.insert(it, {std::wstring(pwszName), K3DCustomShader::UniformValue()});
    // Null data or a zero count empties the value but keeps the name; FreezeState then skips it.
    if (pData == nullptr || nCount == 0)
        it->second.Clear();
    else if (it->second.Assign(nType, pData, nCount) != 0)
        return 1;
    // Both are dropped because an OptionState points at the uniform array: keeping either would
    // let later entries use old values.
    pNode->pFrozenOptions = nullptr;
    pNode->pFrozenUniforms = nullptr;
    pNode->nFrozenUniforms = 0;
    return 0;
}

// Clears the top node's list only; nodes below own separate copies and show them again after a
// pop.
int32_t K3DRenderBuffer::ResetCustomShaderUniform()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    if (m_pTop != nullptr)
    {
        delete m_pTop->pUniforms;
        m_pTop->pUniforms = nullptr;
        m_pTop->pFrozenOptions = nullptr;
        m_pTop->pFrozenUniforms = nullptr;
        m_pTop->nFrozenUniforms = 0;
    }
    return 0;
}

bool K3DRenderBuffer::GetCurrentTransformation(K3DMatrix &matrix, K3DVector &vPosition)
{
    GetMatrixTransformation(matrix, vPosition, nullptr, nullptr);
    return m_pTop != nullptr;
}

uint32_t K3DRenderBuffer::GetCurrentTransparency()
{
    return m_pTop != nullptr ? m_pTop->nTransparency : 0;
}

// Gives the node under the top one, which a pop would expose. It stays owned by the stack and may
// be reused once it is popped.
const K3DRenderBuffer::TransformationNode *K3DRenderBuffer::GetPoppedTransformation()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    return m_pTop != nullptr ? m_pTop->pNext : nullptr;
}

bool K3DRenderBuffer::GetCurrentColorTransform(Color3D &color)
{
    if (m_pTop == nullptr)
    {
        color = Color3D(0xFFFFFF, 0);
        return false;
    }
    color = m_pTop->color;
    // True when the colour would change something. The top byte is masked out, so a multiplier of
    // 0xFFFFFFFF counts as neutral while 0xFF808080 does not.
    return (color.rgbAdd & 0xFFFFFF) != 0 || (color.rgbMul & 0xFFFFFF) != 0xFFFFFF;
}

void K3DRenderBuffer::SetBaseTransformation(const K3DMatrix &matrix, const K3DVector &vPosition)
{
    m_baseMatrix = matrix;
    m_basePosition = vPosition;
}

const K3DRenderBuffer::OptionState *K3DRenderBuffer::NewOptionState(const FrozenUniform *pUniforms,
                                                                    uint32_t nUniforms)
{
    // Reuses the last state when nothing differs, with uniforms compared by address. memcmp also
    // sees padding bytes; a mismatch there merely costs an extra state.
    if (m_pLastOptionState != nullptr && m_pLastOptionState->pUniforms == pUniforms &&
        m_pLastOptionState->nUniforms == nUniforms &&
        std::memcmp(&m_pLastOptionState->options, &m_options, sizeof m_options) == 0)
        return m_pLastOptionState;
    auto *pState = static_cast<OptionState *>(AllocateArray(1, sizeof(OptionState)));
    if (pState == nullptr)
        return nullptr;
    std::memset(pState, 0, sizeof *pState);
    pState->options = m_options;
    pState->pUniforms = pUniforms;
    pState->nUniforms = nUniforms;
    m_pLastOptionState = pState;
    return pState;
}

// Transformation and options are frozen separately, each once, and shared until a setter clears
// the node's pointer. If a border colour changes between the second and third entries, the first
// two share both states, while the third shares the transformation and gets a new option state.
void K3DRenderBuffer::FreezeState(PrimitiveEntry *pEntry)
{
    pEntry->pTransformation = nullptr;
    pEntry->pOptionState = nullptr;
    TransformationNode *pNode = m_pTop;
    if (pNode == nullptr)
    {
        pEntry->pOptionState = NewOptionState(nullptr, 0);
        return;
    }
    if (pNode->pFrozen == nullptr)
    {
        TransformationState *pState = nullptr;
        if (void *pBlock = AllocateArray(1, sizeof(TransformationState)))
        {
            pState = new (pBlock) TransformationState();
            pState->matrix = pNode->matrix;
            pState->vPosition = pNode->vPosition;
            pState->color = pNode->color;
            pState->nTransparency = pNode->nTransparency;
            pState->nOrderPriority = pNode->nOrderPriority;
            pState->options = pNode->saved;
        }
        // After a failed allocation this stays null, so the entry has no transformation and the
        // next entry tries again.
        pNode->pFrozen = pState;
    }
    pEntry->pTransformation = pNode->pFrozen;
    if (pNode->pFrozenOptions == nullptr)
    {
        if (pNode->pUniforms != nullptr && pNode->pFrozenUniforms == nullptr)
        {
            uint32_t n = 0;
            for (const auto &u : *pNode->pUniforms)
                n += u.second.GetCount() != 0;
            auto *pFrozen = static_cast<FrozenUniform *>(AllocateArray(n, sizeof(FrozenUniform)));
            uint32_t i = 0;
            for (const auto &u : *pNode->pUniforms)
            {
                if (pFrozen == nullptr || u.second.GetCount() == 0)
                    continue;
                // Name and data are copied beside the entries, so later changes to the node's list
                // cannot reach a frozen state. The extra character is the terminator.
                auto *pName = static_cast<wchar_t *>(AllocateArray(u.first.size() + 1, sizeof(wchar_t)));
                void *pData = AllocateArray(u.second.GetByteSize(), 1);
                // A uniform that cannot be copied in full is left out. Because i advances only for
                // complete ones, the stored count covers just filled elements, even when it is
                // below n.
                if (pName == nullptr || pData == nullptr)
                    continue;
                std::memcpy(pName, u.first.c_str(), (u.first.size() + 1) * sizeof(wchar_t));
                std::memcpy(pData, u.second.GetData(), u.second.GetByteSize());
                pFrozen[i++] = FrozenUniform{pName, u.second.GetType(), pData, u.second.GetCount()};
            }
            pNode->pFrozenUniforms = pFrozen;
            pNode->nFrozenUniforms = i;
        }
        pNode->pFrozenOptions = NewOptionState(pNode->pFrozenUniforms, pNode->nFrozenUniforms);
    }
    pEntry->pOptionState = pNode->pFrozenOptions;
}

} // namespace KovaraGL
